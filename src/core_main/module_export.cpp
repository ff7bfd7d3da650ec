#include <algorithm>
#include <cstring>
#include <string_view>

#include "core_main/entry.hpp"
#include "kmr_common/module/shared_module.hpp"

namespace {

void put(char* out, size_t size, std::string_view text) {
  if (out == nullptr || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

extern "C" const void* veltrano_open_module(const char* file, const char* entry, bool global, char* error,
                                            size_t error_size) {
  put(error, error_size, "");
  if (file == nullptr || entry == nullptr) {
    put(error, error_size, "no module or entry named");
    return nullptr;
  }
  try {
    using kmr_common::module::Scope;
    auto r = kmr_common::module::open_module(file, entry, global ? Scope::global : Scope::local);
    if (r.ok()) return *r;
    put(error, error_size, r.error());
  } catch (...) {
    put(error, error_size, "the module could not be opened: unexpected failure");
  }
  return nullptr;
}
