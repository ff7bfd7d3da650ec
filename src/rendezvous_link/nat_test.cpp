#include "rendezvous_link/nat_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "ipc/client.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/proxy.hpp"
#include "kmr_common/transport/stream.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "rendezvous_link/secure_link.hpp"
#include "common/server_addr.hpp"
#include "common/thread_entries.hpp"

namespace marivolte::rendezvous_link {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

namespace asio = boost::asio;
using kmr_common::Result;
namespace config = kmr_common::config;

namespace {

std::atomic<bool> g_nat_running{false};

// Runs one awaitable to completion on a private io_context.
asio::awaitable<void> store_into(asio::awaitable<Result<bool>> aw, std::optional<Result<bool>>* out) {
  out->emplace(co_await std::move(aw));
}

// The attempt's runtime stops with the owned threads' stop signal.
Result<bool> block_on(asio::awaitable<Result<bool>> aw, const std::stop_token& stop) {
  asio::io_context io;
  std::optional<Result<bool>> out;
  asio::co_spawn(io, store_into(std::move(aw), &out), asio::detached);
  std::stop_callback on_stop(stop, [&io] { io.stop(); });
  io.run();
  if (!out) return kmr_common::make_error("test nat did not finish");
  return std::move(*out);
}

std::string format_elapsed(std::chrono::steady_clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return std::to_string(s) + "s";
}

}  // namespace

asio::awaitable<Result<bool>> test_nat(kmr_common::Timers& timers) {
  KMR_LOG_INFO(logger, "Testing nat ...");
  const auto start = config::process_clock().steady_now();
  const std::string server1 = config::Config::get_rendezvous_server();
  const std::string server2 = common::offset_port(server1, -1);
  kmr::RendezvousMessage request;
  request.mut_test_nat_request().serial = config::Config::get_serial();

  int32_t ports[2] = {0, 0};
  std::optional<kmr_common::SocketAddr> local;
  for (int i = 0; i < 2; ++i) {
    const std::string& target = i == 0 ? server1 : server2;
    // Through the configured proxy when there is one; the second pass leaves
    // from the first pass's local address and port.
    auto conn = co_await kmr_common::connect_tcp_with_local(target, local, kRendezvousTimeoutMs, timers);
    if (!conn.ok()) co_return kmr_common::make_error(conn.error());
    if (i == 0) {
      local = conn->local_addr();
      config::Config::set_option("local-ip-addr", local->ip.to_string());
    }
    kmr_common::Stream stream(std::move(conn).value());
    auto sent = co_await stream.send(request);
    if (!sent.ok()) co_return kmr_common::make_error(sent.error());
    auto answer = co_await recv_rendezvous_message_timeout(stream, kRendezvousTimeoutMs);
    if (!answer) break;
    if (answer->has_test_nat_response()) {
      ports[i] = answer->test_nat_response().port;
      KMR_LOG_DEBUG(logger, "Got nat response from {}: port={}", target, ports[i]);
    }
  }
  if (const auto type = protocol::nat_type_from_ports(ports[0], ports[1])) {
    config::Config::set_nat_type(static_cast<int32_t>(*type));
    KMR_LOG_INFO(logger, "Tested nat type: {} in {}", kmr_proto::enum_name(*type),
                 format_elapsed(config::process_clock().steady_now() - start));
    co_return true;
  }
  co_return false;
}

uint64_t next_nat_retry_delay(uint64_t previous_seconds) {
  return std::min<uint64_t>(previous_seconds * 2 + 1, 300);
}

bool nat_test_running() { return g_nat_running.load(std::memory_order_acquire); }

void test_nat_sync(const NatTestHooks& hooks) {
  bool expected = false;
  if (!g_nat_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  // The background server owns these settings; its answer updates ours.
  (void)ipc::get_socks_ws();
  if (config::Config::get_socks() || config::use_websocket()) {
    // Neither path lets us see the NAT; punching is not tried through them.
    config::Config::set_nat_type(static_cast<int32_t>(kmr::NatType::SYMMETRIC));
    g_nat_running.store(false, std::memory_order_release);
    return;
  }
  uint64_t delay = 0;
  const std::stop_token stop = common::owned_threads_stop_token();
  while (!stop.stop_requested()) {
    Result<bool> r = hooks.attempt ? hooks.attempt() : block_on(test_nat(), stop);
    if (stop.stop_requested()) break;
    if (!r.ok()) KMR_LOG_ERROR(logger, "test nat: {}", r.error());
    if ((r.ok() && *r) || config::Config::get_nat_type() != 0) break;
    delay = next_nat_retry_delay(delay);
    if (hooks.sleep) {
      hooks.sleep(delay);
    } else {
      common::wait_unless_stopped(std::chrono::seconds(delay), stop);
    }
  }
  g_nat_running.store(false, std::memory_order_release);
}

asio::awaitable<void> test_rendezvous_server(std::string host, kmr_common::Timers& timers) {
  const auto start = config::process_clock().steady_now();
  const std::string target = config::with_default_rendezvous_port(host);
  // The same connector as the real links: WebSocket mode and a proxy are
  // measured as they will be used.
  auto conn = co_await kmr_common::connect_tcp(target, kRendezvousTimeoutMs, timers);
  int64_t latency = -1;
  if (conn.ok()) {
    latency = std::chrono::duration_cast<std::chrono::microseconds>(config::process_clock().steady_now() - start)
                  .count();
  }
  config::Config::update_latency(host, latency);
}

namespace {
using DoneChannel = asio::experimental::channel<void(boost::system::error_code)>;
asio::awaitable<void> test_one_and_report(std::string host, kmr_common::Timers& timers, DoneChannel& done) {
  co_await test_rendezvous_server(std::move(host), timers);
  done.try_send(boost::system::error_code{});
}
}  // namespace

asio::awaitable<void> test_rendezvous_servers(kmr_common::Timers& timers) {
  const auto servers = config::Config::get_rendezvous_servers();
  if (servers.size() < 2) co_return;
  auto ex = co_await asio::this_coro::executor;
  DoneChannel done(ex, servers.size());
  for (const auto& s : servers) {
    asio::co_spawn(ex, test_one_and_report(s, timers, done), asio::detached);
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  config::Config::reset_online();
}

void test_rendezvous_servers_sync() {
  asio::io_context io;
  asio::co_spawn(io, test_rendezvous_servers(), asio::detached);
  io.run();
}

}  // namespace marivolte::rendezvous_link
