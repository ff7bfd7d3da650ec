#include "protocol/compression.hpp"

#include <string>

#include "kmr_common/compress/compress.hpp"

namespace marivolte::protocol {

CompressFn transport_compress() { return [](std::span<const uint8_t> d) { return kmr_common::compress(d); }; }
DecompressFn transport_decompress() {
  return [](std::span<const uint8_t> d) { return kmr_common::decompress(d); };
}
BoundedDecompressFn transport_bounded_decompress() {
  return [](std::span<const uint8_t> d, size_t limit) { return kmr_common::try_decompress(d, limit); };
}

MaybeCompressed compress_if_shorter(const kmr_common::Bytes& raw, const CompressFn& compress) {
  if (!raw.empty() && compress) {
    kmr_common::Bytes c = compress(raw.span());
    if (!c.empty() && c.size() < raw.size()) return {std::move(c), true};
  }
  return {raw, false};
}

kmr_common::Result<kmr_common::Bytes> decompress_payload(const kmr_common::Bytes& data, bool compressed,
                                                         const DecompressFn& decompress, std::string_view what) {
  if (!compressed) return data;
  kmr_common::Bytes out = decompress ? decompress(data.span()) : kmr_common::Bytes();
  if (out.empty()) return kmr_common::make_error("Failed to decompress " + std::string(what));
  return out;
}

}  // namespace marivolte::protocol
