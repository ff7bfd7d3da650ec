#include "whiteboard/ipc_server.hpp"

#include <memory>
#include <utility>

#include "kmr_common/log/log.hpp"

namespace marivolte::whiteboard {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::whiteboard::server"};

void post_or_log(const PostToWindow& post, Outgoing o) {
  if (!post(std::move(o))) KMR_LOG_DEBUG(logger, "the whiteboard window is gone; event dropped");
}

}  // namespace

boost::asio::awaitable<void> handle_ipc_connection(ipc::IpcConnection c, PostToWindow post,
                                                   std::function<void()> on_end) {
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
  // Every ending connection closes the window, with the key "", and so ends
  // this process: no connection is taken from then on, so a client starting
  // afresh starts a new overlay instead of talking to this one as it goes.
  if (on_end) on_end();
  post_or_log(post, Outgoing{"", ipc::Unit<"Exit">{}});
}

boost::asio::awaitable<void> serve(ipc::Listener listener, PostToWindow post) {
  auto open = std::make_shared<ipc::Listener>(std::move(listener));
  std::weak_ptr<ipc::Listener> weak = open;
  std::function<void()> stop_accepting = [weak] {
    if (auto l = weak.lock()) {
      boost::system::error_code ec;
      l->close(ec);
    }
  };
  // Not a coroutine itself: each task owns its copy of `post`, whatever the handler's life.
  ipc::ConnectionHandler each = [post, stop_accepting](ipc::IpcConnection c) {
    KMR_LOG_DEBUG(logger, "Got new connection");
    return handle_ipc_connection(std::move(c), post, stop_accepting);
  };
  std::string postfix = "_whiteboard";
  std::string prefix = "Couldn't get whiteboard client: ";
  co_await ipc::accept_connections(*open, std::move(postfix), std::move(each), std::move(prefix),
                                   kmr_common::steady_timers());
}

}  // namespace marivolte::whiteboard
