// The one clipboard listener of a process: a thread that notices every change
// of the local clipboard and tells its named subscribers ("clipboard",
// "file-clipboard", "client-clipboard").
//
// The thread runs while at least one subscriber exists: the first
// subscription starts it, the last unsubscription stops and joins it. It
// compares the pasteboard's change counter every 500 ms and never reads
// content. Subscriber callbacks run on the listener thread and must only
// queue work. Any thread may subscribe and unsubscribe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pasteboard.hpp"

namespace marivolte::clipboard {

enum class ListenerEvent { Changed, Stopped };

class ClipboardAccess;
class ClipboardListener;
// The process's clipboard as its users see it: reads and writes, and changes.
struct ClipboardHandles {
  ClipboardAccess* access = nullptr;
  ClipboardListener* listener = nullptr;
};

class ClipboardListener {
 public:
  using Sink = std::function<void(ListenerEvent)>;
  explicit ClipboardListener(platform::Pasteboard& pasteboard,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(500));
  ~ClipboardListener();
  ClipboardListener(const ClipboardListener&) = delete;
  ClipboardListener& operator=(const ClipboardListener&) = delete;

  // A second subscription under one name replaces the first.
  void start_clipboard_listener(const std::string& name, Sink sink);
  void stop_clipboard_listener(const std::string& name);
  bool running() const;
  // Waits until `name` is subscribed, for owners that must know a change made
  // next will reach it; false after `timeout`.
  bool wait_subscribed(const std::string& name, std::chrono::milliseconds timeout);
  // Grows by one for every change seen, before the subscribers hear of it.
  uint64_t clipboard_change_count() const { return changes_.load(); }

 private:
  void run(const std::shared_ptr<bool>& stop, uint64_t previous);
  void stop_thread(std::unique_lock<std::mutex>& lock);

  platform::Pasteboard& pasteboard_;
  const std::chrono::milliseconds poll_;
  std::atomic<uint64_t> changes_{0};

  mutable std::mutex mu_;  // before subs_mu_
  std::condition_variable cv_;
  std::shared_ptr<bool> stop_;  // one flag per thread, read under mu_
  std::thread thread_;

  std::mutex subs_mu_;
  std::condition_variable subs_cv_;
  bool listening_ = false;  // the thread runs and has read the counter
  std::map<std::string, Sink> subscribers_;
};

}  // namespace marivolte::clipboard
