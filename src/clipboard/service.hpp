// The controlled side's clipboard services, "clipboard" and "file-clipboard":
// while a service has subscribers it follows the local clipboard through the
// listener (subscribed under the service's name) and publishes each change.
// "clipboard" sends the content message to its subscribed connections;
// "file-clipboard" serves copied files as the current file list and sends
// the file format list through every file clipboard channel. Content that a
// connection wrote for its peer carries the owner marker and is never
// published back, nor is a remote paste's placeholder.
//
// Lifecycle: create() starts the service thread; a run of the body starts
// with the first subscriber and ends when the last one leaves; join() stops
// the thread. Every slot may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clipboard/channels.hpp"
#include "clipboard/content.hpp"
#include "clipboard/listener.hpp"
#include "clipboard/local_file.hpp"
#include "kmr_common/config/clock.hpp"
#include "server/service.hpp"

namespace marivolte::clipboard {

inline constexpr std::string_view kClipboardService = "clipboard";
inline constexpr std::string_view kFileClipboardService = "file-clipboard";
inline constexpr std::chrono::milliseconds kServicePass{30};
inline constexpr std::chrono::milliseconds kEventWait{333};

// The wait after a failed run of a service body: 30 ms after a run that
// lasted over a second, else twice the wait before (from 30 ms), at most 1 s.
class RunBackoff {
 public:
  std::chrono::milliseconds after_failure(std::chrono::nanoseconds run_length);

 private:
  std::chrono::milliseconds last_{30};
};

class ClipboardService final : public server::Service {
 public:
  struct Deps {
    ClipboardAccess* access = nullptr;
    ClipboardListener* listener = nullptr;
    ::clipboard::LocalFileServer* files = nullptr;
    ::clipboard::ClipFileChannels* channels = nullptr;
    const kmr_common::config::Clock* clock = nullptr;
  };
  static std::unique_ptr<ClipboardService> create(std::string name, Deps deps);
  ~ClipboardService() override;

  std::string name() const override { return name_; }
  void on_subscribe(server::connection::ConnInner conn) override;
  void on_unsubscribe(int32_t conn_id) override;
  bool is_subed(int32_t conn_id) const override;
  void join() override;
  std::optional<std::string> get_option(std::string_view key) const override;
  std::optional<std::string> set_option(std::string_view key, std::string_view value) override;
  bool ok() const override;

 private:
  ClipboardService(std::string name, Deps deps);
  void run_thread();
  kmr_common::Status run_body();
  void on_change();
  bool active_with_subscribers() const;

  const std::string name_;
  Deps deps_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool active_ = true;
  std::map<int32_t, server::connection::ConnInner> subscribers_;
  std::map<std::string, std::string> options_;
  std::deque<ListenerEvent> events_;  // from the listener thread; one per change seen
  std::thread thread_;
};

}  // namespace marivolte::clipboard
