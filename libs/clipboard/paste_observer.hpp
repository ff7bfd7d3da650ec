// Finding the folder where the user pasted remote files.
//
// A paste hands the reader an empty placeholder from the temporary folder;
// the reader copies it to its destination. While a paste is pending the
// observer watches the home folder (and every folder below it) and reports
// the first created regular file that bears the placeholder's name.
//
// Lifecycle: the pasteboard context creates it, sets the pending record and
// calls start() for every paste; tick() (every 300 ms from the context's
// thread) stops watching 30 s after the last start(). Any thread may call
// the methods; the callback runs on the watch's thread while the pending
// record's lock is held, so it must not call back into the observer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clipboard/system.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"

namespace clipboard {

inline constexpr std::chrono::seconds kWatchIdleLimit{30};

struct PastedFileInfo {
  std::string source_path;  // the placeholder handed out
  std::string target_path;  // where its copy appeared; empty until matched
  int32_t format_id = 0;    // the peer's id of "FileGroupDescriptorW"
  int32_t conn_id = 0;
  friend bool operator==(const PastedFileInfo&, const PastedFileInfo&) = default;
};

// HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir();
// The text after the last '/', else after the last '\', else the whole text.
std::string path_file_name(std::string_view path);

class PasteObserver {
 public:
  using Callback = std::function<void(const PastedFileInfo&)>;
  static kmr_common::Result<std::unique_ptr<PasteObserver>> create(std::optional<std::filesystem::path> home,
                                                                   DirectoryWatchFactory watch, Callback on_pasted,
                                                                   const kmr_common::config::Clock& clock);
  ~PasteObserver();
  PasteObserver(const PasteObserver&) = delete;
  PasteObserver& operator=(const PasteObserver&) = delete;

  void set_pending(PastedFileInfo info);
  void start();
  void stop();
  void tick();
  bool watching() const;

 private:
  PasteObserver(std::filesystem::path home, DirectoryWatchFactory watch, Callback on_pasted,
                const kmr_common::config::Clock& clock);
  void on_event(const DirEvent& e);

  const std::filesystem::path home_;
  const DirectoryWatchFactory factory_;
  const Callback on_pasted_;
  const kmr_common::config::Clock& clock_;

  mutable std::mutex watch_mu_;
  std::unique_ptr<DirectoryWatch> watch_;
  std::chrono::steady_clock::time_point last_start_{};

  std::mutex pending_mu_;
  std::optional<PastedFileInfo> pending_;
};

}  // namespace clipboard
