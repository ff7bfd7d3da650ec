// The direct server follows its options within one pass (1 s on the
// injected timers) and hands connections on unkeyed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "rendezvous_mediator/direct_server.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class CountingAcceptor final : public StreamAcceptor {
 public:
  asio::awaitable<kmr_common::Status> create_tcp_connection(kmr_common::Stream, kmr_common::SocketAddr, bool secure,
                                                            PeerGrants grants) override {
    secures.push_back(secure);
    direct_ports.push_back(grants.direct_port);
    co_return kmr_common::ok_status();
  }
  std::vector<bool> secures;
  std::vector<bool> direct_ports;  // no rendezvous server vouched for our key
};

uint16_t free_tcp_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

TEST(DirectServerLoop, OpensClosesAndMovesWithItsOptions) {
  asio::io_context io;
  kmr_common::ManualTimers timers;
  CountingAcceptor acceptor;
  std::map<std::string, std::string, std::less<>> options{{"direct-server", "Y"},
                                                          {"direct-access-port", std::to_string(free_tcp_port())}};
  std::vector<uint16_t> listening;
  DirectServerEnv env;
  env.acceptor = &acceptor;
  env.timers = &timers;
  env.get_option = [&](std::string_view k) {
    auto it = options.find(k);
    return it == options.end() ? std::string() : it->second;
  };
  env.on_listening = [&](uint16_t p) { listening.push_back(p); };
  asio::co_spawn(io, direct_server(env), asio::detached);
  auto settle = [&] {
    for (int i = 0; i < 20; ++i) io.poll();
  };
  settle();
  const uint16_t first = static_cast<uint16_t>(std::stoi(options["direct-access-port"]));
  ASSERT_EQ(listening, (std::vector<uint16_t>{first}));

  // A connection is handed on with the key exchange on.
  tcp::socket c(io);
  c.connect(tcp::endpoint(asio::ip::address_v4::loopback(), first));
  for (int i = 0; i < 50 && acceptor.secures.empty(); ++i) io.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(acceptor.secures, (std::vector<bool>{true}));
  EXPECT_EQ(acceptor.direct_ports, (std::vector<bool>{true}));

  // A new port: closed and reopened within one accept wait.
  const uint16_t second = free_tcp_port();
  options["direct-access-port"] = std::to_string(second);
  timers.advance(std::chrono::milliseconds(1000));
  settle();
  timers.advance(std::chrono::milliseconds(100));
  settle();
  ASSERT_GE(listening.size(), 3u);
  EXPECT_EQ(listening[1], 0);
  EXPECT_EQ(listening[2], second);

  // Stopping the service closes it within one more pass.
  options["stop-service"] = "Y";
  timers.advance(std::chrono::milliseconds(1000));
  settle();
  timers.advance(std::chrono::milliseconds(100));
  settle();
  EXPECT_EQ(listening.back(), 0);
  io.stop();
}

TEST(DirectServerLoop, APortInUseIsTriedAgainUntilItFrees) {
  asio::io_context io;
  kmr_common::ManualTimers timers;
  auto blocker = std::make_unique<tcp::acceptor>(io);
  blocker->open(tcp::v6());
  blocker->set_option(asio::ip::v6_only(false));
  blocker->bind(tcp::endpoint(asio::ip::address_v6::any(), 0));
  blocker->listen();
  const uint16_t port = blocker->local_endpoint().port();
  std::vector<uint16_t> listening;
  DirectServerEnv env;
  env.timers = &timers;
  env.get_option = [&](std::string_view k) -> std::string {
    if (k == "direct-server") return "Y";
    if (k == "direct-access-port") return std::to_string(port);
    return "";
  };
  env.on_listening = [&](uint16_t p) { listening.push_back(p); };
  asio::co_spawn(io, direct_server(env), asio::detached);
  for (int i = 0; i < 20; ++i) io.poll();
  ASSERT_TRUE(listening.empty());
  blocker.reset();
  timers.advance(std::chrono::milliseconds(1000));
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_EQ(listening, (std::vector<uint16_t>{port}));
  io.stop();
}

// Connections opened and closed at full speed while the loop runs on a
// runtime of several threads, spawned there without a strand: every one is
// handed on and the loop survives (the ThreadSanitizer build shows no race).
TEST(DirectServerLoop, ConnectCloseChurnOnAMultiThreadedRuntimeIsServedWhole) {
  struct ThreadSafeCounter final : public StreamAcceptor {
    asio::awaitable<kmr_common::Status> create_tcp_connection(kmr_common::Stream, kmr_common::SocketAddr, bool,
                                                              PeerGrants) override {
      std::lock_guard lock(mu);
      ++served;
      cv.notify_all();
      co_return kmr_common::ok_status();
    }
    std::mutex mu;
    std::condition_variable cv;
    size_t served = 0;
    uint16_t listening = 0;
  } acceptor;
  constexpr size_t kConnections = 4000;
  constexpr size_t kClients = 4;
  asio::io_context io;
  const uint16_t port = free_tcp_port();
  DirectServerEnv env;
  env.acceptor = &acceptor;
  env.get_option = [port](std::string_view k) -> std::string {
    if (k == "direct-server") return "Y";
    if (k == "direct-access-port") return std::to_string(port);
    return "";
  };
  env.on_listening = [&acceptor](uint16_t p) {
    std::lock_guard lock(acceptor.mu);
    acceptor.listening = p;
    acceptor.cv.notify_all();
  };
  asio::co_spawn(io, direct_server(env), asio::detached);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { io.run(); });
  bool up = false;
  {
    std::unique_lock lock(acceptor.mu);
    up = acceptor.cv.wait_for(lock, std::chrono::seconds(30), [&] { return acceptor.listening == port; });
  }
  if (!up) {
    io.stop();
    for (auto& t : runners) t.join();
    FAIL() << "not listening";
  }
  // Several clients at once keep connections waiting in the backlog, so that
  // each accept completes the moment it starts, beside its time-out starting.
  // They stay a window below the listener's backlog: past it the kernel drops
  // a handshake's last step, and a reset then loses the connection before
  // any server could see it.
  constexpr size_t kWindow = 64;
  std::atomic<size_t> connected{0};
  std::atomic<size_t> refused{0};
  std::vector<std::thread> clients;
  for (size_t k = 0; k < kClients; ++k) {
    clients.emplace_back([&] {
      asio::io_context client_io;
      for (size_t i = 0; i < kConnections / kClients; ++i) {
        {
          std::unique_lock lock(acceptor.mu);
          acceptor.cv.wait_for(lock, std::chrono::seconds(30),
                               [&] { return connected.load() < acceptor.served + kWindow; });
        }
        tcp::socket c(client_io);
        boost::system::error_code ec;
        c.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (ec) ++refused;
        else ++connected;
        c.set_option(asio::socket_base::linger(true, 0), ec);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), 0u);
  bool all = false;
  {
    std::unique_lock lock(acceptor.mu);
    all = acceptor.cv.wait_for(lock, std::chrono::seconds(60), [&] { return acceptor.served == kConnections; });
  }
  io.stop();
  for (auto& t : runners) t.join();
  EXPECT_TRUE(all) << acceptor.served;
}

}  // namespace
}  // namespace marivolte::rendezvous_mediator
