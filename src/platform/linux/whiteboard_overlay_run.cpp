// The whiteboard overlay process from the core's side: the "_whiteboard"
// channel runs here on a thread of its own; the windows are the Qt backends
// module's, loaded only now.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <thread>

#include "ipc/server.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/qt_backends.hpp"
#include "platform/whiteboard_overlay.hpp"
#include "whiteboard/ipc_server.hpp"

namespace platform {

namespace {

namespace wb = marivolte::whiteboard;
const kmr_common::log::Logger logger{"vuzadozedid::whiteboard::server"};

boost::asio::awaitable<void> serve_channel(wb::PostToWindow post) {
  auto listener = co_await marivolte::ipc::new_listener("_whiteboard");
  if (!listener.ok()) {
    KMR_LOG_ERROR(logger, "Failed to start whiteboard ipc server: {}", listener.error());
    co_return;
  }
  co_await wb::serve(std::move(listener).value(), std::move(post));
}

}  // namespace

kmr_common::Status run_whiteboard_overlay() {
  const char* display = std::getenv("DISPLAY");
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if ((display == nullptr || *display == '\0') && (qpa == nullptr || *qpa == '\0')) {
    return kmr_common::make_error("no display to show the whiteboard on");
  }
  auto qt = qt_backends::load_qt_backends();
  if (!qt.ok()) {
    KMR_LOG_ERROR(logger, "Failed to create event loop: {}", qt.error());
    return kmr_common::make_error(qt.error());
  }
  boost::asio::io_context io;
  std::optional<std::thread> thread;
  qt_backends::WhiteboardChannel channel;
  channel.start = [&io, &thread](wb::PostToWindow post) {
    boost::asio::co_spawn(io, serve_channel(std::move(post)), boost::asio::detached);
    thread.emplace([&io] { io.run(); });
  };
  channel.stop = [&io, &thread] {
    io.stop();
    if (thread) thread->join();
    thread.reset();
  };
  auto status = (*qt)->run_whiteboard(channel);
  channel.stop();  // a loop that never started the channel still has nothing running
  return status;
}

}  // namespace platform
