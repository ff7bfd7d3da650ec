// The workers beside a connection task: the input thread that injects one
// connection's mouse, key and pointer events in order, and the process-wide
// keep-awake thread that holds a wake lock while authorised sessions need
// the machine awake.
//
// Lifecycle: each thread has an owner object that starts it and, when the
// owner goes away, closes its channel and joins it. The connection owns its
// InputThread; the process owns the KeepAwakeThread.
//
// Threading: the channels take items from any thread; the injector and the
// wake lock are called on the worker thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "platform/wake_lock.hpp"

namespace marivolte::server::connection {

// A blocking multi-producer channel; closing it ends the consumer's loop.
template <class T>
class BlockingChannel {
 public:
  // False once closed.
  bool send(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // An item; nothing when the time passed (`closed` false) or the channel is
  // closed and drained (`closed` true).
  std::optional<T> receive_for(std::chrono::milliseconds d, bool& closed) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return closed_ || !items_.empty(); });
    closed = false;
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      return v;
    }
    closed = closed_;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// ---- Input ----

// The process-wide input times, milliseconds since the epoch: the last click
// (mask 10) and the last other input of any peer. The manager link answers
// ClickTime from the first, the main IPC handler ClickTime and MouseMoveTime
// from both. Last writer wins; any thread.
class InputTimes {
 public:
  static InputTimes& global();
  void set_click(int64_t ms) { click_.store(ms, std::memory_order_release); }
  void set_input(int64_t ms) { input_.store(ms, std::memory_order_release); }
  int64_t click() const { return click_.load(std::memory_order_acquire); }
  int64_t input() const { return input_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> click_{0}, input_{0};
};

// ConnInputEvent::Mouse. `inject` false: only the peer's cursor is drawn.
struct MouseInput {
  kmr::MouseEvent event;
  int32_t conn_id = 0;
  std::string peer_name;
  uint32_t cursor_colour = 0;  // ARGB
  bool inject = true;
  bool show_cursor = false;
};
struct KeyInput {
  kmr::KeyEvent event;
  bool press = false;
};
struct PointerInput {
  kmr::PointerDeviceEvent event;
  int32_t conn_id = 0;
};
using InputItem = std::variant<MouseInput, KeyInput, PointerInput>;

// The injection layer as the input thread sees it.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // The user-data value of posted events, so our own event tap can tell them apart.
  virtual void set_event_marker(int64_t marker) = 0;
  virtual void recreate_event_source() = 0;
  // Injects when `inject` is set; draws the peer's cursor when `show_cursor` is.
  virtual void mouse(const MouseInput& m) = 0;
  virtual void key(const kmr::KeyEvent& e) = 0;
  virtual void pointer(const PointerInput& p) = 0;
};

inline constexpr int64_t kInjectedEventMarker = 100;

// Milliseconds since the epoch of the last injected key, for Data::ClickTime.
int64_t last_key_input_ms();

class InputThread {
 public:
  static constexpr std::chrono::milliseconds kIdleWait{500};
  InputThread(std::shared_ptr<InputInjector> injector,
              const kmr_common::config::Clock& clock = kmr_common::config::process_clock());
  ~InputThread();
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  bool send(InputItem item) { return channel_->send(std::move(item)); }
  // Closes the channel and waits for the thread to finish what was queued.
  void stop();

 private:
  std::shared_ptr<BlockingChannel<InputItem>> channel_;
  std::thread thread_;
};

// ---- Keep awake ----

// The platform's wake lock.
using WakeLock = platform::SystemWakeLock;

class KeepAwakeThread {
 public:
  // `option` reads "keep-awake-during-incoming-sessions" as a truth value.
  KeepAwakeThread(std::unique_ptr<WakeLock> lock, std::function<bool()> option);
  ~KeepAwakeThread();
  KeepAwakeThread(const KeepAwakeThread&) = delete;
  KeepAwakeThread& operator=(const KeepAwakeThread&) = delete;

  // (authorised connections, remote-desktop connections).
  void send(size_t connections, size_t displays);
  // The option value the thread last applied; nothing before the first pair.
  std::optional<bool> applied_option() const;
  // Waits until every pair sent so far was handled (tests, shutdown).
  void flush();

 private:
  void run();
  std::unique_ptr<WakeLock> lock_;
  std::function<bool()> option_;
  std::shared_ptr<BlockingChannel<std::pair<size_t, size_t>>> channel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> applied_;
  uint64_t sent_ = 0, handled_ = 0;
  std::thread thread_;
};

}  // namespace marivolte::server::connection
