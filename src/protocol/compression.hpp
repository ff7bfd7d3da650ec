// The compressor and decompressor of the transport layer as the payload rules
// take them: `compress` gives one zstd frame or an empty result on failure,
// `decompress` gives the content (at most 256 MiB) or an empty result on any
// failure. Callers pass the transport's functions; tests pass fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::protocol {

using CompressFn = std::function<kmr_common::Bytes(std::span<const uint8_t>)>;
using DecompressFn = std::function<kmr_common::Bytes(std::span<const uint8_t>)>;

// A decompressor held to a caller's budget: the content, or why not (corrupt,
// or more than `limit` bytes), never more than `limit` bytes allocated.
using BoundedDecompressFn = std::function<kmr_common::Result<kmr_common::Bytes>(std::span<const uint8_t>, size_t limit)>;

// The transport's own functions (kmr_common::compress / decompress).
CompressFn transport_compress();
DecompressFn transport_decompress();
BoundedDecompressFn transport_bounded_decompress();

// The sender's rule for every "compressed when shorter" payload: the
// compressed form only when compression worked and is strictly shorter.
struct MaybeCompressed {
  kmr_common::Bytes data;
  bool compressed = false;
};
MaybeCompressed compress_if_shorter(const kmr_common::Bytes& raw, const CompressFn& compress);

// The receiver's side: a compressed payload that yields nothing is a failure,
// never empty content (no sender compresses an empty payload: the frame
// would be longer than nothing).
kmr_common::Result<kmr_common::Bytes> decompress_payload(const kmr_common::Bytes& data, bool compressed,
                                                         const DecompressFn& decompress, std::string_view what);

}  // namespace marivolte::protocol
