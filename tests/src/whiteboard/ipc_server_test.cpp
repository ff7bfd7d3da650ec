// The overlay's side of the "_whiteboard" channel over a real socket pair:
// what the window is posted for what a client sends, and that every ending
// connection closes the window with ("", Exit).
#include "whiteboard/ipc_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kmr_common/log/log.hpp"

namespace marivolte::whiteboard {
namespace {

namespace asio = boost::asio;
using CursorEvent = ipc::Newtype<"Cursor", ipc::Cursor>;
using Client = std::function<asio::awaitable<void>(ipc::IpcConnection&)>;

std::vector<std::string> posted_for(const Client& client) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  asio::io_context ctx;
  asio::local::stream_protocol::socket a(ctx), b(ctx);
  a.assign(asio::local::stream_protocol(), sv[0]);
  b.assign(asio::local::stream_protocol(), sv[1]);
  std::vector<std::string> posted;
  asio::co_spawn(ctx,
                 handle_ipc_connection(ipc::IpcConnection::from_socket(std::move(a), "_whiteboard"),
                                       [&posted](Outgoing o) {
                                         posted.push_back(o.key + " " + std::string(ipc::VariantNames<ipc::CustomEvent>::kNames[o.event.index()]));
                                         return true;
                                       },
                                       nullptr),
                 asio::detached);
  // Named: a coroutine lambda's captures live in the lambda, which must outlive the run.
  auto send_then_drop = [&]() -> asio::awaitable<void> {
    auto c = ipc::IpcConnection::from_socket(std::move(b), "_whiteboard");
    co_await client(c);
  };  // the connection drops at its end
  asio::co_spawn(ctx, send_then_drop(), asio::detached);
  ctx.run();
  return posted;
}

ipc::Data cursor(std::string key) {
  return ipc::data::Whiteboard{std::move(key), CursorEvent{ipc::Cursor{ipc::FiniteFloat::make(1).value(),
                                                                      ipc::FiniteFloat::make(2).value(), 0xFF3366CCu,
                                                                      0, "peer"}}};
}

TEST(WhiteboardIpcServer, EachConnectionsEventsReachTheWindowAndItsEndClosesIt) {
  EXPECT_EQ(posted_for([](ipc::IpcConnection& c) -> asio::awaitable<void> {
              const ipc::Data one = cursor("7-cursor");
              (void)co_await c.send(one);
            }),
            (std::vector<std::string>{"7-cursor Cursor", " Exit"}));
  EXPECT_EQ(posted_for([](ipc::IpcConnection& c) -> asio::awaitable<void> {
              // Built before each co_await: GCC 12 destroys a temporary there twice.
              const std::vector<ipc::Data> sent{ipc::data::Whiteboard{"7-cursor", ipc::Unit<"Clear">{}},
                                                ipc::Data{ipc::data::Close{}},  // another variant: ignored
                                                cursor("8-cursor"),
                                                ipc::data::Whiteboard{"7-cursor", ipc::Unit<"Exit">{}},
                                                cursor("9-cursor")};  // after Exit: never read
              for (const auto& d : sent) (void)co_await c.send(d);
            }),
            (std::vector<std::string>{"7-cursor Clear", "8-cursor Cursor", " Exit"}))
      << "Exit reaches the window once, with the key \"\"";
}

TEST(WhiteboardIpcServer, AFrameThatIsNotJsonEndsTheConnection) {
  kmr_common::log::ScopedCapture logs;
  EXPECT_EQ(posted_for([](ipc::IpcConnection& c) -> asio::awaitable<void> {
              auto junk = kmr_common::Bytes::from_string("not json");
              const ipc::Data after = cursor("7-cursor");
              (void)co_await c.send_raw(std::move(junk));
              (void)co_await c.send(after);
            }),
            std::vector<std::string>{" Exit"});
  EXPECT_EQ(logs.count("whiteboard ipc connection closed"), 1u);
}

// An ended connection closes the window and so the process: from then on the
// overlay takes no connection, and a client starting afresh finds nobody
// listening (it starts a new overlay) instead of one that is going away.
TEST(WhiteboardIpcServer, NoConnectionIsTakenOnceOneEnded) {
  char dir_template[] = "/tmp/wb-serve-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const std::string path = (dir / "wb.sock").string();
  asio::io_context ctx;
  ipc::Listener listener(ctx, asio::local::stream_protocol::endpoint(path));
  std::vector<std::string> posted;
  asio::co_spawn(ctx,
                 serve(std::move(listener),
                       [&posted](Outgoing o) {
                         posted.push_back(o.key);
                         return true;
                       }),
                 asio::detached);
  boost::system::error_code ec;
  {
    asio::local::stream_protocol::socket first(ctx);
    first.connect(asio::local::stream_protocol::endpoint(path), ec);
    ASSERT_FALSE(ec) << ec.message();
  }  // the first client leaves
  for (int i = 0; i < 10000 && posted.empty(); ++i) ctx.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(posted, std::vector<std::string>{""}) << "the window is told to close";
  ctx.poll();
  asio::local::stream_protocol::socket second(ctx);
  second.connect(asio::local::stream_protocol::endpoint(path), ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marivolte::whiteboard
