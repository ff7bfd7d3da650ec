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
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kmr_common {

// Leaves new elements uninitialised: buffers that a read or a cipher fills
// at once need no zero fill first.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// A byte vector whose growth leaves the new bytes uninitialised.
using UninitVector = std::vector<uint8_t, UninitAllocator<uint8_t>>;

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t>&& v);
  // Adopts a buffer that was filled in place (a read, an opened frame).
  explicit Bytes(UninitVector&& v);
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
  // Lower-case; the separator goes between bytes ("ab cd" with " ").
  std::string hex(std::string_view separator = {}) const;

  // A view of [offset, offset+len) sharing this buffer; clamped to the size.
  Bytes slice(size_t offset, size_t len = SIZE_MAX) const;
  // True when both share one storage block (for tests of sharing).
  bool shares_storage_with(const Bytes& o) const { return owner_ && owner_ == o.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) { return a.view() <=> b.view(); }

 private:
  // Any storage that keeps data_ alive.
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kmr_common
