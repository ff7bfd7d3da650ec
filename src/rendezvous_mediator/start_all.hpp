// The start-all loop: one mediator task per configured rendezvous server per
// cycle; a mediator that ends ends the cycle (exit_requested), and the next
// cycle starts after 33 ms when a restart was asked for, else when what is
// left of the retry wait (18 s, 3 s after "10054"/"11001"/host-unreachable
// errors) has passed or a restart wakes it.
//
// Before the first cycle it starts the direct server (a task beside the
// cycles) and, when the application is installed, the LAN discovery
// listener on a thread of its own; both live until start_all ends, which
// stops and joins the listener (its receive wakes at least once a second).
// With the built-in setting "conn-type" "outgoing" nothing of this starts.
//
// Runs as one task on the background server's runtime, its loops and their
// races on a strand of its own (the direct server on another); restart() may be
// called from any thread and wakes the wait through a post to that runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/timers.hpp"
#include "lan/discovery.hpp"
#include "rendezvous_mediator/direct_server.hpp"

namespace marivolte::rendezvous_mediator {

inline constexpr uint64_t kRetryWaitMs = 18000;
inline constexpr uint64_t kShortRetryWaitMs = 3000;

struct StartAllEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  std::function<std::vector<std::string>()> servers;  // unset: Config::get_rendezvous_servers
  std::function<bool()> stopped;                      // "stop-service" or the platform flag; unset: the option
  // One mediator to its end (RendezvousMediator::start in production).
  std::function<boost::asio::awaitable<kmr_common::Status>(std::string host)> run_mediator;
  // Called at the start of each cycle with its number (tests).
  std::function<void(uint64_t)> on_cycle;
  // Called in each cycle that starts no mediator because the service is
  // stopped (the server tells its connections).
  std::function<void()> on_stopped_cycle;
  // The direct server; unset: none (tests).
  std::optional<DirectServerEnv> direct;
  // The LAN listener's port and device; it runs only when installed (unset: is_installed()).
  lan::LanEnv lan;
  std::function<bool()> installed;
  std::function<bool()> outgoing_only;  // unset: config::is_outgoing_only
};

// Until cancelled, or after `max_cycles` cycles (tests; an outgoing-only
// device then returns at once instead of sleeping).
boost::asio::awaitable<void> start_all(StartAllEnv env, std::optional<uint64_t> max_cycles = std::nullopt);

// Wakes a start-all loop that waits between cycles.
void notify_restart();

}  // namespace marivolte::rendezvous_mediator
