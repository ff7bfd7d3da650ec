// Wire-format reader and writer under the generated records.
//
// InputStream reads Protocol Buffers fields from one byte span with the strict
// checks our records need (10-byte varints whose last byte is 0 or 1, 32-bit
// tags, range checks on 32-bit fields, UTF-8 in texts, a nesting limit of 100).
// Its first failure is sticky: every later read returns false, and status()
// gives the failure kind with an English text. OutputStream writes into a
// caller-provided span of known size and fails (sticky) instead of overrunning.
//
// Both are plain single-thread objects: one per read or write.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/base/utf8.hpp"

namespace kmr_proto {

class UnknownFields;

enum class WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

enum class ParseError : uint8_t {
  kNone = 0,
  kUnexpectedEnd,
  kMalformedVarint,
  kMalformedTag,
  kUnexpectedWireType,
  kInvalidUtf8,
  kValueOutOfRange,
  kNestingTooDeep,
  kLengthBeyondEnclosing,
  kMemoryBudgetExceeded,
};

std::string_view parse_error_text(ParseError e);

// Nested records (and skipped groups) below the record being read.
inline constexpr int kDefaultDepthLimit = 100;
// Below this a bytes field is copied even from a shared buffer: a small
// copy is cheaper than the shared ownership.
inline constexpr size_t kShareMinBytes = 4096;

// A two-byte empty element can cost a hundred bytes in memory: one read may
// place at most this many times its input (plus a constant for small records)
// in elements, texts and stored unknown fields. Honest records stay well
// below it; vectors may hold up to twice what was charged.
inline constexpr uint64_t kParseBudgetFactor = 8;
inline constexpr uint64_t kParseBudgetBase = 64 * 1024;
constexpr uint64_t parse_budget(size_t input) { return kParseBudgetFactor * input + kParseBudgetBase; }

constexpr uint32_t make_tag(uint32_t number, WireType type) { return number << 3 | static_cast<uint32_t>(type); }

constexpr uint32_t varint_size(uint64_t v) { return static_cast<uint32_t>((std::bit_width(v | 1) + 6) / 7); }
// Negative int32 and enumeration numbers are sign-extended, so they take 10 bytes.
constexpr uint32_t int32_size(int32_t v) { return varint_size(static_cast<uint64_t>(static_cast<int64_t>(v))); }
constexpr uint32_t int64_size(int64_t v) { return varint_size(static_cast<uint64_t>(v)); }
constexpr uint32_t zigzag32(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }
constexpr int32_t unzigzag32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1)); }
constexpr uint32_t sint32_size(int32_t v) { return varint_size(zigzag32(v)); }
// Tag plus byte count plus payload of a length-delimited field.
constexpr uint64_t delimited_size(uint32_t tag_size, uint64_t payload) { return tag_size + varint_size(payload) + payload; }

using kmr_common::is_valid_utf8;

// Lets the streams reach the generated per-record code that stays private.
struct RecordAccess {
  template <class T>
  static bool merge_fields(T& r, class InputStream& in) { return r.merge_fields(in); }
  template <class T>
  static void write_fields(const T& r, class OutputStream& out) { r.write_fields(out); }
};

class InputStream {
 public:
  explicit InputStream(std::span<const uint8_t> data, int depth_limit = kDefaultDepthLimit)
      : cur_(data.data()), limit_(data.data() + data.size()), depth_limit_(depth_limit),
        budget_(parse_budget(data.size())) {}
  // Over a shared buffer: large bytes fields are slices of it, not copies.
  explicit InputStream(const kmr_common::Bytes& data, int depth_limit = kDefaultDepthLimit)
      : InputStream(data.span(), depth_limit) {
    shared_ = &data;
  }

  bool ok() const { return error_ == ParseError::kNone; }
  ParseError error() const { return error_; }
  kmr_common::Status status() const;
  int depth() const { return depth_; }
  // Bytes left in the record being read.
  size_t remaining() const { return static_cast<size_t>(limit_ - cur_); }

  // Next tag of the record being read; false at its end (ok() stays true) or on failure.
  bool next_tag(uint32_t& tag);

