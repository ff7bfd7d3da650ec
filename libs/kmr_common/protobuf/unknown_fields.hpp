// The unknown-field store of a record: fields a read met but did not place.
//
// Values are kept per field number and per kind (32-bit, 64-bit, varint,
// length-delimited), each kind in arrival order; that is also the order in
// which they are written back. The interleaving of different numbers or kinds
// is not kept. Records hold the store behind a pointer (UnknownFieldsPtr), so
// an empty store costs one null pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/bytes.hpp"

namespace kmr_proto {

class OutputStream;

// Declared in the order of writing back under one field number.
enum class UnknownKind : uint8_t { kFixed32 = 0, kFixed64 = 1, kVarint = 2, kLengthDelimited = 3 };

class UnknownFields {
 public:
  struct Item {
    uint32_t number;
    UnknownKind kind;
    uint64_t value;  // the number, or for length-delimited items the index into payloads
  };

  bool empty() const { return items_.empty(); }
  // Items in write order: ascending field number, then kind, then arrival.
  const std::vector<Item>& items() const { return items_; }
  const kmr_common::Bytes& payload(const Item& item) const { return payloads_[item.value]; }

  void add_length_delimited(uint32_t number, kmr_common::Bytes v);
  void clear() {
    items_.clear();
    payloads_.clear();
  }

  uint64_t encoded_size() const;
  void write_to(OutputStream& out) const;
  std::string debug_string() const;

  friend bool operator==(const UnknownFields& a, const UnknownFields& b);

 private:
  friend class InputStream;
  // Reads append in arrival order and sort once at the end of the record,
  // so a hostile stream of descending numbers stays O(n log n).
  void append_unsorted(uint32_t number, UnknownKind kind, uint64_t v) { items_.push_back({number, kind, v}); }
  void append_unsorted_payload(uint32_t number, kmr_common::Bytes v);
  void normalize();

  std::vector<Item> items_;
  std::vector<kmr_common::Bytes> payloads_;
};

// The store as a record holds it: null when empty, deep copy, equality by content.
class UnknownFieldsPtr {
 public:
  UnknownFieldsPtr() = default;
  UnknownFieldsPtr(const UnknownFieldsPtr& o) : p_(o.p_ && !o.p_->empty() ? std::make_unique<UnknownFields>(*o.p_) : nullptr) {}
  UnknownFieldsPtr& operator=(const UnknownFieldsPtr& o) {
    if (this != &o) p_ = o.p_ && !o.p_->empty() ? std::make_unique<UnknownFields>(*o.p_) : nullptr;
    return *this;
  }
  UnknownFieldsPtr(UnknownFieldsPtr&&) noexcept = default;
  UnknownFieldsPtr& operator=(UnknownFieldsPtr&&) noexcept = default;

  bool empty() const { return !p_ || p_->empty(); }
  const UnknownFields& get() const;
  UnknownFields& mut() {
    if (!p_) p_ = std::make_unique<UnknownFields>();
    return *p_;
  }
  std::unique_ptr<UnknownFields>& raw() { return p_; }
  uint64_t encoded_size() const { return p_ ? p_->encoded_size() : 0; }
  void write_to(OutputStream& out) const {
    if (p_) p_->write_to(out);
  }
  friend bool operator==(const UnknownFieldsPtr& a, const UnknownFieldsPtr& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<UnknownFields> p_;
};

}  // namespace kmr_proto
