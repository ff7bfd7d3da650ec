// Payload helpers of the tests: the transport's compressor, a failing one,
// and a plain zstd frame maker for records built by hand.
#pragma once

#include <zstd.h>

#include <vector>

#include "protocol/compression.hpp"

namespace marivolte::protocol::testing {

inline kmr_common::Bytes zstd_compress(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return kmr_common::Bytes(std::move(out));
}

// The transport's own compressor and decompressor.
inline const CompressFn kCompress = transport_compress();
inline const DecompressFn kDecompress = transport_decompress();
inline const BoundedDecompressFn kBoundedDecompress = transport_bounded_decompress();
inline const CompressFn kFailingCompress = [](std::span<const uint8_t>) { return kmr_common::Bytes(); };

inline kmr_common::Bytes compressible(size_t n) { return kmr_common::Bytes(std::vector<uint8_t>(n, 'a')); }
inline kmr_common::Bytes incompressible(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return kmr_common::Bytes(std::move(v));
}

}  // namespace marivolte::protocol::testing
