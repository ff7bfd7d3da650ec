// Rules of the clipboard records: what a sender compresses, which record a
// peer gets, what a receiver accepts, and the file-clipboard checks of the
// offering side.
//
// Called by the clipboard subsystem (18) on its own threads; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "protocol/compression.hpp"

namespace marivolte::protocol {

// One item of the sender's clipboard: compressed when shorter, PNG never.
kmr::Clipboard make_clipboard_item(kmr::ClipboardFormat format, const kmr_common::Bytes& content,
                                   const CompressFn& compress, int32_t width = 0, int32_t height = 0,
                                   std::string special_name = {});

// MultiClipboards from version 1.3.0 on a known platform other than iOS
// (Android from 1.3.3); everyone else gets one Clipboard.
bool peer_takes_multi_clipboards(std::string_view peer_version, std::string_view peer_platform);
// The message for a peer: MultiClipboards, or the first Text item, or nothing.
std::optional<kmr::Message> clipboard_message_for_peer(const std::vector<kmr::Clipboard>& items,
                                                       std::string_view peer_version,
                                                       std::string_view peer_platform);

// A received item made usable: decompressed, checked. An error drops the item
// (the others still apply); a payload that does not decompress is an error,
// never empty content.
kmr_common::Result<kmr::Clipboard> usable_clipboard_item(const kmr::Clipboard& item, const DecompressFn& decompress);
// A few kilobytes of zstd can stand for 256 MiB per item: the items of one
// message are decoded in order against one budget, and those past it are
// refused with a log line.
inline constexpr size_t kClipboardMessageBudget = size_t{64} << 20;
std::vector<kmr::Clipboard> usable_clipboard_items(const kmr::MultiClipboards& multi,
                                                   const BoundedDecompressFn& decompress,
                                                   size_t budget = kClipboardMessageBudget);

// ---- File clipboard ----

inline constexpr int32_t kFileGroupDescriptorWId = 49334;
inline constexpr int32_t kFileContentsId = 49267;
inline constexpr std::string_view kFileGroupDescriptorW = "FileGroupDescriptorW";
inline constexpr std::string_view kFileContents = "FileContents";
inline constexpr int32_t kCliprdrOk = 1;
inline constexpr int32_t kCliprdrFail = 2;

kmr::Cliprdr file_format_list();
kmr::Cliprdr file_contents_failure(int32_t stream_id);

}  // namespace marivolte::protocol
