// Secret32: a 32-byte secret (session key, password hash) that wipes itself.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace marivolte::protocol {

class Secret32 {
 public:
  Secret32() = default;
  explicit Secret32(std::span<const uint8_t, 32> v) { std::copy(v.begin(), v.end(), b_.begin()); }
  Secret32(const Secret32& o) = default;
  Secret32& operator=(const Secret32& o) = default;
  ~Secret32() { sodium_memzero(b_.data(), b_.size()); }

  std::span<const uint8_t, 32> span() const { return b_; }
  std::span<uint8_t, 32> mut_span() { return b_; }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  static constexpr size_t size() { return 32; }
  void wipe() { sodium_memzero(b_.data(), b_.size()); }
  friend bool operator==(const Secret32& a, const Secret32& b) { return sodium_memcmp(a.data(), b.data(), 32) == 0; }

 private:
  std::array<uint8_t, 32> b_{};
};

// A password text that is wiped when it is replaced or goes away.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(const SecretText& o) : s_(o.s_) {}
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretText& operator=(const SecretText& o) {
    if (this != &o) {
      wipe();
      s_ = o.s_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return s_; }
  bool empty() const { return s_.empty(); }
  void wipe() {
    if (!s_.empty()) sodium_memzero(s_.data(), s_.size());
    s_.clear();
  }

 private:
  std::string s_;
};

}  // namespace marivolte::protocol
