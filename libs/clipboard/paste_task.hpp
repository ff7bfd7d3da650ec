// Downloading a peer's copied files into the folder where the user pasted.
//
// The task walks the peer's list in order: directories and empty files are
// made at once, every other file is fetched in ranges of at most 4 MiB over
// the clipboard-file channel of its connection, one request outstanding,
// into "<name>.zqdownload" which is renamed to a free final name (never over
// an existing file) when complete.
//
// Lifecycle: the pasteboard context creates the task, calls start(), feeds
// every FileContentsResponse to on_response() and calls on_tick() every
// 300 ms (PasteResponseLoop does both on its own thread); the task ends when
// the last file is done, on the first error, or on cancel(). Every method
// takes the task's mutex, so any thread may call them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/local_stream.hpp"
#include "clipboard/channels.hpp"
#include "clipboard/filetype.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"

namespace clipboard {

inline constexpr uint32_t kPasteRequestBytes = 4194304;
inline constexpr size_t kPasteWriteBuffer = 8388608;
inline constexpr std::chrono::seconds kPasteResponseTimeout{5};
inline constexpr std::chrono::milliseconds kPasteTick{300};
inline constexpr int kPasteRetries = 3;

// target_dir joined with a peer's name; refuses what could leave target_dir.
kmr_common::Result<std::filesystem::path> check_paste_file_name(const std::filesystem::path& target_dir,
                                                                std::string_view name);
// A name next to an existing `path` that does not exist yet: "a-1.txt",
// "notes-1", "Docs (1)" for a directory; none when every candidate exists.
std::optional<std::filesystem::path> unique_path(const std::filesystem::path& path, bool is_dir);

struct PasteResponse {
  kmr_common::Bytes data;
  int32_t conn_id = 0;
  int32_t msg_flags = 0;
  int32_t stream_id = 0;
};

class PasteTask {
 public:
  // `done` runs (under no lock of the task's) once the task stops being active.
  PasteTask(std::filesystem::path target_dir, std::vector<FileDescription> files, ClipFileChannels& channels,
            const kmr_common::config::Clock& clock, std::function<void()> done = {});
  ~PasteTask();
  PasteTask(const PasteTask&) = delete;
  PasteTask& operator=(const PasteTask&) = delete;

  // Checks every name against the target folder, makes what needs no bytes
  // and asks for the first range. A failure is recorded, not returned.
  void start();
  void on_response(const PasteResponse& r);
  // Fails the task when its request has gone unanswered too long.
  void on_tick();
  void cancel();

  bool active() const;
  bool cancelled() const;
  // The error that ended the task, if any.
  std::optional<std::string> error() const;
  uint64_t total_done() const;
  uint64_t total_expected() const;

 private:
  struct Writer {
    base::fs::Fd fd;
    std::vector<uint8_t> buffer;
  };
  bool active_locked() const;
  kmr_common::Status advance(uint64_t received);
  kmr_common::Status start_download(size_t index);
  kmr_common::Status finish_current_file();
  kmr_common::Status flush_writer();
  void send_request();
  void finish();
  void fail(kmr_common::Error e);
  void release();
  // Runs `done` when this call ended the task.
  void after(bool was_active, std::unique_lock<std::mutex>& lock);

  const std::filesystem::path target_dir_;
  const std::vector<FileDescription> files_;
  ClipFileChannels& channels_;
  const kmr_common::config::Clock& clock_;
  std::function<void()> done_;

  mutable std::mutex mu_;
  int64_t index_ = -1;
  int64_t current_ = -1;
  std::filesystem::path temp_path_;
  std::optional<Writer> writer_;
  uint64_t offset_ = 0;
  uint64_t file_size_ = 0;
  uint64_t file_done_ = 0;
  uint64_t total_expected_ = 0;
  uint64_t total_done_ = 0;
  uint32_t requested_ = 0;  // length of the outstanding request
  std::chrono::steady_clock::time_point last_request_{};
  std::optional<kmr_common::Error> error_;
  bool cancelled_ = false;
  int failures_ = 0;
};

// The response thread of one task: hands it the responses put in, and ticks
// it every 300 ms. The destructor stops and joins the thread.
class PasteResponseLoop {
 public:
  explicit PasteResponseLoop(std::shared_ptr<PasteTask> task);
  ~PasteResponseLoop();
  PasteResponseLoop(const PasteResponseLoop&) = delete;
  PasteResponseLoop& operator=(const PasteResponseLoop&) = delete;
  void push(PasteResponse r);

 private:
  void run();
  std::shared_ptr<PasteTask> task_;
  std::mutex mu_;
  std::condition_variable cv_;
  // One request is outstanding, so a well-behaved peer queues at most one
  // answer; more is a flood, dropped rather than held.
  static constexpr size_t kMaxQueued = 16;
  std::deque<PasteResponse> queue_;
  bool exit_ = false;
  std::thread thread_;
};

}  // namespace clipboard
