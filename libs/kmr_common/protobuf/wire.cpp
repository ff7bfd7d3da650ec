#include "kmr_common/protobuf/wire.hpp"

#include <cstring>
#include <limits>

#include "kmr_common/protobuf/unknown_fields.hpp"

namespace kmr_proto {
namespace {

// A little-endian fixed-width value (fixed32, fixed64, double) at `p`.
template <class T>
T load_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

}  // namespace

std::string_view parse_error_text(ParseError e) {
  switch (e) {
    case ParseError::kNone: return "no error";
    case ParseError::kUnexpectedEnd: return "unexpected end of input";
    case ParseError::kMalformedVarint: return "malformed varint";
    case ParseError::kMalformedTag: return "malformed tag";
    case ParseError::kUnexpectedWireType: return "unexpected wire type";
    case ParseError::kInvalidUtf8: return "invalid UTF-8";
    case ParseError::kValueOutOfRange: return "value out of range";
    case ParseError::kNestingTooDeep: return "nesting too deep";
    case ParseError::kLengthBeyondEnclosing: return "length beyond the enclosing record";
    case ParseError::kMemoryBudgetExceeded: return "record needs more memory than its size allows";
  }
  return "unknown parse error";
}

kmr_common::Status InputStream::status() const {
  if (ok()) return {};
  return kmr_common::make_error("parse failed: " + std::string(parse_error_text(error_)));
}

bool InputStream::next_tag(uint32_t& tag) {
  if (!ok() || cur_ == limit_) return false;
  uint64_t v;
  if (!read_varint(v)) return false;
  if (v > std::numeric_limits<uint32_t>::max()) return fail(ParseError::kMalformedVarint);
  tag = static_cast<uint32_t>(v);
  return true;
}

bool InputStream::read_varint(uint64_t& v) {
  if (!ok()) return false;
  if (cur_ < limit_ && *cur_ < 0x80) {
    v = *cur_++;
    return true;
  }
  return read_varint_slow(v);
}

bool InputStream::read_varint_slow(uint64_t& v) {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (cur_ == limit_) return fail(ParseError::kUnexpectedEnd);
    uint8_t b = *cur_++;
    // The tenth byte carries bit 63 only.
    if (i == 9 && b > 1) return fail(ParseError::kMalformedVarint);
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      v = result;
      return true;
    }
  }
  return fail(ParseError::kMalformedVarint);
}

bool InputStream::read_bool(bool& v) {
  uint64_t n;
  if (!read_varint(n)) return false;
  v = n != 0;
  return true;
}

bool InputStream::read_int32(int32_t& v) {
  uint64_t n;
  if (!read_varint(n)) return false;
  auto s = static_cast<int64_t>(n);
  if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) {
    return fail(ParseError::kValueOutOfRange);
  }
  v = static_cast<int32_t>(s);
  return true;
}

bool InputStream::read_sint32(int32_t& v) {
  uint32_t n;
  if (!read_uint32(n)) return false;
  v = unzigzag32(n);
  return true;
}

bool InputStream::read_uint32(uint32_t& v) {
  uint64_t n;
  if (!read_varint(n)) return false;
  if (n > std::numeric_limits<uint32_t>::max()) return fail(ParseError::kValueOutOfRange);
  v = static_cast<uint32_t>(n);
  return true;
}

bool InputStream::read_int64(int64_t& v) {
  uint64_t n;
  if (!read_varint(n)) return false;
  v = static_cast<int64_t>(n);
  return true;
}

bool InputStream::read_uint64(uint64_t& v) { return read_varint(v); }

bool InputStream::read_double(double& v) {
  if (!ok()) return false;
  if (remaining() < 8) return fail(ParseError::kUnexpectedEnd);
  v = std::bit_cast<double>(load_le<uint64_t>(cur_));
  cur_ += 8;
  return true;
}

bool InputStream::read_delimited_size(uint64_t& n) {
  if (!read_varint(n)) return false;
  if (n > std::numeric_limits<uint32_t>::max()) return fail(ParseError::kValueOutOfRange);
  if (n > remaining()) return fail(ParseError::kUnexpectedEnd);
  return true;
}

bool InputStream::read_string(std::string& v) {
  uint64_t n;
  if (!read_delimited_size(n)) return false;
  std::string_view s(reinterpret_cast<const char*>(cur_), n);
  if (!is_valid_utf8(s)) return fail(ParseError::kInvalidUtf8);
  if (!charge(n)) return false;
  v.assign(s);
  cur_ += n;
  return true;
}

bool InputStream::read_bytes(kmr_common::Bytes& v) {
  uint64_t n;
  if (!read_delimited_size(n)) return false;
  if (!charge(n)) return false;
  // A slice keeps the whole buffer alive, so only a field that is most of
  // it (a file block, a video frame, tunnelled data) shares it.
  if (shared_ != nullptr && n >= kShareMinBytes && n >= shared_->size() / 2) {
    v = shared_->slice(static_cast<size_t>(cur_ - shared_->data()), n);
  } else {
    v = kmr_common::Bytes(cur_, n);
  }
  cur_ += n;
  return true;
}

bool InputStream::read_packed_int32(std::vector<int32_t>& v) {
  return read_packed([&v](int32_t n) { v.push_back(n); });
}

