// The direct server follows its options within one pass (1 s on the
// injected timers) and hands connections on unkeyed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <map>
#include <mutex>
#include <vector>

#include "rendezvous_mediator/direct_server.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class CountingAcceptor final : public StreamAcceptor {
 public:
  asio::awaitable<kmr_common::Status> create_tcp_connection(kmr_common::Stream, kmr_common::SocketAddr, bool secure,
                                                            PeerGrants) override {
    secures.push_back(secure);
    co_return kmr_common::ok_status();
  }
  std::vector<bool> secures;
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

  // A connection is handed on without a key.
  tcp::socket c(io);
  c.connect(tcp::endpoint(asio::ip::address_v4::loopback(), first));
  for (int i = 0; i < 50 && acceptor.secures.empty(); ++i) io.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(acceptor.secures, (std::vector<bool>{false}));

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

}  // namespace
}  // namespace marivolte::rendezvous_mediator
