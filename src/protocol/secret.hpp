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
#include <vector>

#include "kmr_common/base/bytes.hpp"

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

// Secret bytes of any length (a password hash from a token or an address
// book) that are wiped when they are replaced or go away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t> v) : b_(v.begin(), v.end()) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.wipe(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::span<const uint8_t> span() const { return b_; }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  void wipe() {
    if (!b_.empty()) sodium_memzero(b_.data(), b_.size());
    b_.clear();
  }
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  std::vector<uint8_t> b_;
};

// Wipes a secret field of a message and empties it. Its bytes belong to that
// message alone (a received frame's, or the copy made to send), so writing
// over them leaves no copy of the secret behind.
inline void wipe_bytes(kmr_common::Bytes& b) {
  if (!b.empty()) sodium_memzero(const_cast<uint8_t*>(b.data()), b.size());
  b = kmr_common::Bytes();
}

inline void wipe_text(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace marivolte::protocol
