// The overlay process's side of the "_whiteboard" channel: each accepted
// connection's Cursor and Clear events are posted to the overlay window; when
// the connection ends (closed, an undecodable frame, or Exit under any key)
// the window is posted ("", Exit), so it closes. Other Data is ignored.
//
// serve() runs on the overlay's IPC thread, on a single-threaded runtime of
// its own, until `stop` completes; one task per connection on that runtime.
// `post` is thread-safe and never blocks; it returns false once the window's
// loop has ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "ipc/connection.hpp"
#include "ipc/server.hpp"
#include "whiteboard/client_table.hpp"

namespace marivolte::whiteboard {

using PostToWindow = std::function<bool(Outgoing)>;

// `on_end` runs as the connection ends, before the window is told to close.
boost::asio::awaitable<void> handle_ipc_connection(ipc::IpcConnection c, PostToWindow post,
                                                   std::function<void()> on_end);

// Accepts on `listener` and serves each connection until the runtime stops or
// a connection ends (which closes the window and so the process).
boost::asio::awaitable<void> serve(ipc::Listener listener, PostToWindow post);

}  // namespace marivolte::whiteboard
