// The link between one connection and the connection-manager window, a
// process of its own listening on the "_cm" IPC socket.
//
// The connection creates the link at its start and starts it once a login
// request passed its first checks. The link waits while the login window
// holds the console, connects (starting the manager when nobody listens),
// then relays Data both ways: the connection's queue to the manager, and the
// manager's messages into the connection's queue. It answers the manager's
// ClickTime question itself. A manager that goes away while the connection
// goes on is replaced (reached or started again, and told the connection's
// last login). It ends with a reason text, logged at warn; the
// connection learns of the end from the end mark on its queue from the manager.
//
// Lifecycle: run_cm_link() is one task owned by the connection, which cancels
// and awaits it at teardown. The end mark on the queue to the manager ends it
// with "expected" once everything before it was sent; the cancellation ends
// the waits before the relay. Every manager process started goes on the server's child list.
//
// Threading: the task runs on the connection's executor; the queues take
// items from any thread; ChildProcesses is locked.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/connection.hpp"
#include "server/child_reaper.hpp"
#include "ipc/data.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/timers.hpp"
#include "server/connection/workers.hpp"

namespace marivolte::server::connection {

// Data both ways between a connection and its link. Nothing marks the end, so
// that what was queued before it is still taken (closing a channel drops
// what it holds).
using DataQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ipc::Data>)>;
// Unbounded in practice; the consumer is one task that drains it.
std::shared_ptr<DataQueue> make_data_queue(const boost::asio::any_io_executor& ex);

// Children started for connections (managers, switched-sides sessions): the
// server's one child list, which its reaper thread collects.
using ChildProcesses = server::ChildList;

inline constexpr uint64_t kCmConnectTimeoutMs = 1000;
inline constexpr int kCmRootStartAttempts = 10;
inline constexpr int kCmConnectAttempts = 20;
inline constexpr uint64_t kCmConnectPauseMs = 300;
inline constexpr uint64_t kCmConsoleWaitMs = 1000;
// Managers that went away while the connection went on, each replaced by
// another link; after these the session goes on without one.
inline constexpr int kCmRelinks = 3;
inline constexpr std::string_view kCmConnectFailed = "Failed to connect to connection manager";
inline constexpr std::string_view kCmLinkExpected = "expected";
inline constexpr std::string_view kCmWaitingForConsole = "No user is logged in to run the connection manager";

// Whether a manager can serve the connection's requests: why not while the
// link waits for a console user or after it ended; nothing while it connects
// or relays (requests queue for it then). linked(): the link reached a
// manager once, so what was queued went to it. Written by the link, read by
// the connection; locked.
class CmLinkStatus {
 public:
  void set(std::optional<std::string> why) {
    std::lock_guard lock(mu_);
    why_ = std::move(why);
  }
  void set_linked() {
    std::lock_guard lock(mu_);
    linked_ = true;
  }
  std::optional<std::string> unavailable() const {
    std::lock_guard lock(mu_);
    return why_;
  }
  bool linked() const {
    std::lock_guard lock(mu_);
    return linked_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> why_;
  bool linked_ = false;
};

struct CmLinkEnv {
  // Connects to the "_cm" socket within 1000 ms.
  std::function<boost::asio::awaitable<kmr_common::Result<ipc::IpcConnection>>()> connect;
  // Starts the manager (this executable with "--cm", as the console user when
  // we are root); the child to keep, when there is one.
  std::function<kmr_common::Result<std::optional<pid_t>>()> start;
  std::function<bool()> running_as_root;
  // The login window holds the console: nobody to show the manager to yet.
  std::function<bool()> console_is_root;
  ChildProcesses* children = nullptr;
  // Told whether a manager can serve requests; none when null.
  std::shared_ptr<CmLinkStatus> status;
  // The click time that answers the manager's ClickTime; the process's own when null.
  const InputTimes* times = nullptr;
};
// ipc::connect(1000, "_cm"), run_me({"--cm"}) (platform::run_as_console_user under root),
// the platform's console owner, the process-wide child list.
CmLinkEnv process_cm_link_env();

// Runs until the link ends and returns why.
boost::asio::awaitable<std::string> run_cm_link(CmLinkEnv env, std::shared_ptr<DataQueue> to_cm,
                                                std::shared_ptr<DataQueue> from_cm, kmr_common::Timers& timers);

}  // namespace marivolte::server::connection
