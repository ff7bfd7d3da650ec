#include "rendezvous_mediator/start_all.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/own_strand.hpp"
#include "rendezvous_mediator/mediator.hpp"
#include "rendezvous_mediator/registration.hpp"

namespace marivolte::rendezvous_mediator {
namespace {
namespace asio = boost::asio;
const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};

// The waits that a restart ends early, each on its own runtime.
struct Notice {
  std::mutex mu;
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> waiters;
};
Notice& notice() {
  static Notice n;
  return n;
}

asio::awaitable<void> wait_for_notice(std::shared_ptr<asio::steady_timer> t) {
  (void)co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
}

// The LAN listener's thread: started once, not restarted after an error;
// stopped and joined with its owner.
class LanListenerThread {
 public:
  explicit LanListenerThread(lan::LanEnv env)
      : thread_([this, env = std::move(env)] {
          auto r = lan::start_listening(env, stop_);
          if (!r.ok()) log_only(r.error());
        }) {}
  LanListenerThread(const LanListenerThread&) = delete;
  LanListenerThread& operator=(const LanListenerThread&) = delete;
  ~LanListenerThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Nothing wakes it: only cancellation ends the wait.
asio::awaitable<void> sleep_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One mediator to its end; its end ends the cycle. `failed` names the
// servers whose mediator ended with an error.
asio::awaitable<void> run_mediator_task(StartAllEnv env, std::string host,
                                        std::shared_ptr<std::atomic<uint64_t>> retry_wait,
                                        std::shared_ptr<std::vector<std::string>> failed) {
  auto r = co_await env.run_mediator(host);
  if (!r.ok()) {
    failed->push_back(host);
    const std::string t = "rendezvous mediator error: " + r.error();
    if (t.find("10054") != std::string::npos || t.find("11001") != std::string::npos ||
        t.find("No route to host") != std::string::npos || t.find("Host is unreachable") != std::string::npos) {
      *retry_wait = kShortRetryWaitMs;
    }
    KMR_LOG_ERROR(logger, "{}", t);
  }
  flags().exit_requested = true;
}

asio::awaitable<void> cycles(StartAllEnv env, std::optional<uint64_t> max_cycles) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (uint64_t cycle = 0; !max_cycles || cycle < *max_cycles; ++cycle) {
    auto retry_wait = std::make_shared<std::atomic<uint64_t>>(kRetryWaitMs);
    auto failed = std::make_shared<std::vector<std::string>>();
    const auto start = env.clock->steady_now();
    registration_shared().clear_mismatch();
    if (env.on_cycle) env.on_cycle(cycle);
    const bool stopped = env.stopped ? env.stopped()
                                     : kmr_common::config::Config::get_option("stop-service") == "Y";
    if (!stopped) {
      const auto servers = env.servers ? env.servers() : kmr_common::config::Config::get_rendezvous_servers();
      flags().exit_requested = false;
      flags().restart_requested = false;
      auto left = std::make_shared<size_t>(servers.size());
      auto all_done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      for (const auto& host : servers) {
        asio::co_spawn(ex, run_mediator_task(env, host, retry_wait, failed), [left, all_done](std::exception_ptr) {
          if (--*left == 0) all_done->cancel();
        });
      }
      if (*left > 0) (void)co_await all_done->async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (env.on_stopped_cycle) {
      env.on_stopped_cycle();
    }
    kmr_common::config::Config::reset_online();
    // A server this cycle could not reach (no name, no route, no answer)
    // reads as unreachable until a later cycle reaches it, not as a first
    // connection still under way: the home window says so.
    if (!flags().restart_requested) {
      for (const auto& host : *failed) kmr_common::config::Config::update_latency(host, -1);
    }
    if (flags().restart_requested) {
      co_await env.timers->wait(static_cast<uint64_t>(kRestartPause.count()));
      continue;
    }
    const auto elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->steady_now() - start).count());
    const uint64_t w = *retry_wait;
    if (elapsed < w) {
      auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      {
        std::lock_guard g(notice().mu);
        notice().waiters.emplace_back(ex, t);
      }
      // Named first: GCC 12 mishandles temporaries inside a co_await expression.
      auto pause = env.timers->wait((w - elapsed) / 1000 * 1000);
      auto woken = wait_for_notice(t);
      auto either = std::move(pause) || std::move(woken);
      (void)co_await std::move(either);
      std::lock_guard g(notice().mu);
      std::erase_if(notice().waiters, [&](const auto& e) { return e.second.expired() || e.second.lock() == t; });
    }
  }
}

}  // namespace

void notify_restart() {
  std::lock_guard g(notice().mu);
  for (auto& [ex, weak] : notice().waiters) {
    asio::post(ex, [weak = weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  }
}

namespace {
asio::awaitable<void> start_all_here(StartAllEnv env, std::optional<uint64_t> max_cycles) {
  using namespace asio::experimental::awaitable_operators;
  if (env.outgoing_only ? env.outgoing_only() : kmr_common::config::is_outgoing_only()) {
    if (!max_cycles) co_await sleep_forever();
    co_return;
  }
  std::optional<LanListenerThread> lan_listener;
  if (env.installed ? env.installed() : common::is_installed()) lan_listener.emplace(env.lan);
  registration_shared().clear_pk_time();
  if (env.direct) {
    DirectServerEnv direct = *env.direct;
    auto loops = cycles(std::move(env), max_cycles);
    auto server = direct_server(std::move(direct));
    auto both = std::move(loops) || std::move(server);
    (void)co_await std::move(both);
  } else {
    co_await cycles(std::move(env), max_cycles);
  }
}

}  // namespace

asio::awaitable<void> start_all(StartAllEnv env, std::optional<uint64_t> max_cycles) {
  // The cycles race waits against restarts and the direct server: on a
  // multi-threaded runtime they run on a strand, wherever start_all was spawned.
  const auto strand = kmr_common::own_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, start_all_here(std::move(env), max_cycles), asio::use_awaitable);
}

}  // namespace marivolte::rendezvous_mediator
