// Background measurements of the network path to the rendezvous servers.
//
// The NAT type test connects twice from one local address and port, to the
// server's main port and to the port below it; the server answers each
// TestNatRequest with the source port it saw. The same public port on both
// means the NAT keeps the mapping (ASYMMETRIC, 1), different ports mean
// SYMMETRIC (2). The result goes to Config::set_nat_type.
//
// The latency test connects to every configured rendezvous server and lets
// the configuration keep the fastest one as the current server.
//
// Both connect as the real links do: through the configured proxy, never
// around it (the NAT test's local address is then that of the connection to
// the proxy), and the latency test also in WebSocket mode.
//
// test_nat_sync and test_rendezvous_servers_sync are thread bodies: each runs
// its work on a private io_context and must not be called on a thread that
// drives a runtime. A process-wide flag keeps a second NAT loop from starting.
// The NAT loop retries until it learns the type or the owned threads' stop
// signal comes (common/thread_entries.hpp): exit never waits for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::rendezvous_link {

// One NAT test attempt: true when both ports were learned and the type stored.
boost::asio::awaitable<kmr_common::Result<bool>> test_nat(kmr_common::Timers& timers = kmr_common::steady_timers());

// The pause in seconds after an attempt that learned nothing: 1, 3, 7, ... 255, 300, 300.
uint64_t next_nat_retry_delay(uint64_t previous_seconds);

struct NatTestHooks {
  // One attempt; empty: test_nat on a fresh io_context with the real clock.
  std::function<kmr_common::Result<bool>()> attempt;
  // Waits between attempts; empty: waits on the owned threads' stop signal,
  // which also ends the loop and cuts an attempt short.
  std::function<void(uint64_t seconds)> sleep;
};
// Returns at once when a NAT test loop already runs in this process.
void test_nat_sync(const NatTestHooks& hooks = {});
bool nat_test_running();

// Measures one server (":21116" added when it has no port) and records the
// latency in microseconds, or -1 when it cannot be reached.
boost::asio::awaitable<void> test_rendezvous_server(std::string host,
                                                    kmr_common::Timers& timers = kmr_common::steady_timers());
// With two or more configured servers, measures all at once, then clears the table.
boost::asio::awaitable<void> test_rendezvous_servers(kmr_common::Timers& timers = kmr_common::steady_timers());
void test_rendezvous_servers_sync();

}  // namespace marivolte::rendezvous_link
