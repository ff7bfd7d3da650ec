// The file-transfer jobs of one session loop: uploads (read jobs), downloads
// (write jobs) and removals, the UI's file commands that create and steer
// them, the peer's replies that drive them (file_replies.cpp), progress
// reports, and the list of unfinished jobs saved in the peer's settings.
//
// Lifecycle: the session loop makes one FileJobs per connection attempt over
// its peer stream, hands it every file command and every FileResponse /
// FileAction from the peer, calls upload_step() on each tick of its job timer
// (timer_period()), and sync_jobs_status_to_local() when it ends. Dropping it
// closes the jobs' files; a download's ".download" side file stays for a
// later resume.
//
// Threading: every method runs on the loop's task, one at a time (the loop
// never starts a call while another one is suspended); the state needs no
// lock. File-system work runs on the object's own blocking pool and is
// awaited, so the loop's thread never blocks on a disk.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fs/blocking_pool.hpp"
#include "base/fs/local_ops.hpp"
#include "base/fs/transfer_job.hpp"
#include "client/file_commands.hpp"
#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/peer_config.hpp"

namespace kmr_common {
class Stream;
}

namespace marivolte::client {

// ---- What the jobs need of the UI and of the session ----

// The file manager's events ("job_done", "job_error", "job_progress",
// "update_folder_files" / "file_dir", the empty folders, the overwrite
// question). Called on the loop's task; must not block.
class FileJobsUi {
 public:
  virtual ~FileJobsUi() = default;
  virtual void job_done(int32_t id, int32_t file_num) = 0;
  virtual void job_error(int32_t id, const std::string& error, int32_t file_num) = 0;
  virtual void job_progress(int32_t id, int32_t file_num, double speed, double finished_size) = 0;
  // only_count: the counting form ("update_folder_files"); else the listing ("file_dir").
  virtual void update_folder_files(int32_t id, const std::vector<kmr::FileEntry>& entries, const std::string& path,
                                   bool is_local, bool only_count) = 0;
  virtual void update_empty_dirs(const kmr::ReadEmptyDirsResponse& response) = 0;
  virtual void override_file_confirm(int32_t id, int32_t file_num, const std::string& to, bool is_upload,
                                     bool is_identical) = 0;
};

// The session's side: the peer's description, the peer-info flag, the
// peer's settings and the session's own command channel.
class FileJobsSession {
 public:
  virtual ~FileJobsSession() = default;
  virtual std::string peer_version() const = 0;
  virtual std::string peer_platform() const = 0;
  // Set once the first successful login response arrived.
  virtual bool has_peer_info() const = 0;
  virtual kmr_common::config::PeerConfig load_peer_config() = 0;
  virtual void save_config(const kmr_common::config::PeerConfig& config) = 0;
  // Queues a command behind those already waiting; false when the channel is closed.
  virtual bool queue_command(FileCommand command) = 0;
};

// ---- The saved form of an unfinished job ----

struct TransferJobMeta {
  int32_t id = 0;
  std::string remote;
  std::string to;
  bool show_hidden = false;
  int32_t file_num = 0;
  bool is_remote = false;
  friend bool operator==(const TransferJobMeta&, const TransferJobMeta&) = default;

  // {"id","remote","to","show_hidden","file_num","is_remote"} in that order.
  std::string to_json() const;
  // The same object; every key required with its type, nothing after it.
  static kmr_common::Result<TransferJobMeta> from_json(std::string_view text);
};

// ---- Local file operations ----

namespace fs {
using base::fs::create_dir;
using base::fs::remove_file;
using base::fs::rename_file;
kmr::Message new_receive_message(int32_t id, std::string path, std::vector<kmr::FileEntry> files, int32_t file_num,
                                 uint64_t total_size);
}  // namespace fs

kmr::Message new_file_action_message(kmr::FileAction action);
kmr::Message new_file_action_message(kmr::FileTransferSendConfirmRequest request);
// The folder alone for an empty name.
std::string join_path_if_not_empty(const std::string& dir, const std::string& name);
// For a resumed job at file n > 0: the sizes of files 0..n-1.
void set_resume_finished_size(base::fs::TransferJob& job);

// ---- The jobs ----

struct RemoveJob {
  std::vector<kmr::FileEntry> files;
  std::string path;
  std::string sep;
  bool is_remote = false;
  bool no_confirm = false;
  std::chrono::steady_clock::time_point last_update_job_status;
};

class FileJobs {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kBusyPeriod{1};
  static constexpr std::chrono::seconds kIdlePeriod{30};
  // Progress and chained-removal reports come at most this often.
  static constexpr std::chrono::milliseconds kReportPeriod{1000};

