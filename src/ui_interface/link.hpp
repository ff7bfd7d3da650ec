// The main-window link: one task that keeps a UI process (the main window,
// and the connection-manager process) up to date with the background server.
// It holds a connection to the server's main socket, asks every second for
// the online status, the options, the own ID, the temporary password, the
// video connection count and the remote-modify permission, and stores the
// answers in records that the bridge reads at once. It forwards the requests
// the UI queues (the mouse-time query). While the server cannot be reached it
// shows status_num -1 and tries again every second. In a process started
// with "--cm", losing the server connection ends the process through
// terminate_app.
//
// Lifecycle: the process's link starts on the first use of its queue
// (main_check_connect_status, main_check_mouse_time, or "--cm" at entry) on an
// owned thread with its own single-threaded runtime, and runs until the
// owned threads' stop signal at exit. Tests run start_ipc_client_for_main on
// a runtime of their own with their own records, cache, queue and timers.
// Threading: the records and the queue are used from any thread; each lock
// is held alone and only for one update or copy; the loop runs on its runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/data.hpp"
#include "kmr_common/transport/timers.hpp"
#include "ui_interface/options.hpp"

namespace marivolte::ui_interface {

struct LinkStatus {
  int32_t status_num = 0;  // -1 unreachable, 0 not registered, 1 registered
  int64_t mouse_time = 0;
  uint64_t video_conn_count = 0;
  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

// What the link learned from the server.
class LinkRecords {
 public:
  LinkStatus status() const;
  void set_status(LinkStatus s);
  void set_mouse_time(int64_t t);
  std::string temporary_password() const;
  void set_temporary_password(std::string p);
  std::optional<bool> remote_modify() const;
  void set_remote_modify(std::optional<bool> v);
  // The server said it has no display to capture or control.
  bool nothing_to_capture() const { return nothing_to_capture_.load(); }
  void set_nothing_to_capture(bool v) { nothing_to_capture_ = v; }

 private:
  mutable std::mutex status_mu_, password_mu_, modify_mu_;
  LinkStatus status_;
  std::string temporary_password_;
  std::optional<bool> remote_modify_;
  std::atomic<bool> nothing_to_capture_{false};
};

// The unbounded queue of Data into the link; pushed from any thread, drained
// on the link's runtime.
class LinkQueue {
 public:
  void push(ipc::Data d);
  // Completes with the next queued value in `out`; when cancelled first it
  // takes nothing out. Only the link's task awaits it.
  boost::asio::awaitable<void> next_into(std::optional<ipc::Data>& out);

 private:
  std::mutex mu_;
  std::deque<ipc::Data> items_;
  std::shared_ptr<boost::asio::steady_timer> waiter_;  // the pending wait's wake-up
};

struct LinkDeps {
  OptionCache* cache = nullptr;
  LinkRecords* records = nullptr;
  LinkQueue* queue = nullptr;
  kmr_common::Timers* timers = nullptr;  // the 1 s ticks and the pause between attempts
  bool started_as_cm = false;
  std::function<void()> terminate_app;  // called on a lost connection when started_as_cm
};

// The loop; returns only when its runtime stops.
boost::asio::awaitable<void> start_ipc_client_for_main(LinkDeps deps);

// The status JSON: {"status_num":..,"mouse_time":..,"video_conn_count":..}, and
// "nothing_to_capture":true while the server has no display.
std::string connect_status_json(const LinkStatus& s, bool nothing_to_capture = false);

// ---- the process's link and the bridge calls that read it
LinkRecords& link_records();
// What ends a connection-manager process (the connection manager's
// terminate_app); without one the process exits at once.
void set_link_terminate_app(std::function<void()> f);
// The first argument after the program name is exactly "--cm", or the entry
// said so (it may have been handed its arguments).
bool started_as_cm();
void set_started_as_cm();

void main_check_connect_status();
std::string main_get_connect_status();
void main_check_mouse_time();
double main_get_mouse_time();
std::string main_get_temporary_password();
void main_update_temporary_password();
bool main_set_permanent_password_with_result(const std::string& password);
std::string main_get_unlock_pin();
// One Data to the connection manager's socket; a missing one is no error.
void send_to_cm(const ipc::Data& d);

}  // namespace marivolte::ui_interface
