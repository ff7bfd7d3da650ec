// Pasting files that a peer copied.
//
// A peer's FormatList makes us own the clipboard with a promise of files.
// When the user pastes, the promise creates an empty placeholder
// "<temp>/.veltrano_<uuid>" and answers its URL; the observer sees the
// reader's copy of it appear below the home folder, we ask the peer for its
// file list (FormatDataRequest), and its answer starts a PasteTask that
// downloads the files next to that copy.
//
// Lifecycle: one per process, created on the first peer message that needs
// it; destroying it stops its ticker, the observer and any paste running.
// handle_clip_file and the other operations run under the caller's lock on
// its thread; the promise runs on the pasteboard's thread and the observer's
// callback on the watch's thread. Lock order: handle_mu_ before task_mu_
// before last_mu_; placeholder_mu_ and the observer's locks stand alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/message.hpp"
#include "clipboard/channels.hpp"
#include "clipboard/paste_observer.hpp"
#include "clipboard/paste_task.hpp"
#include "clipboard/system.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"

namespace clipboard {

inline constexpr std::string_view kPlaceholderPrefix = ".veltrano_";
inline constexpr size_t kPlaceholderLimit = 3;
inline constexpr std::chrono::seconds kPlaceholderLifetime{30};

// Placeholders in `dir` that belong to our own user: another user's
// entries never block our pastes.
size_t count_own_placeholders(const std::filesystem::path& dir);

struct PasteboardContextOptions {
  FilePromisePasteboard* pasteboard = nullptr;
  DirectoryWatchFactory watch;
  std::optional<std::filesystem::path> home;
  std::filesystem::path temp_dir = "/tmp";
  ClipFileChannels* channels = nullptr;
  const kmr_common::config::Clock* clock = nullptr;
  bool run_ticker = true;  // tests tick by hand
  std::function<void()> on_paste_done;  // a paste ended (done, failed or cancelled), on the paste's thread
};

struct PasteProgress {
  double fraction = 0;
  bool cancelled = false;
  bool failed = false;
};

class PasteboardContext {
 public:
  static kmr_common::Result<std::unique_ptr<PasteboardContext>> create(PasteboardContextOptions options);
  ~PasteboardContext();
  PasteboardContext(const PasteboardContext&) = delete;
  PasteboardContext& operator=(const PasteboardContext&) = delete;

  kmr_common::Status handle_clip_file(int32_t conn_id, const kmr::Cliprdr& msg);
  // Deletes the placeholder handed out last.
  bool empty_clipboard(int32_t conn_id);
  std::optional<PasteProgress> paste_progress() const;
  std::optional<std::string> paste_error() const;
  void cancel_paste();
  // The 300 ms tick: the observer's idle limit, the placeholder's lifetime.
  void tick();

 private:
  explicit PasteboardContext(PasteboardContextOptions options);
  kmr_common::Status on_format_list(int32_t conn_id, const kmr::CliprdrServerFormatList& list);
  kmr_common::Status on_format_data(int32_t conn_id, const kmr::CliprdrServerFormatDataResponse& resp);
  kmr_common::Result<std::string> provide_file_url(int32_t format_id, int32_t conn_id);
  void on_file_pasted(const PastedFileInfo& info);
  bool task_active_locked() const;
  void drop_placeholder_locked();
  void run_ticker();

  PasteboardContextOptions options_;
  std::unique_ptr<PasteObserver> observer_;

  std::mutex handle_mu_;
  mutable std::mutex task_mu_;
  std::shared_ptr<PasteTask> task_;
  std::unique_ptr<PasteResponseLoop> loop_;

  std::mutex last_mu_;
  std::optional<PastedFileInfo> last_pasted_;

  std::mutex placeholder_mu_;
  std::string placeholder_;
  std::chrono::steady_clock::time_point placeholder_since_{};

  std::mutex ticker_mu_;
  std::condition_variable ticker_cv_;
  bool exit_ = false;
  std::thread ticker_;
};

}  // namespace clipboard
