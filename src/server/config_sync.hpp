// The user server's half of keeping its settings equal to the root daemon's
// protected copy: pull and adopt the root's pair at start (or mark the root's
// copy empty), then push every local change and relay the root's verdict.
//
// No root copy is in use (this server keeps its own settings, and says so
// once) when the daemon would not admit this process, or refuses its pull.
//
// Initial phase: up to 30 tries (3 outside the --server process), try n after
// n × 0.3 s; then, once synced, a pass every 0.3 s for ever. A pair the root
// refused is pushed again only after a back-off (0.6 s doubling to 30 s) or
// as soon as the local pair changes.
//
// One task on the server's runtime; `InitialSync` fires once, from that task,
// and may be waited on from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/connection.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/sync_json.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::server {

inline constexpr std::chrono::milliseconds kSyncStep{300};
inline constexpr std::chrono::seconds kRejectedRetryMax{30};
inline constexpr uint64_t kRootAnswerMs = 1000;

// The one-shot "first sync finished or given up" signal.
class InitialSync {
 public:
  void fire();
  // True when it fired within `d`.
  bool wait_for(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

struct ConfigSyncEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();         // the tries and the 0.3 s passes
  kmr_common::Timers* answer_timers = &kmr_common::steady_timers();  // the 1000 ms wait for an answer
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  int tries = 30;
  // Unset members use the root daemon's socket and the settings store.
  std::function<boost::asio::awaitable<kmr_common::Result<ipc::IpcConnection>>()> connect;
  std::function<kmr_common::config::SyncPair()> local_pair;
  // Replaces both records with the root's (on a blocking worker in production).
  std::function<boost::asio::awaitable<kmr_common::Status>(kmr_common::config::SyncPair)> adopt;
  // Runs around an adoption attempt: the options guard and the key check.
  std::function<void()> before_adopt;
  std::function<void()> after_adopt;
  kmr_common::config::LogThrottle* rejections = nullptr;  // unset: the process-wide one
  // Why the root daemon would not admit this process; nothing: it would (unset: admitted).
  std::function<std::optional<std::string>()> not_admitted;
};

// The tries of the initial phase: 30 in the --server process, else 3.
int config_sync_tries();

// Ends only when the initial phase gives up ("skipped config sync").
boost::asio::awaitable<void> start_config_sync(ConfigSyncEnv env, std::shared_ptr<InitialSync> signal);

// The production environment: the root daemon, the settings store, the
// options guard, the key check after adoption.
ConfigSyncEnv process_config_sync_env();

}  // namespace marivolte::server
