// TransferJob: one running copy of files, read locally and sent block by
// block to the peer, or received from the peer and written locally.
//
// Lifecycle: made by new_read / new_write; held in a job list by the session
// loop, the controlled side's connection or the connection manager, which
// call its steps from their own loop one at a time; dropped when the holder
// takes it out of its list (closing its stream). The asynchronous steps run
// their file-system calls on the holder's BlockingPool and must not overlap
// on one job; between the steps of a read job, the pool reads its file's
// next blocks (read_ahead.hpp), and between those of a write job it writes
// the blocks received (write_behind.hpp); neither touches the job itself.
// Only next_transfer_job_id is shared between threads.
//
// Names: `files` carries the records as they travel on the wire (UTF-8);
// a read job also keeps each file's real relative name for its own I/O.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fs/blocking_pool.hpp"
#include "base/fs/listing.hpp"
#include "base/fs/local_stream.hpp"
#include "base/fs/read_ahead.hpp"
#include "base/fs/write_behind.hpp"
#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/compress/compress.hpp"

namespace kmr_common {
class Stream;
}

namespace base::fs {

using FileType = kmr::FileTransferSendRequest::FileType;

struct FilePath {
  std::filesystem::path path;
};
struct MemoryCursor {
  std::vector<uint8_t> buffer;
  uint64_t position = 0;
};

class DataSource {
 public:
  DataSource(FilePath p) : v_(std::move(p)) {}  // NOLINT: a path is a data source
  DataSource(MemoryCursor m) : v_(std::move(m)) {}  // NOLINT
  const FilePath* file_path() const { return std::get_if<FilePath>(&v_); }
  MemoryCursor* memory() { return std::get_if<MemoryCursor>(&v_); }
  const MemoryCursor* memory() const { return std::get_if<MemoryCursor>(&v_); }
  // "File: <path>" or "Bytes", for log lines.
  std::string display() const;
  // The lossy text of a path, "" for memory.
  std::string path_text() const;

 private:
  std::variant<FilePath, MemoryCursor> v_;
};

struct FileDigest {
  uint64_t size = 0;
  uint64_t modified = 0;
  friend bool operator==(const FileDigest&, const FileDigest&) = default;
  // {"modified","size"}.
  nlohmann::json to_json_value() const;
  // An object with "size" and "modified" exactly once each (non-negative
  // integers, other keys skipped), or the array [size, modified]; nothing
  // but white space after it.
  static kmr_common::Result<FileDigest> parse(std::string_view text);
};

enum class ConfirmState { Unconfirmed = 0, Confirmed = 1, NotRequired = 2 };

struct OverwriteConfirmation {
  ConfirmState state = ConfirmState::NotRequired;
  int32_t file_num = 0;
  uint64_t offset = 0;  // byte position, 0 = from the beginning
};

// The outcome of handle_digest: a reply to act on, or nothing is there.
// A block read to be sent: its fields (data left empty) and the bytes it
// carries where the read put them, at kBlockDataAt of frame (size bytes).
struct OutgoingBlock {
  kmr::FileTransferBlock fields;
  kmr_common::UninitVector frame;
  size_t size = 0;
};

struct NoLocalFile {};
using DigestCheck = std::variant<kmr::FileTransferDigest, NoLocalFile>;

struct TransferJob {
  int32_t id = 0;
  FileType transfer_job_type = FileType::Generic;
  std::string remote;
  DataSource data_source = FilePath{};
  bool show_hidden = false;
  bool is_remote = false;
  bool is_last_job = false;
  bool is_resume = false;
  int32_t file_num = 0;
  std::vector<kmr::FileEntry> files;
  int32_t conn_id = 0;
  std::optional<LocalStream> data_stream;
  uint64_t total_size = 0;
  uint64_t finished_size = 0;
  uint64_t transferred = 0;
  FileDigest remote_digest;
  OverwriteConfirmation overwrite_confirmation;
  bool enable_overwrite_detection = false;
  bool file_confirmed = false;
  bool file_skipped = false;
  bool file_is_waiting = false;
  std::optional<bool> default_overwrite_strategy;
  // Compresses a block's bytes, on a pool thread; an empty result (the
  // compressor's failure, or a frame no smaller than the block) sends the
  // block uncompressed. Replaced only where that is tested.
  CompressBlock compress_block = kmr_common::compress_if_smaller;
  // Writes a received block's bytes to the staging file, on a pool thread.
  // Replaced only where that is tested.
  WriteFileBlock write_file_block = write_all_fd;

  static kmr_common::Result<TransferJob> new_read(int32_t id, FileType type, std::string remote, DataSource source,
                                                  int32_t file_num, bool show_hidden, bool is_remote,
                                                  bool enable_overwrite_detection);
  static TransferJob new_write(int32_t id, FileType type, std::string remote, DataSource source, int32_t file_num,
                               bool show_hidden, bool is_remote, bool enable_overwrite_detection);

  bool is_read_job() const { return read_job_; }
  // The relative name of file n for local I/O (the wire name unless the walk
  // found a name that is not UTF-8).
  const std::string& local_name(size_t n) const;

