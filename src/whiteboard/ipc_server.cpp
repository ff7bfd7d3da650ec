#include "whiteboard/ipc_server.hpp"

#include <utility>

#include "kmr_common/log/log.hpp"

namespace marivolte::whiteboard {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::whiteboard::server"};

void post_or_log(const PostToWindow& post, Outgoing o) {
  if (!post(std::move(o))) KMR_LOG_DEBUG(logger, "the whiteboard window is gone; event dropped");
}

}  // namespace

boost::asio::awaitable<void> handle_ipc_connection(ipc::IpcConnection c, PostToWindow post) {
  for (;;) {
    auto next = co_await c.next();
    if (!next.ok()) {
      KMR_LOG_INFO(logger, "whiteboard ipc connection closed: {}", next.error());
      break;
    }
    if (!*next) {
      KMR_LOG_INFO(logger, "whiteboard ipc connection closed");
      break;
    }
    const auto* wb = std::get_if<ipc::data::Whiteboard>(&**next);
    if (wb == nullptr) continue;
    if (std::holds_alternative<ipc::Unit<"Exit">>(wb->event)) {
      KMR_LOG_INFO(logger, "whiteboard ipc connection closed");
      break;
    }
    post_or_log(post, Outgoing{wb->source, wb->event});
  }
  // Every ending connection closes the window, with the key "".
  post_or_log(post, Outgoing{"", ipc::Unit<"Exit">{}});
}

boost::asio::awaitable<void> serve(ipc::Listener listener, PostToWindow post) {
  // Not a coroutine itself: each task owns its copy of `post`, whatever the handler's life.
  ipc::ConnectionHandler each = [post](ipc::IpcConnection c) {
    KMR_LOG_DEBUG(logger, "Got new connection");
    return handle_ipc_connection(std::move(c), post);
  };
  std::string postfix = "_whiteboard";
  std::string prefix = "Couldn't get whiteboard client: ";
  co_await ipc::accept_connections(std::move(listener), std::move(postfix), std::move(each), std::move(prefix),
                                   kmr_common::steady_timers());
}

}  // namespace marivolte::whiteboard
