// The start-all loop: one mediator task per configured rendezvous server per
// cycle; a mediator that ends ends the cycle (exit_requested), and the next
// cycle starts after 33 ms when a restart was asked for, else when what is
// left of the retry wait (18 s, 3 s after "10054"/"11001"/host-unreachable
// errors) has passed or a restart wakes it.
//
// Runs as one task on the background server's runtime; restart() may be
// called from any thread and wakes the wait through a post to that runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/timers.hpp"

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
};

// The body of one mediator task.
boost::asio::awaitable<void> run_mediator_task(StartAllEnv env, std::string host,
                                               std::shared_ptr<std::atomic<uint64_t>> retry_wait);

// Until cancelled, or after `max_cycles` cycles (tests).
boost::asio::awaitable<void> start_all(StartAllEnv env, std::optional<uint64_t> max_cycles = std::nullopt);

// Wakes a start-all loop that waits between cycles.
void notify_restart();

}  // namespace marivolte::rendezvous_mediator
