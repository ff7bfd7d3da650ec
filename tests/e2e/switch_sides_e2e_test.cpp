// Switching sides against a real server: a fresh uuid starts this executable
// as the controlling side towards the peer (its link reaches the main
// window's listener, played here by the test); the same uuid again starts
// nothing; both requests end their connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iterator>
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

// The switch-sides processes `server` started that still run (an ended one
// that is not yet reaped has no command line left).
size_t switching_children(pid_t server) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(server) + "/task", ec)) {
    std::ifstream kids(task.path() / "children");
    for (pid_t kid = 0; kids >> kid;) {
      std::ifstream f("/proc/" + std::to_string(kid) + "/cmdline");
      const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (cmdline.find("--switch_uuid") != std::string::npos) ++n;
    }
  }
  return n;
}

TEST_F(ServerProcessTest, SwitchSidesStartsTheControllingSideOncePerUuid) {
  const pid_t server = start_server();
  set_password("e2e-Pass-1");
  const std::string id = device_id();
  LinkListener listener(ipc_path("_url"));
  const ipc::Uuid uuid = ipc::new_uuid_v4();
  const ipc::Uuid fresh = ipc::new_uuid_v4();
  // The uuid, the same one again, then a fresh one: the last one's link, in
  // the listener's order, comes after any the repeat started.
  const ipc::Uuid* rounds[] = {&uuid, &uuid, &fresh};
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const ipc::Uuid& sent = *rounds[round - 1];
    TestPeer peer;
    ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
    auto r = peer.login(id, "e2e-Pass-1");
    ASSERT_TRUE(r.ok()) << r.error() << logs();
    kmr::Misc misc;
    misc.mut_switch_sides_request().uuid = kmr_common::Bytes(std::span<const uint8_t>(sent));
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
    // Whatever this round started has handed its link over and ended; the
    // connection is closed only after the start.
    ASSERT_TRUE(eventually([&] { return switching_children(server) == 0; }, 20s)) << logs();
  }
  const std::string link = "veltrano://connect/987654321?switch_uuid=";
  ASSERT_TRUE(eventually([&] { return listener.links().size() >= 2; }, 20s)) << logs();
  EXPECT_EQ(listener.links(), (std::vector<std::string>{link + ipc::uuid_text(uuid), link + ipc::uuid_text(fresh)}));
}

}  // namespace
}  // namespace marivolte::e2e
