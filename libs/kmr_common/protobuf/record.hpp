// What generated record code includes: the streams, the field boxes, the
// unknown-field store, open enumerations, the debug form, and the generic
// byte-string entry points behind every record's parse_from_bytes and
// write_to_bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/protobuf/debug.hpp"
#include "kmr_common/protobuf/enum.hpp"
#include "kmr_common/protobuf/field.hpp"
#include "kmr_common/protobuf/unknown_fields.hpp"
#include "kmr_common/protobuf/wire.hpp"

namespace kmr_proto {

// Defaults handed out by union accessors whose member is not set.
const std::string& empty_string();
const kmr_common::Bytes& empty_bytes();

// Fails once a record or a nested one reaches the 32-bit cached size's limit.
kmr_common::Error record_too_large_error(uint64_t size);
inline bool size_fits(uint64_t size) { return size < CachedSize::kSaturated; }

template <class T>
kmr_common::Result<T> parse_record(std::span<const uint8_t> data) {
  T r;
  InputStream in(data);
  KMR_TRY(r.merge_from(in));
  return r;
}

// As above; large bytes fields share `data` instead of copying it.
template <class T>
kmr_common::Result<T> parse_record(const kmr_common::Bytes& data) {
  T r;
  InputStream in(data);
  KMR_TRY(r.merge_from(in));
  return r;
}

// The encoding into a buffer of exactly the size compute_size() just gave.
template <class T>
kmr_common::Status write_record_span(const T& r, std::span<uint8_t> buf) {
  if (!size_fits(buf.size())) return record_too_large_error(buf.size());
  OutputStream out(buf);
  KMR_TRY(r.write_to(out));
  if (out.space_left() != 0) return kmr_common::make_error("record writer produced fewer bytes than its size");
  return {};
}

// One allocation of exactly the encoded size; none for an empty record.
template <class T>
kmr_common::Result<kmr_common::Bytes> write_record_bytes(const T& r) {
  uint64_t size = r.compute_size();
  if (!size_fits(size)) return record_too_large_error(size);
  if (size == 0) return kmr_common::Bytes();
  kmr_common::UninitVector buf(size);
  KMR_TRY(write_record_span(r, buf));
  return kmr_common::Bytes(std::move(buf));
}

// The shared default instance of a record type, built on first use.
template <class T>
const T& default_instance_of() {
  static const T* instance = new T();  // never destroyed: readers may use it during exit
  return *instance;
}

}  // namespace kmr_proto
