// The controlled side's input service: the one serial injection queue, the
// shared injector (Vorix) under its lock, the raw-key poster of the map and
// translate modes, the keys the peers hold down and the rules that release
// them (a 6-minute watchdog, the last viewer leaving, the exit release, the
// crash release), the mouse and key jobs, the latest input cursor and the
// relative-mouse connections.
//
// Lifecycle: the server creates one InputService (start() runs the watchdog),
// connections' input threads call handle_mouse/handle_key/handle_pointer and
// queue reset_raw_key_poster; the IPC close request and SIGINT call
// fix_key_down_timeout_at_exit; destruction stops the watchdog and joins the
// queue after the jobs still queued.
//
// Threading: producers only queue (handle_key then paces its caller by 12 ms);
// every injection runs on the queue's one thread. Locks: the injector before
// the held keys; the poster lock is never taken while the injector lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "base/message.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/serial_executor.hpp"
#include "platform/input.hpp"
#include "vorix/inject/vorix.hpp"

namespace marivolte::server::input_service {

// A key the peer holds: a raw macOS key code (kind 4) posted through the
// raw-key poster, or an injector key: a ControlKey value up to 9998, else
// 9999 plus a character's code point.
struct HeldKey {
  struct Raw {
    uint16_t kind = 4;
    uint16_t code = 0;
    friend auto operator<=>(const Raw&, const Raw&) = default;
  };
  std::variant<Raw, uint64_t> key;
  static HeldKey raw(uint16_t code) { return {Raw{4, code}}; }
  static HeldKey injector(uint64_t n) { return {n}; }
  friend auto operator<=>(const HeldKey&, const HeldKey&) = default;
};
inline constexpr uint64_t kCharHeldBase = 9999;

struct LatestInputCursor {
  int64_t time_ms = 0;  // wall clock, milliseconds since the epoch; 0 at start
  int32_t conn = 0;
  int32_t x = 0;
  int32_t y = 0;
};

// The on-screen whiteboard: a mirrored pointer of a session key.
class Whiteboard {
 public:
  virtual ~Whiteboard() = default;
  struct Cursor {
    double x = 0, y = 0;
    uint32_t argb = 0;
    uint32_t btns = 0;  // 0 a move, 1 a left release
    std::string text;
  };
  virtual void handle_input(const std::string& key, const Cursor& cursor) = 0;
};

struct InputServiceDeps {
  std::unique_ptr<vorix::Injector> injector;
  // A fresh event source for the raw-key poster; null when none can be made.
  std::function<std::unique_ptr<vorix::Injector>()> make_poster;
  // Locks the local screen (blocking); none: lock_screen does nothing.
  std::function<kmr_common::Status()> lock_screen;
  Whiteboard* whiteboard = nullptr;
  const kmr_common::config::Clock* clock = nullptr;  // the process clock when null
  // The crash release; none: release_side_modifiers does nothing.
  std::unique_ptr<platform::CrashKeyRelease> crash_release;
};

class InputService {
 public:
  static constexpr auto kHeldKeyTimeout = std::chrono::minutes(6);
  static constexpr auto kWatchdogPeriod = std::chrono::seconds(10);
  static constexpr auto kKeyPacing = std::chrono::milliseconds(12);
  static constexpr int32_t kMaxRelative = 10000;
  // How long the exit release waits for its queued releases.
  static constexpr auto kExitWait = std::chrono::seconds(2);

  explicit InputService(InputServiceDeps deps);
  ~InputService();
  InputService(const InputService&) = delete;
  InputService& operator=(const InputService&) = delete;

  // Starts the held-key watchdog.
  void start();

  void handle_mouse(const kmr::MouseEvent& e, int32_t conn, std::string text, uint32_t argb, bool inject,
                    bool whiteboard);
  void handle_pointer(const kmr::PointerDeviceEvent& e, int32_t conn);
  // Queues the key job, then returns no sooner than 12 ms after queueing it.
  void handle_key(const kmr::KeyEvent& e);
  void reset_raw_key_poster();
  void set_relative_mouse_conn(int32_t conn, bool on);
  // Queues a screen lock off the injection queue; wait_for_locks returns once
  // every lock queued so far has run.
  void lock_screen();
  void wait_for_locks() { lock_queue_.drain(); }

  void record_held_key(const HeldKey& key, bool down);
  // Releases the keys held longer than kHeldKeyTimeout; with force every held
  // key and every mouse button a peer pressed.
  void fix_key_down_timeout(bool force);
  // Once: no more mouse or key injection; every held key released; waits (bounded) for the releases.
  void fix_key_down_timeout_at_exit();
  // The crash callback: releases the eight side modifiers without a lock or an allocation.
  void release_side_modifiers() noexcept;

  LatestInputCursor latest_input_cursor() const;
  bool exiting() const { return exiting_.load(); }
  // Waits until every job queued so far has run (tests, exit).
  void drain() { queue_.drain(); }

 private:
  void mouse_job(const kmr::MouseEvent& e, int32_t conn, const std::string& text, uint32_t argb, bool inject,
                 bool whiteboard);
  void inject_mouse(const kmr::MouseEvent& e, int32_t conn);
  void key_job(const kmr::KeyEvent& e);
  void legacy_key(const kmr::KeyEvent& e);
  void fix_modifiers(const std::vector<kmr::ControlKey>& modifiers, int64_t control_key);
  void sync_caps_lock(bool remote);
  void post_raw_key(bool down, uint16_t code);
  void release_held_key(const HeldKey& key);
  void record_held_button(int32_t button, bool down);
  void set_latest(int32_t conn, int32_t x, int32_t y);
  void watchdog();

  const kmr_common::config::Clock& clock_;
  std::function<kmr_common::Status()> lock_screen_;
  std::unique_ptr<platform::CrashKeyRelease> crash_release_;
  Whiteboard* whiteboard_;

  std::mutex injector_mu_;
  vorix::Vorix injector_;

  std::mutex poster_mu_;
  std::function<std::unique_ptr<vorix::Injector>()> make_poster_;
  std::unique_ptr<vorix::Injector> poster_;
  bool caps_lock_down_ = false;
  kmr_common::config::LogThrottle poster_missing_{std::chrono::seconds(5)};

  std::atomic<bool> keyboard_flags_mode_{true};
  std::atomic<bool> exiting_{false};

  std::mutex held_mu_;
  std::map<HeldKey, std::chrono::steady_clock::time_point> held_;
  std::set<int32_t> held_buttons_;  // the peers' mouse buttons down now (protocol button bits)

  mutable std::mutex relative_mu_;
  std::set<int32_t> relative_conns_;
  mutable std::mutex latest_mu_;
  LatestInputCursor latest_;

  std::mutex watchdog_mu_;
  std::condition_variable watchdog_cv_;
  bool stop_ = false;
  std::thread watchdog_;
  // Screen locks run the system command off the injection queue.
  kmr_common::config::SerialExecutor lock_queue_;

  // Last: its destructor runs the jobs still queued, which use everything above.
  kmr_common::config::SerialExecutor queue_;
};

}  // namespace marivolte::server::input_service
