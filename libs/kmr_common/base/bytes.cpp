#include "kmr_common/base/bytes.hpp"

#include <algorithm>

namespace kmr_common {

Bytes::Bytes(std::vector<uint8_t>&& v) {
  if (v.empty()) return;
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(v));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes::Bytes(UninitVector&& v) {
  if (v.empty()) return;
  auto owner = std::make_shared<const UninitVector>(std::move(v));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes::Bytes(std::span<const uint8_t> s) : Bytes(std::vector<uint8_t>(s.begin(), s.end())) {}

Bytes Bytes::from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ':' || c == '\n') continue;
    else return {};
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) return {};
  return Bytes(std::move(out));
}

std::string Bytes::hex(std::string_view separator) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(size_ * (2 + separator.size()));
  for (uint8_t b : *this) {
    if (!s.empty()) s += separator;
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

Bytes Bytes::slice(size_t offset, size_t len) const {
  Bytes b;
  offset = std::min(offset, size_);
  len = std::min(len, size_ - offset);
  if (len == 0) return b;
  b.owner_ = owner_;
  b.data_ = data_ + offset;
  b.size_ = len;
  return b;
}

}  // namespace kmr_common
