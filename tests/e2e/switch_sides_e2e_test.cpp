// Switching sides against a real server: a fresh uuid starts this executable
// as the controlling side towards the peer (its link reaches the main
// window's listener, played here by the test); the same uuid again starts
// nothing; both requests end their connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "ipc/connection.hpp"
#include "ipc/handler.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace marivolte::e2e {
namespace {

// The main window's "_url" listener: records every link handed over.
class LinkListener {
 public:
  explicit LinkListener(const std::string& path) : acc_(io_) {
    ::unlink(path.c_str());
    acc_.open();
    acc_.bind(asio::local::stream_protocol::endpoint(path));
    acc_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LinkListener() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
      io_.stop();
    });
    thread_.join();
  }
  std::vector<std::string> links() {
    std::lock_guard lock(mu_);
    return links_;
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto c = ipc::IpcConnection::from_socket(std::move(s), "_url");
      auto d = co_await c.next_timeout(5000);
      if (d.ok() && *d) {
        if (auto* link = std::get_if<ipc::data::UrlLink>(&**d)) {
          std::lock_guard lock(mu_);
          links_.push_back(link->value);
        }
      }
    }
  }
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acc_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> links_;
};

TEST_F(ServerProcessTest, SwitchSidesStartsTheControllingSideOncePerUuid) {
  start_server();
  set_password("e2e-Pass-1");
  const std::string id = device_id();
  LinkListener listener(ipc_path("_url"));
  const ipc::Uuid uuid = ipc::new_uuid_v4();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    TestPeer peer;
    ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
    auto r = peer.login(id, "e2e-Pass-1");
    ASSERT_TRUE(r.ok()) << r.error() << logs();
    kmr::Misc misc;
    misc.mut_switch_sides_request().uuid = kmr_common::Bytes(std::span<const uint8_t>(uuid));
    kmr::Message m;
    m.set_misc(std::move(misc));
    ASSERT_TRUE(peer.send(m).ok());
    // The connection ends: the stream closes.
    EXPECT_FALSE(peer.read_until([](const kmr::Message&) { return false; }, 10000).has_value());
    ASSERT_TRUE(eventually([&] {
      const std::string all = logs();
      size_t n = 0;
      for (size_t at = all.find("Connection closed: switch sides"); at != std::string::npos;
           at = all.find("Connection closed: switch sides", at + 1)) {
        ++n;
      }
      return n >= static_cast<size_t>(round);
    })) << logs();
    if (round == 1) {
      ASSERT_TRUE(eventually([&] { return listener.links().size() == 1; }, 20s)) << logs();
    }
  }
  EXPECT_FALSE(eventually([&] { return listener.links().size() > 1; }, 2s));
  ASSERT_EQ(listener.links().size(), 1u);
  EXPECT_EQ(listener.links()[0], "veltrano://connect/987654321?switch_uuid=" + ipc::uuid_text(uuid));
}

}  // namespace
}  // namespace marivolte::e2e
