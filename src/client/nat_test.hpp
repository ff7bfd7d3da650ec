// The UDP NAT test of a connection attempt: learns which public UDP port the
// rendezvous server sees for the attempt's UDP socket, so that the punch-hole
// request can offer UDP punching with it.
//
// The TestNatRequest goes out twice at once, then after 20, 30, 45, 67, 100,
// 150, 200, 200, ... ms until the server's TestNatResponse, the stop signal or
// the end of the runtime. Only datagrams from the server's own address count:
// anyone else who can reach the socket could otherwise plant a port.
//
// start_udp_nat_test() spawns the task on the socket's executor (the
// session's runtime) and returns its stop: calling it, or dropping every
// copy of it, ends the task. The attempt keeps the socket (it punches and
// carries the KCP leg later); the task only stops reading from it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/stop_signal.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::client {

inline constexpr uint64_t kNatTestFirstIntervalMs = 20;
inline constexpr uint64_t kNatTestMaxIntervalMs = 200;
inline constexpr uint64_t kNatTestErrorPauseMs = 10;
inline constexpr size_t kNatTestBufferSize = 1500;

struct NatTestEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
};

struct NatTestReport {
  uint16_t port = 0;  // 0: no answer
  uint32_t packets_sent = 0;
  std::chrono::milliseconds elapsed{0};
};

// The interval after `ms`: 1.5 times, truncated, at most 200.
uint64_t next_nat_test_interval(uint64_t ms);

// store_port receives the port of the answer (once).
boost::asio::awaitable<NatTestReport> run_udp_nat_test(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                       kmr_common::SocketAddr server,
                                                       std::function<void(uint16_t)> store_port,
                                                       std::shared_ptr<StopSignal> stop, NatTestEnv env = NatTestEnv());

std::function<void()> start_udp_nat_test(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                         kmr_common::SocketAddr server, std::function<void(uint16_t)> store_port,
                                         NatTestEnv env = {});

}  // namespace marivolte::client
