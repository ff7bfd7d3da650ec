// Fuzzes the IPC frame reader: any input either fails cleanly or decodes to a
// value that the writer turns into a text reading back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marivolte::ipc;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = deserialize_ipc_data(text);
  if (!first.ok()) return 0;
  const std::string written = serialize_ipc_data(first.value());
  auto second = deserialize_ipc_data(written);
  if (!second.ok() || !(second.value() == first.value())) __builtin_trap();
  if (serialize_ipc_data(second.value()) != written) __builtin_trap();
  return 0;
}