bool InputStream::enter_nested(const uint8_t*& saved_limit) {
  if (!ok()) return false;
  if (depth_ >= depth_limit_) return fail(ParseError::kNestingTooDeep);
  uint64_t n;
  if (!read_varint(n)) return false;
  if (n > remaining()) return fail(ParseError::kLengthBeyondEnclosing);
  saved_limit = limit_;
  limit_ = cur_ + n;
  ++depth_;
  return true;
}

bool InputStream::handle_unknown(uint32_t tag, std::unique_ptr<UnknownFields>& store) {
  uint32_t number = tag >> 3;
  uint32_t type = tag & 7;
  if (number == 0 || type > 5) return fail(ParseError::kMalformedTag);
  // A stored field costs its item (and payload) and, for the first, the store.
  auto room = [&](uint64_t payload) {
    const uint64_t store_cost = store ? 0 : sizeof(UnknownFields);
    const uint64_t payload_cost = payload == 0 ? 0 : sizeof(kmr_common::Bytes) + payload;
    return charge(store_cost + sizeof(UnknownFields::Item) + payload_cost);
  };
  auto put = [&](UnknownKind kind, uint64_t v) {
    if (!room(0)) return false;
    if (!store) store = std::make_unique<UnknownFields>();
    store->append_unsorted(number, kind, v);
    return true;
  };
  switch (static_cast<WireType>(type)) {
    case WireType::kVarint: {
      uint64_t v;
      if (!read_varint(v)) return false;
      return put(UnknownKind::kVarint, v);
    }
    case WireType::kFixed64: {
      if (remaining() < 8) return fail(ParseError::kUnexpectedEnd);
      const uint64_t v = load_le<uint64_t>(cur_);
      cur_ += 8;
      return put(UnknownKind::kFixed64, v);
    }
    case WireType::kFixed32: {
      if (remaining() < 4) return fail(ParseError::kUnexpectedEnd);
      const uint32_t v = load_le<uint32_t>(cur_);
      cur_ += 4;
      return put(UnknownKind::kFixed32, v);
    }
    case WireType::kLengthDelimited: {
      uint64_t n;
      if (!read_delimited_size(n)) return false;
      if (!room(n + 1)) return false;  // +1: an empty payload still takes a slot
      if (!store) store = std::make_unique<UnknownFields>();
      store->append_unsorted_payload(number, kmr_common::Bytes(cur_, n));
      cur_ += n;
      return true;
    }
    case WireType::kStartGroup:
      return skip_group();
    case WireType::kEndGroup:
      return fail(ParseError::kUnexpectedWireType);
  }
  return fail(ParseError::kMalformedTag);
}

bool InputStream::finish_record(std::unique_ptr<UnknownFields>& store) {
  if (store) store->normalize();
  return ok();
}

// Skips up to the end-group tag that closes this group; each group open
// counts one nesting level, like a nested record.
bool InputStream::skip_group() {
  if (depth_ >= depth_limit_) return fail(ParseError::kNestingTooDeep);
  ++depth_;
  for (;;) {
    uint32_t tag;
    if (!next_tag(tag)) return ok() ? fail(ParseError::kUnexpectedEnd) : false;
    uint32_t number = tag >> 3;
    uint32_t type = tag & 7;
    if (number == 0 || type > 5) return fail(ParseError::kMalformedTag);
    switch (static_cast<WireType>(type)) {
      case WireType::kVarint: {
        uint64_t v;
        if (!read_varint(v)) return false;
        break;
      }
      case WireType::kFixed64:
        if (remaining() < 8) return fail(ParseError::kUnexpectedEnd);
        cur_ += 8;
        break;
      case WireType::kFixed32:
        if (remaining() < 4) return fail(ParseError::kUnexpectedEnd);
        cur_ += 4;
        break;
      case WireType::kLengthDelimited: {
        uint64_t n;
        if (!read_delimited_size(n)) return false;
        cur_ += n;
        break;
      }
      case WireType::kStartGroup:
        if (!skip_group()) return false;
        break;
      case WireType::kEndGroup:
        --depth_;
        return true;
    }
  }
}

kmr_common::Status OutputStream::status() const {
  if (ok()) return {};
  if (!bad_text_field_.empty()) {
    return kmr_common::make_error("cannot write the record: text field " + std::string(bad_text_field_) +
                                  " is not valid UTF-8");
  }
  return kmr_common::make_error("output buffer too small for the record");
}

void OutputStream::write_string(std::string_view s, std::string_view field) {
  // The reader refuses such text, so writing it would lose the whole record at the peer.
  if (!is_valid_utf8(s)) {
    if (!failed_) bad_text_field_ = field;
    failed_ = true;
    return;
  }
  write_delimited(s);
}

void OutputStream::write_fixed32(uint32_t v) {
  if (space_left() < 4) {
    failed_ = true;
    return;
  }
  for (int i = 0; i < 4; ++i) *cur_++ = static_cast<uint8_t>(v >> (8 * i));
}

void OutputStream::write_fixed64(uint64_t v) {
  if (space_left() < 8) {
    failed_ = true;
    return;
  }
  for (int i = 0; i < 8; ++i) *cur_++ = static_cast<uint8_t>(v >> (8 * i));
}

void OutputStream::write_raw(const void* data, size_t n) {
  if (n == 0) return;
  if (space_left() < n) {
    failed_ = true;
    return;
  }
  std::memcpy(cur_, data, n);
  cur_ += n;
}

}  // namespace kmr_proto