  bool read_varint(uint64_t& v);
  bool read_bool(bool& v);
  bool read_int32(int32_t& v);
  bool read_sint32(int32_t& v);
  bool read_uint32(uint32_t& v);
  bool read_int64(int64_t& v);
  bool read_uint64(uint64_t& v);
  bool read_double(double& v);
  bool read_string(std::string& v);
  bool read_bytes(kmr_common::Bytes& v);
  template <class E>
  bool read_enum(E& v) {
    int32_t n;
    if (!read_int32(n)) return false;
    v = static_cast<E>(n);
    return true;
  }
  // One length-delimited run of int32 varints, appended.
  bool read_packed_int32(std::vector<int32_t>& v);
  template <class E>
  bool read_packed_enum(std::vector<E>& v) {
    return read_packed([&v](int32_t n) { v.push_back(static_cast<E>(n)); });
  }

  // Takes `bytes` of the read's memory budget; false (kMemoryBudgetExceeded) past it.
  bool charge(uint64_t bytes) {
    if (bytes > budget_) return fail(ParseError::kMemoryBudgetExceeded);
    budget_ -= bytes;
    return true;
  }

  // Reads a nested record's byte count and fields into r (which the caller made fresh).
  template <class T>
  bool read_record(T& r) {
    const uint8_t* saved;
    if (!charge(sizeof(T))) return false;
    if (!enter_nested(saved)) return false;
    if (!RecordAccess::merge_fields(r, *this)) return false;
    leave_nested(saved);
    return true;
  }

  // A field no declared field took: store it, skip a group, or fail.
  bool handle_unknown(uint32_t tag, std::unique_ptr<UnknownFields>& store);
  // Ends a record's read: brings its unknown-field store into write order.
  bool finish_record(std::unique_ptr<UnknownFields>& store);

  bool fail(ParseError e) {
    if (error_ == ParseError::kNone) error_ = e;
    return false;
  }

 private:
  template <class F>
  bool read_packed(F&& append) {
    uint64_t n;
    if (!read_varint(n)) return false;
    if (n > remaining()) return fail(ParseError::kUnexpectedEnd);
    const uint8_t* saved = limit_;
    limit_ = cur_ + n;
    while (cur_ < limit_) {
      int32_t v;
      if (!charge(sizeof(v)) || !read_int32(v)) return false;
      append(v);
    }
    limit_ = saved;
    return true;
  }
  bool enter_nested(const uint8_t*& saved_limit);
  void leave_nested(const uint8_t* saved_limit) {
    limit_ = saved_limit;
    --depth_;
  }
  bool read_varint_slow(uint64_t& v);
  bool read_delimited_size(uint64_t& n);
  bool skip_group();

  const uint8_t* cur_;
  const uint8_t* limit_;
  // The buffer being read when it is shared; it outlives the stream.
  const kmr_common::Bytes* shared_ = nullptr;
  int depth_ = 0;
  int depth_limit_;
  uint64_t budget_;
  ParseError error_ = ParseError::kNone;
};

class OutputStream {
 public:
  explicit OutputStream(std::span<uint8_t> buffer) : cur_(buffer.data()), end_(buffer.data() + buffer.size()) {}

  bool ok() const { return !failed_; }
  kmr_common::Status status() const;
  size_t space_left() const { return static_cast<size_t>(end_ - cur_); }

  void write_varint(uint64_t v) {
    if (space_left() < 10 && space_left() < varint_size(v)) {
      failed_ = true;
      return;
    }
    while (v >= 0x80) {
      *cur_++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *cur_++ = static_cast<uint8_t>(v);
  }
  void write_tag(uint32_t tag) { write_varint(tag); }
  void write_int32(int32_t v) { write_varint(static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void write_sint32(int32_t v) { write_varint(zigzag32(v)); }
  void write_fixed32(uint32_t v);
  void write_fixed64(uint64_t v);
  void write_double(double v) { write_fixed64(std::bit_cast<uint64_t>(v)); }
  void write_raw(const void* data, size_t n);
  void write_delimited(std::string_view s) {
    write_varint(s.size());
    write_raw(s.data(), s.size());
  }
  // A text field: fails (sticky, naming the field) on invalid UTF-8.
  void write_string(std::string_view s, std::string_view field);
  void write_delimited(const kmr_common::Bytes& b) {
    write_varint(b.size());
    write_raw(b.data(), b.size());
  }
  // A nested record: its byte count from the cached size, then its fields.
  template <class T>
  void write_record(const T& r) {
    write_varint(r.cached_size());
    RecordAccess::write_fields(r, *this);
  }
  void fail() { failed_ = true; }

 private:
  uint8_t* cur_;
  uint8_t* end_;
  bool failed_ = false;
  std::string_view bad_text_field_;  // a literal of the generated code
};

}  // namespace kmr_proto
