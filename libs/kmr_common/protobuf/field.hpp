// Building blocks of a generated record: the optional boxed nested record and
// the cached encoded size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace kmr_proto {

// An optional record-typed field: absent, or present (possibly empty).
// Copies are deep; reading an absent field gives T::default_instance().
template <class T>
class Field {
 public:
  Field() = default;
  explicit Field(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Field(const Field& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Field& operator=(const Field& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Field(Field&&) noexcept = default;
  Field& operator=(Field&&) noexcept = default;
  ~Field() = default;

  bool has() const { return p_ != nullptr; }
  const T& get() const { return p_ ? *p_ : T::default_instance(); }
  void set(T v) {
    if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<T>(std::move(v));
    }
  }
  void clear() { p_.reset(); }
  // Present for change in place; stores a record with defaults when absent.
  T& mut() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  // A fresh record with defaults replaces whatever was present (used by reads:
  // a second occurrence replaces the first whole).
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }

  friend bool operator==(const Field& a, const Field& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// The encoded size found by the last compute_size. Stored through const views
// by concurrent readers, hence one relaxed atomic word; all of them store the
// same value for an unchanged record.
class CachedSize {
 public:
  CachedSize() = default;
  CachedSize(const CachedSize& o) : v_(o.get()) {}
  CachedSize& operator=(const CachedSize& o) {
    set(o.get());
    return *this;
  }
  uint32_t get() const { return v_.load(std::memory_order_relaxed); }
  // Sizes of 4 GiB - 1 and more saturate; writing refuses such records.
  void set(uint64_t size) const {
    v_.store(size >= kSaturated ? kSaturated : static_cast<uint32_t>(size), std::memory_order_relaxed);
  }
  static constexpr uint32_t kSaturated = 0xFFFFFFFFu;

 private:
  mutable std::atomic<uint32_t> v_{0};
};

}  // namespace kmr_proto
