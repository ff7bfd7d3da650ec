#include "kmr_common/protobuf/unknown_fields.hpp"

#include <algorithm>

#include "kmr_common/protobuf/debug.hpp"
#include "kmr_common/protobuf/wire.hpp"

namespace kmr_proto {

namespace {

bool item_before(const UnknownFields::Item& a, const UnknownFields::Item& b) {
  if (a.number != b.number) return a.number < b.number;
  return a.kind < b.kind;
}

WireType wire_type_of(UnknownKind k) {
  switch (k) {
    case UnknownKind::kFixed32: return WireType::kFixed32;
    case UnknownKind::kFixed64: return WireType::kFixed64;
    case UnknownKind::kVarint: return WireType::kVarint;
    case UnknownKind::kLengthDelimited: return WireType::kLengthDelimited;
  }
  return WireType::kVarint;
}

}  // namespace

void UnknownFields::add_length_delimited(uint32_t number, kmr_common::Bytes v) {
  append_unsorted_payload(number, std::move(v));
  normalize();
}

void UnknownFields::append_unsorted_payload(uint32_t number, kmr_common::Bytes v) {
  payloads_.push_back(std::move(v));
  items_.push_back({number, UnknownKind::kLengthDelimited, payloads_.size() - 1});
}

void UnknownFields::normalize() {
  if (!std::is_sorted(items_.begin(), items_.end(), item_before)) {
    std::stable_sort(items_.begin(), items_.end(), item_before);
  }
}

uint64_t UnknownFields::encoded_size() const {
  uint64_t n = 0;
  for (const Item& it : items_) {
    n += varint_size(make_tag(it.number, wire_type_of(it.kind)));
    switch (it.kind) {
      case UnknownKind::kFixed32: n += 4; break;
      case UnknownKind::kFixed64: n += 8; break;
      case UnknownKind::kVarint: n += varint_size(it.value); break;
      case UnknownKind::kLengthDelimited: {
        uint64_t len = payloads_[it.value].size();
        n += varint_size(len) + len;
        break;
      }
    }
  }
  return n;
}

void UnknownFields::write_to(OutputStream& out) const {
  for (const Item& it : items_) {
    out.write_tag(make_tag(it.number, wire_type_of(it.kind)));
    switch (it.kind) {
      case UnknownKind::kFixed32: out.write_fixed32(static_cast<uint32_t>(it.value)); break;
      case UnknownKind::kFixed64: out.write_fixed64(it.value); break;
      case UnknownKind::kVarint: out.write_varint(it.value); break;
      case UnknownKind::kLengthDelimited: out.write_delimited(payloads_[it.value]); break;
    }
  }
}

std::string UnknownFields::debug_string() const {
  std::string out = "{";
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (i) out += ", ";
    debug::append(out, it.number);
    switch (it.kind) {
      case UnknownKind::kFixed32: out += ": fixed32 "; break;
      case UnknownKind::kFixed64: out += ": fixed64 "; break;
      case UnknownKind::kVarint: out += ": varint "; break;
      case UnknownKind::kLengthDelimited: out += ": bytes "; break;
    }
    if (it.kind == UnknownKind::kLengthDelimited) {
      debug::append(out, payloads_[it.value]);
    } else {
      debug::append(out, it.value);
    }
  }
  out += '}';
  return out;
}

bool operator==(const UnknownFields& a, const UnknownFields& b) {
  if (a.items_.size() != b.items_.size()) return false;
  for (size_t i = 0; i < a.items_.size(); ++i) {
    const auto& x = a.items_[i];
    const auto& y = b.items_[i];
    if (x.number != y.number || x.kind != y.kind) return false;
    if (x.kind == UnknownKind::kLengthDelimited) {
      if (a.payloads_[x.value] != b.payloads_[y.value]) return false;
    } else if (x.value != y.value) {
      return false;
    }
  }
  return true;
}

const UnknownFields& UnknownFieldsPtr::get() const {
  static const UnknownFields* empty = new UnknownFields();
  return p_ ? *p_ : *empty;
}

}  // namespace kmr_proto
