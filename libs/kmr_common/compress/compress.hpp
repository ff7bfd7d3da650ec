// zstd compression of payloads: file blocks, clipboard contents, cursor
// images, terminal output and some configuration texts.
//
// compress/decompress never fail loudly: an empty result stands for failure,
// as the senders and receivers of those payloads expect. Callers that must not
// take an empty result for data use try_decompress, which reports the failure.
// Each thread keeps its own compression context (level 3) for its lifetime;
// decompression keeps no state. Any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace kmr_common {

// A peer can make a few bytes expand without bound; no payload we accept is larger.
inline constexpr size_t kMaxDecompressedSize = size_t{256} << 20;
inline constexpr std::string_view kDecompressedSizeExceeded = "decompressed size exceeds the limit";

// One standard zstd frame; empty on failure.
Bytes compress(std::span<const uint8_t> data);
// One standard zstd frame when it is shorter than the data; empty when it
// is not (or on failure). Data that does not shrink costs no frame copy.
Bytes compress_if_smaller(std::span<const uint8_t> data);
// The decompressed bytes; empty on failure or past kMaxDecompressedSize.
Bytes decompress(std::span<const uint8_t> data);
// The same, with the reason on failure ("decompressed size exceeds the limit",
// "corrupt zstd data", "truncated zstd data"). `limit` lowers the cap for a
// caller with a smaller budget; it never raises it past kMaxDecompressedSize.
Result<Bytes> try_decompress(std::span<const uint8_t> data, size_t limit = kMaxDecompressedSize);

}  // namespace kmr_common
