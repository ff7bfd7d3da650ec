// Bytes: an immutable, reference-counted byte buffer.
//
// Copies share the content, so records, frames and queues hand payloads
// (video, audio, files) around without copying them. A slice shares its
// parent's storage. Safe to read from any number of threads.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kmr_common {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t>&& v);
  explicit Bytes(std::span<const uint8_t> s);
  Bytes(const uint8_t* data, size_t size) : Bytes(std::span<const uint8_t>(data, size)) {}
  static Bytes from_string(std::string_view s) {
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Parses lower- or upper-case hex with optional spaces; invalid input gives empty.
  static Bytes from_hex(std::string_view hex);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }
  std::string hex() const;  // lower-case, no separators

  // A view of [offset, offset+len) sharing this buffer; clamped to the size.
  Bytes slice(size_t offset, size_t len = SIZE_MAX) const;
  // True when both share one storage block (for tests of sharing).
  bool shares_storage_with(const Bytes& o) const { return owner_ && owner_ == o.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) { return a.view() <=> b.view(); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kmr_common
