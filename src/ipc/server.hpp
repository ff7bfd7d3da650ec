// Listeners: ipc::new_listener prepares the socket folder and, under the
// socket's start lock (another start meanwhile fails at once), clears a stale
// socket (never a live one), binds, sets the socket's mode and writes the pid
// file; ipc::start runs the accept loop of the background server or the root
// daemon on a single-threaded runtime of its own, one task per admitted
// connection, each request handed to the main request handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "ipc/connection.hpp"
#include "ipc/ipc_fs.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::ipc {

using Listener = boost::asio::local::stream_protocol::acceptor;
// What a served connection does with one request.
using RequestHandler = std::function<boost::asio::awaitable<void>(Data, IpcConnection&)>;

boost::asio::awaitable<kmr_common::Result<Listener>> new_listener(std::string postfix);

// Whether a live listener serves the postfix's socket. Never fails.
boost::asio::awaitable<bool> probe_listener(std::string postfix);

namespace ipc_fs {
// Leaves a live listener alone; otherwise removes a stale socket from the
// pinned folder, and after a repair its pid file too.
boost::asio::awaitable<kmr_common::Status> clear_stale_socket(const PinnedDir& dir, std::string socket_path,
                                                              std::string postfix);
}

// Admission of an accepted connection on a listener of this postfix.
bool admit_connection(const IpcConnection& c, std::string_view postfix);

// Serves one admitted connection until it ends.
boost::asio::awaitable<void> serve_connection(IpcConnection c, std::string postfix, RequestHandler handler);

// What an accept loop does after a failed accept: false when the listener is
// done (closed or cancelled); else the error is logged as `error_prefix` +
// the error through the accept loops' 5-second gate and, out of descriptors,
// a pause of 10 ms doubling to 1 s passes first, so the loop never spins.
// reset() after an accept that worked. One per loop, on its executor.
class AcceptBackoff {
 public:
  boost::asio::awaitable<bool> after_error(boost::system::error_code ec, const Listener& listener,
                                           std::string_view error_prefix, kmr_common::Timers& timers);
  void reset() { backoff_ms_ = 0; }

 private:
  uint64_t backoff_ms_ = 0;
};

// What a listener does with one admitted connection, for its whole life.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(IpcConnection)>;

// Accepts until the listener is closed or its runtime stops, and spawns the
// handler for each admitted connection on the same executor. The caller keeps
// `listener` until this ends (a handler may close it to stop accepting). Out of
// descriptors it backs off on `timers`, 10 ms doubling to 1 s. Accept errors
// are logged as `error_prefix` + the error, through a 5-second gate.
boost::asio::awaitable<void> accept_connections(Listener& listener, std::string postfix, ConnectionHandler handler,
                                                std::string error_prefix, kmr_common::Timers& timers);

// Accepts forever on a listener (ends only when its runtime stops), serving
// each connection with serve_connection.
boost::asio::awaitable<void> accept_loop(Listener listener, std::string postfix, RequestHandler handler,
                                         kmr_common::Timers& timers = kmr_common::steady_timers());

// Blocking: new_listener, then serves until the process ends; returns only
// the listener's error. Uses handle_main_request.
kmr_common::Status start(const std::string& postfix);

}  // namespace marivolte::ipc
