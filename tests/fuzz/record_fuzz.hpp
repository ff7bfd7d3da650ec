// Shared body of the record fuzz targets: any input parses or fails cleanly,
// and whatever parses re-encodes to a stable byte string of its computed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

template <class T>
int fuzz_record(const uint8_t* data, size_t size) {
  auto r = T::parse_from_bytes(std::span<const uint8_t>(data, size));
  if (!r.ok()) return 0;
  (void)r->debug_string();
  uint64_t n = r->compute_size();
  auto bytes = r->write_to_bytes();
  if (!bytes.ok() || bytes->size() != n) __builtin_trap();
  auto back = T::parse_from_bytes(*bytes);
  if (!back.ok()) __builtin_trap();
  auto again = back->write_to_bytes();
  if (!again.ok() || *again != *bytes) __builtin_trap();
  return 0;
}