  FileJobs(kmr_common::Stream& peer, FileJobsUi& ui, FileJobsSession& session,
           Clock clock = [] { return std::chrono::steady_clock::now(); });
  FileJobs(const FileJobs&) = delete;
  FileJobs& operator=(const FileJobs&) = delete;

  boost::asio::awaitable<void> handle_command(FileCommand command);
  // A peer's FileResponse or FileAction (file_replies.cpp).
  boost::asio::awaitable<void> handle_file_response(kmr::FileResponse response);
  boost::asio::awaitable<void> handle_file_action(kmr::FileAction action);

  // The end of one step of a job; chains the next removal in no-confirm mode.
  void handle_job_status(int32_t id, int32_t file_num, std::optional<std::string> error);
  // One upload step over the read jobs, then the progress report. An error
  // means the stream failed: the loop ends.
  boost::asio::awaitable<kmr_common::Status> upload_step();
  void update_jobs_status();
  // Saves the unfinished jobs in the peer's settings; true when they changed.
  bool sync_jobs_status_to_local();

  // 1 ms while uploads run, else 30 s.
  std::chrono::milliseconds timer_period() const;
  bool uploading() const { return !read_jobs_.empty(); }

  const std::vector<base::fs::TransferJob>& read_jobs() const { return read_jobs_; }
  const std::vector<base::fs::TransferJob>& write_jobs() const { return write_jobs_; }
  const std::map<int32_t, RemoveJob>& remove_jobs() const { return remove_jobs_; }

 private:
  boost::asio::awaitable<void> send_files(const SendFiles& c, bool waiting);
  boost::asio::awaitable<void> resume_job(const ResumeJob& c);
  boost::asio::awaitable<void> confirm_override(const SetConfirmOverrideFile& c);
  boost::asio::awaitable<void> cancel_job(int32_t id);
  boost::asio::awaitable<void> remove_dir_all(const RemoveDirAll& c);
  boost::asio::awaitable<void> remove_file(const RemoveFile& c);
  boost::asio::awaitable<void> create_dir(const CreateDir& c);
  boost::asio::awaitable<void> rename_file(const RenameFile& c);
  boost::asio::awaitable<void> send(kmr::Message m);
  // Awaits a local file step started on the pool and reports it as the job's status.
  boost::asio::awaitable<void> report_step(int32_t id, int32_t file_num, boost::asio::awaitable<kmr_common::Status> step);
  void report_job_progress(const base::fs::TransferJob& job, double elapsed_ms);
  bool overwrite_detection() const;
  bool peer_is_windows() const;
  std::string path_sep(bool is_remote) const;

  // ---- replies (file_replies.cpp) ----
  boost::asio::awaitable<void> on_dir(kmr::FileDirectory dir);
  boost::asio::awaitable<void> on_block(const kmr::FileTransferBlock& block);
  boost::asio::awaitable<void> on_done(const kmr::FileTransferDone& done);
  void on_error(const kmr::FileTransferError& error);
  boost::asio::awaitable<void> on_digest(const kmr::FileTransferDigest& digest);
  boost::asio::awaitable<void> decide(base::fs::TransferJob& job, const kmr::FileTransferDigest& digest,
                                      bool identical, uint64_t transferred, bool is_upload);
  boost::asio::awaitable<void> apply_and_send(base::fs::TransferJob& job,
                                              kmr::FileTransferSendConfirmRequest request);
  // Cancels on both sides and reports the error for file -1.
  boost::asio::awaitable<void> fail_job(int32_t id, const std::string& error);
  boost::asio::awaitable<kmr_common::Status> replace_download_file_list(base::fs::TransferJob& job,
                                                                       std::vector<kmr::FileEntry> files);

  kmr_common::Stream& peer_;
  FileJobsUi& ui_;
  FileJobsSession& session_;
  Clock clock_;
  base::fs::BlockingPool pool_{2};
  std::vector<base::fs::TransferJob> read_jobs_;
  std::vector<base::fs::TransferJob> write_jobs_;
  std::map<int32_t, RemoveJob> remove_jobs_;
  // Downloads whose file list came from the peer: it is never replaced.
  std::set<int32_t> accepted_lists_;
  // Jobs whose overwrite question is with the user: later digests are ignored.
  std::set<int32_t> awaiting_decision_;
  std::map<int32_t, uint64_t> last_transferred_;
  std::chrono::steady_clock::time_point last_progress_;
};

}  // namespace marivolte::client
