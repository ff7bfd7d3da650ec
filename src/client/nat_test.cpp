#include "client/nat_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
const kmr_common::log::Logger logger{"vuzadozedid::client"};
kmr_common::config::LogThrottle socket_errors{std::chrono::seconds(5)};

kmr_common::SocketAddr unmapped(kmr_common::SocketAddr a) {
  if (a.ip.is_v6() && a.ip.to_v6().is_v4_mapped()) {
    a.ip = asio::ip::make_address_v4(asio::ip::v4_mapped, a.ip.to_v6());
  }
  return a;
}

}  // namespace

uint64_t next_nat_test_interval(uint64_t ms) { return std::min<uint64_t>(ms * 3 / 2, kNatTestMaxIntervalMs); }

asio::awaitable<NatTestReport> run_udp_nat_test(std::shared_ptr<udp::socket> socket, kmr_common::SocketAddr server,
                                                std::function<void(uint16_t)> store_port,
                                                std::shared_ptr<StopSignal> stop, NatTestEnv env) {
  using namespace asio::experimental::awaitable_operators;
  const auto started = env.clock->steady_now();
  NatTestReport report;
  const kmr_common::SocketAddr expected = unmapped(server);
  const udp::endpoint to = server.udp();
  kmr::RendezvousMessage request;
  request.mut_test_nat_request();
  auto encoded = request.write_to_bytes();
  if (!encoded.ok()) {
    KMR_LOG_DEBUG(logger, "{}, {}:{}:{}", encoded.error(), logger.target(), __FILE__, __LINE__);
    co_return report;
  }
  const kmr_common::Bytes packet = std::move(encoded).value();
  auto send = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await socket->async_send_to(asio::buffer(packet.data(), packet.size()), to,
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) ++report.packets_sent;
    co_return ec;
  };
  for (int i = 0; i < 2; ++i) {
    if (auto ec = co_await send()) KMR_LOG_WARN(logger, "Failed to send initial UDP NAT test packet: {}", ec.message());
  }
  auto last_send = env.clock->steady_now();
  uint64_t interval = kNatTestFirstIntervalMs;
  std::array<uint8_t, kNatTestBufferSize> buf{};
  for (bool done = false; !done;) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->steady_now() - last_send);
    const uint64_t left = since.count() >= static_cast<int64_t>(interval) ? 0 : interval - since.count();
    udp::endpoint from;
    auto event = co_await (stop->wait() || env.timers->wait(left) ||
                           socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)));
    switch (event.index()) {
      case 0:
        KMR_LOG_DEBUG(logger, "UDP NAT test received stop signal after {} packets", report.packets_sent);
        done = true;
        break;
      case 1:
        if (auto ec = co_await send()) KMR_LOG_WARN(logger, "Failed to send UDP NAT test retry packet: {}", ec.message());
        interval = next_nat_test_interval(interval);
        last_send = env.clock->steady_now();
        break;
      default: {
        auto [ec, n] = std::get<2>(event);
        if (ec) {
          if (auto count = socket_errors.check(env.clock->steady_now())) {
            KMR_LOG_WARN(logger, "UDP NAT test socket error x{}, last: {}", *count, ec.message());
          }
          if (!socket->is_open()) {
            done = true;
            break;
          }
          co_await env.timers->wait(kNatTestErrorPauseMs);
          break;
        }
        if (unmapped(kmr_common::SocketAddr::from(from)) != expected) {
          KMR_LOG_DEBUG(logger, "UDP NAT test ignores a datagram from {}", kmr_common::SocketAddr::from(from).to_string());
          break;
        }
        auto msg = kmr::RendezvousMessage::parse_from_bytes(kmr_common::Bytes(std::vector<uint8_t>(buf.begin(), buf.begin() + n)));
        if (!msg.ok()) {
          KMR_LOG_WARN(logger, "Failed to parse UDP NAT test response: {}", msg.error());
          break;
        }
        if (msg->has_test_nat_response()) {
          const int32_t port = msg->test_nat_response().port;
          // A port outside 1..65535 is no answer at all.
          if (port <= 0 || port > 65535) {
            KMR_LOG_WARN(logger, "Failed to parse UDP NAT test response: port {} out of range", port);
            break;
          }
          report.port = static_cast<uint16_t>(port);
          if (store_port) store_port(report.port);
          done = true;
        }
        break;
      }
    }
  }
  report.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->steady_now() - started);
  KMR_LOG_DEBUG(logger, "UDP NAT test to {} finished: time={}ms, port={}, packets_sent={}, success={}",
                server.to_string(), report.elapsed.count(), report.port, report.packets_sent, report.port != 0);
  co_return report;
}

std::function<void()> start_udp_nat_test(std::shared_ptr<udp::socket> socket, kmr_common::SocketAddr server,
                                         std::function<void(uint16_t)> store_port, NatTestEnv env) {
  const auto ex = socket->get_executor();
  auto stop = StopSignal::make(ex);
  asio::co_spawn(ex,
                 [](std::shared_ptr<udp::socket> s, kmr_common::SocketAddr a, std::function<void(uint16_t)> p,
                    std::shared_ptr<StopSignal> st, NatTestEnv e) -> asio::awaitable<void> {
                   co_await run_udp_nat_test(std::move(s), a, std::move(p), std::move(st), e);
                 }(std::move(socket), server, std::move(store_port), stop, env),
                 asio::detached);
  auto owner = std::make_shared<StopOnDrop>(stop);
  return [owner] { owner->fire(); };
}

}  // namespace marivolte::client
