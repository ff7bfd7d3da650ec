// Text and rich clipboard content between the local clipboard and peers:
// reading it into Clipboard records, writing received records, and the rules
// that keep the two sides from echoing each other (the owner marker on
// everything we write, the paste placeholder never offered back).
//
// One ClipboardAccess per process (the server's and the session's share it);
// its mutex serialises every read and write made here. Writes of peer
// content run in order on its owned worker; the destructor finishes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/serial_executor.hpp"
#include "platform/pasteboard.hpp"
#include "protocol/compression.hpp"

namespace marivolte::clipboard_file {
class FileClipboardContext;
}

namespace marivolte::clipboard {

enum class ClipboardSide { Host = 0, Client = 1 };
std::string_view side_text(ClipboardSide side);  // "host", "client"

inline constexpr std::string_view kOwnerMarker = "dyn.com.veltrano.owner";
inline constexpr std::string_view kXmlSpreadsheet = "XML Spreadsheet";
inline constexpr int kOccupiedAttempts = 3;
inline constexpr std::chrono::milliseconds kOccupiedWait{33};

// Exactly one URL, and it is a remote paste's placeholder.
bool is_paste_temp_file_url(const std::vector<std::string>& urls);

struct ClipboardContent {
  kmr::Message message;  // multi_clipboards set to `records`
  std::vector<kmr::Clipboard> records;
};

class ClipboardAccess {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  struct Options {
    platform::Pasteboard* pasteboard = nullptr;
    Sleep sleep;  // production: std::this_thread::sleep_for
    protocol::CompressFn compress = protocol::transport_compress();
    // Held to one budget per message of records (a few KB of zstd can
    // stand for gigabytes).
    protocol::BoundedDecompressFn decompress = protocol::transport_bounded_decompress();
  };
  explicit ClipboardAccess(Options options);

  // The local content for a peer; none when empty, written by us (unless
  // skip_owner_check) or holding files, which travel through the file clipboard.
  std::optional<ClipboardContent> get_clipboard_content(bool skip_owner_check);
  std::optional<std::vector<std::string>> get_clipboard_file_urls();
  // The first sync of a session: content we wrote in an earlier session too.
  std::optional<kmr::Message> initial_clipboard_message(std::string_view version, std::string_view platform);
  // Writes a peer's records, marked as ours, on the worker; returns at once.
  void update_clipboard(std::vector<kmr::Clipboard> records, ClipboardSide side);
  // When the clipboard holds a remote paste's placeholder, replaces it with an
  // empty text marked as ours; then `files`, when given, drops the
  // placeholder it handed out for conn_id. On the worker, after the writes
  // before it; returns at once. A failure is logged.
  void try_empty_clipboard_files(ClipboardSide side, int32_t conn_id, clipboard_file::FileClipboardContext* files);
  // Waits until every write posted so far is done.
  void drain_writes();
  // The pasteboard's own count of changes (0 without one).
  uint64_t change_count();

  kmr_common::Result<std::vector<platform::ClipboardItem>> get_clipboard_items(const platform::ClipboardFormats& formats,
                                                                               bool skip_owner_check);
  kmr_common::Result<std::vector<platform::ClipboardItem>> get_clipboard_formats_retry(
      const platform::ClipboardFormats& formats);

 private:
  void write_records(std::vector<kmr::Clipboard> records, ClipboardSide side);

  Options options_;
  std::mutex access_mu_;
  kmr_common::config::SerialExecutor writer_;
};

}  // namespace marivolte::clipboard
