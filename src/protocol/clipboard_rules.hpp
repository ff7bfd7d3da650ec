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
inline constexpr uint64_t kFileContentsLimit = 16 * 1024 * 1024;     // the most an offering side serves at once
inline constexpr int32_t kFileContentsSize = 1;
inline constexpr int32_t kFileContentsRange = 2;
inline constexpr int32_t kCliprdrOk = 1;
inline constexpr int32_t kCliprdrFail = 2;

kmr::Cliprdr file_format_list();
// Only an offer with both names is fetched from.
bool offers_files(const kmr::CliprdrServerFormatList& list);

// One offered file list as the offering side keeps it.
struct OfferedFileList {
  int32_t clip_data_id = 0;
  std::vector<uint64_t> file_sizes;  // per descriptor-list index (directories as 0)
  std::vector<int32_t> offered_to;   // connection ids
};

struct FileContentsAnswer {
  int32_t list_index = 0;
  int32_t dw_flags = 0;
  uint64_t offset = 0;
  uint64_t length = 0;  // clipped to the end of the file
};
// The checks of the offering side, in order. `latest` is the list last
// offered to this connection; `by_id` finds a list by clip_data_id. An error
// is answered with file_contents_failure() and logged.
kmr_common::Result<FileContentsAnswer> check_file_contents_request(
    const kmr::CliprdrFileContentsRequest& req, int32_t conn_id, const OfferedFileList* latest,
    const std::function<const OfferedFileList*(int32_t)>& by_id);

kmr::Cliprdr file_contents_failure(int32_t stream_id);
kmr::Cliprdr file_size_answer(int32_t stream_id, uint64_t size);
kmr::Cliprdr file_range_answer(int32_t stream_id, kmr_common::Bytes data);

}  // namespace marivolte::protocol