  void set_file_confirmed(bool confirmed);
  bool skip_current_file();
  std::optional<std::string> skip_state_text() const;

  // ---- Paths ----
  kmr_common::Result<std::filesystem::path> download_path(int32_t n) const;
  // Logs and gives nothing for a name the rules refuse.
  std::optional<std::filesystem::path> join_file_path(const std::filesystem::path& base, std::string_view name) const;

  // ---- Read side ----
  // True when no file is left.
  boost::asio::awaitable<kmr_common::Result<bool>> open_data_stream(BlockingPool& pool);
  // (modification time in seconds, size) of the open file.
  boost::asio::awaitable<kmr_common::Result<std::pair<uint64_t, uint64_t>>> current_file_digest(BlockingPool& pool);
  boost::asio::awaitable<kmr_common::Result<std::optional<kmr::FileTransferBlock>>> read_next_block(
      BlockingPool& pool);
  // The same block with its bytes still in their frame buffer, for a sender
  // that builds its message around them.
  boost::asio::awaitable<kmr_common::Result<std::optional<OutgoingBlock>>> read_next_frame(BlockingPool& pool);

  // ---- Write side ----
  // A file block is queued for writing behind the receive and the call
  // returns once there is room (kWriteBehindBlocks): a failed write of an
  // earlier block comes back from a later call, from flush_writes or from
  // finishing, and nothing after it is written. transferred counts the bytes
  // received, finished_size the file bytes written so far. A block that does
  // not decode or land fails its file whole: the staging and digest files
  // are removed, and every later block of that file, and its finishing, is
  // refused with the same error; the job's other files go on.
  boost::asio::awaitable<kmr_common::Status> write_block(BlockingPool& pool, const kmr::FileTransferBlock& block);
  // Waits until every block received for the current file is written; a
  // failure fails the file as a failed block does.
  boost::asio::awaitable<kmr_common::Status> flush_writes();
  // The error that failed file n, if one did.
  std::optional<std::string> file_failure(int32_t n) const;

  // ---- Digest decision and finishing ----
  // A file finished with another size than its digest announced fails (its
  // staging file is removed) with a text that says so.
  kmr_common::Result<DigestCheck> handle_digest(bool resume_allowed, const kmr::FileTransferDigest& digest);
  kmr_common::Status finish_download_checked();
  void finish_download();
  void remove_download_files();

  // ---- Confirmation ----
  // Records or applies the peer's answer. When positioning a file at the
  // resume offset fails, that file is ended (its stream dropped; a read job
  // moves past it) and the error comes back for a FileTransferError, so no
  // block is ever sent or written from a stale position.
  boost::asio::awaitable<kmr_common::Status> apply_confirmation(BlockingPool& pool,
                                                                const kmr::FileTransferSendConfirmRequest& request);

  bool read_job_ = false;
  std::vector<std::string> local_names_;  // read jobs: parallel to files

 private:
  boost::asio::awaitable<kmr_common::Status> queue_block(BlockingPool& pool, FileStream& file,
                                                         const kmr::FileTransferBlock& block);
  void credit(uint64_t written);
  // Blocking flush_writes, for the finishing steps (any thread).
  kmr_common::Status drain_writes();
  // Drops the blocks not yet written; waits for a running write.
  void stop_writes();
  // Ends file n for good after a lost block (blocking; see write_block).
  void fail_file(int32_t n, const std::string& error);
  boost::asio::awaitable<void> fail_file_on(BlockingPool& pool, int32_t n, std::string error);

  // Files that lost a block, with the error that every later block gets.
  std::map<int32_t, std::string> failed_files_;
  // The size the last digest announced, for its file number: that file must
  // end with exactly that size (a source that shrank or grew while it was
  // sent is no copy of it). A digest comes before its file's blocks, after
  // the previous file was finished.
  std::optional<std::pair<int32_t, uint64_t>> announced_;
  // Fails the current file when its bytes differ from the announced size.
  kmr_common::Status check_finished_size(int fd);
};

// Process-wide; the first id is 1.
int32_t next_transfer_job_id();
std::optional<TransferJob> remove_job(int32_t id, std::vector<TransferJob>& jobs);

kmr::Message new_error_message(int32_t id, std::string error, int32_t file_num);
kmr::Message new_done_message(int32_t id, int32_t file_num);
kmr::Message new_send_confirm_message(kmr::FileTransferSendConfirmRequest request);
kmr::Message new_send_message(int32_t id, FileType file_type, std::string path, int32_t file_num,
                              bool include_hidden);


kmr_common::Result<nlohmann::json> transfer_job_to_json_value(const TransferJob& job);
std::string serialize_transfer_job(const TransferJob& job, bool done, bool cancel, const std::string& error);
std::string serialize_transfer_jobs(const std::vector<TransferJob>& jobs);

// One step of every read job of the list: open and announce, then one block
// each; completed jobs leave the list. Gives the job log of the last job
// that completed, or the error of a failed send.
boost::asio::awaitable<kmr_common::Result<std::string>> advance_read_jobs(std::vector<TransferJob>& jobs,
                                                                          kmr_common::Stream& stream,
                                                                          BlockingPool& pool);

}  // namespace base::fs
