#include "protocol/compression.hpp"

#include <string>

namespace marivolte::protocol {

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
