#include "protocol/version.hpp"

#include <array>

namespace marivolte::protocol {
namespace {

constexpr size_t kParts = 4;

std::array<int64_t, kParts> parts_of(std::string_view v) {
  std::array<int64_t, kParts> out{};
  v = v.substr(0, v.find('-'));
  size_t idx = 0;
  while (idx < kParts) {
    const size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    int64_t n = 0;
    bool numeric = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9') {
        numeric = false;
        break;
      }
      n = n * 10 + (c - '0');
      if (n > 9999) n = 9999;
    }
    out[idx++] = numeric ? n : 0;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

int64_t version_number(std::string_view version) {
  int64_t n = 0;
  for (int64_t p : parts_of(version)) n = n * 10000 + p;
  return n;
}

int compare_versions(std::string_view a, std::string_view b) {
  const int64_t x = version_number(a);
  const int64_t y = version_number(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace marivolte::protocol
