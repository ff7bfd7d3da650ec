// Serving files copied here to a peer that pastes them.
//
// serve_clipboard_file_list() walks the copied paths into a list of entries
// (pre-order, names relative to each copied item's folder), encodes it as a
// file group descriptor and keeps it as the current list; the four lists
// before it stay servable for peers still pasting them. A peer fetches the
// descriptor (file_list_descriptor_for_conn) and then asks for sizes and byte
// ranges (handle_file_contents_request), read through an 8 MiB read-ahead
// buffer that is filled for the next file while the peer works on this one.
//
// Threading: any thread. The current-list mutex, then the history mutex, are
// held for a whole contents request (reads of up to 16 MiB); a build holds the
// current-list mutex for its walk.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/local_stream.hpp"
#include "base/message.hpp"
#include "clipboard/filetype.hpp"
#include "kmr_common/base/result.hpp"

namespace clipboard {

// The most one range answer carries.
inline constexpr uint64_t kMaxFileContentsLength = 16777216;
inline constexpr size_t kReadAheadBytes = 8388608;
inline constexpr size_t kServedHistory = 4;

// An open file of a served list and its read-ahead buffer.
struct FileReader {
  base::fs::Fd fd;
  uint64_t buffer_pos = 0;      // file offset of buffer[0]
  std::vector<uint8_t> buffer;  // bytes read ahead
  size_t start = 0;             // first unconsumed byte of buffer
  uint64_t position() const { return buffer_pos + start; }
};

struct LocalFile {
  std::filesystem::path path;
  std::string display_path;  // no leading '/', '\' separators
  std::string name;          // relative, '/'-separated
  FileTime modified;
  std::optional<FileReader> reader;
  uint64_t size = 0;         // 0 for directories: their records carry no bytes
  uint16_t mode = 0;
  bool is_dir = false;
  bool read_only = false;
  bool hidden = false;
  bool normal = false;

  kmr_common::Status open_reader();
  DescriptorEntry descriptor_entry() const;
};

// What one list build has walked. Folders are known by identity, not by
// path: a link back to a parent folder is the same (device, inode) and ends
// the descent. Files are known by path, so two hard links are two entries.
struct VisitedSet {
  std::set<std::pair<dev_t, ino_t>> folders;
  std::set<std::filesystem::path> files;
};

// Appends `path` and everything below it, named relative to `base`.
kmr_common::Status collect_local_files(const std::filesystem::path& base, const std::filesystem::path& path,
                                       std::vector<LocalFile>& files, VisitedSet& visited);

struct ContentsRequest {
  int32_t stream_id = 0;
  int32_t list_index = 0;
  int32_t dw_flags = 0;
  uint32_t n_position_low = 0;
  uint32_t n_position_high = 0;
  uint32_t cb_requested = 0;
  bool have_clip_data_id = false;
  int32_t clip_data_id = 0;
  static ContentsRequest from(const kmr::CliprdrFileContentsRequest& r);
};

class LocalFileServer {
 public:
  using ListIdSource = std::function<std::array<uint8_t, 16>()>;
  // Production passes random bytes; tests may pass a counter.
  explicit LocalFileServer(ListIdSource list_id = {});

  kmr_common::Status serve_clipboard_file_list(const std::vector<std::filesystem::path>& paths);
  // Empty bytes when nothing is served (answered with msg_flags 2).
  kmr_common::Bytes file_list_descriptor_for_conn(int32_t conn_id);
  // Messages to send in order; an error is answered as a failed response.
  std::vector<kmr_common::Result<kmr::Cliprdr>> handle_file_contents_request(int32_t conn_id,
                                                                             const ContentsRequest& req);
  uint32_t current_hash() const;

 private:
  struct Snapshot {
    std::optional<FileTime> modified;
    uint64_t size = 0;
    bool is_dir = false;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct ServedList {
    std::vector<std::filesystem::path> roots;
    std::vector<Snapshot> snapshots;
    std::vector<LocalFile> entries;
    kmr_common::Bytes descriptor;
    uint32_t hash = 0;
    std::vector<int32_t> conns;
    std::optional<size_t> first_file;
    bool fetched_by(int32_t conn) const;
  };
  static Snapshot snapshot_of(const std::filesystem::path& p);
  void serve_from(ServedList& list, bool from_history, int32_t conn_id, const ContentsRequest& req,
                  std::vector<kmr_common::Result<kmr::Cliprdr>>& out);

  ListIdSource list_id_;
  mutable std::mutex current_mu_;
  ServedList current_;
  std::mutex history_mu_;
  std::deque<ServedList> history_;  // oldest first
};

// The process-wide server.
LocalFileServer& local_file_server();

}  // namespace clipboard
