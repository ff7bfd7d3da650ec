// Small text helpers of the configuration store: UTF-8 checks and conversion.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kmr_common::config {

bool is_valid_utf8(std::string_view s);
// The bytes as UTF-8 text; every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Number of Unicode scalar values in valid UTF-8 text (bytes otherwise).
size_t utf8_length(std::string_view s);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

}  // namespace kmr_common::config
