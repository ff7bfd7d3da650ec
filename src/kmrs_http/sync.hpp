// The controlled side's sync with the web API server: the system information
// uploaded once per change, and a heartbeat every 3 s tick (with no open
// connection, once per idle interval) whose answer may ask for a new upload,
// close connections (the disconnect broadcast) or push option values (the
// strategy, strategy.hpp).
//
// Lifecycle: the first start_heartbeat_sync() or subscribe_disconnect_requests()
// of the process starts the heartbeat thread (one single-threaded runtime
// running heartbeat_sync_loop); the thread's owner stops and joins it at
// process exit. A HeartbeatThread of a test is stopped by its destructor.
// Everything the loop reads or writes (settings, clock, timers, requests,
// system information, connection list) comes through HeartbeatEnv.
// Threading: the loop runs alone on its runtime; the managed flag and the
// broadcast each have their own lock, held for one read, store or send.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmrs_http/disconnect_requests.hpp"
#include "kmrs_http/strategy.hpp"

namespace marivolte::kmrs_http {

inline constexpr std::chrono::seconds kHeartbeatTick{3};
// A failed upload is tried again only this long after.
inline constexpr std::chrono::seconds kSysinfoRetry{120};
inline constexpr uint64_t kIdleHeartbeatMin = 15;
inline constexpr uint64_t kIdleHeartbeatMax = 300;
// A heartbeat answer holds a few ids and a strategy of some hundred options;
// anything this long is no answer of a web API server.
inline constexpr size_t kMaxHeartbeatReply = size_t{1} << 20;

// "API server accepted this device", behind its own lock.
class ManagedFlag {
 public:
  bool get() const;
  void set(bool v);

 private:
  mutable std::mutex mu_;
  bool v_ = false;
};

// What the system-information reader gives.
struct SystemFacts {
  std::string cpu_brand;
  uint64_t cpu_mhz = 0;  // of the first processor; 0: unknown
  uint32_t logical_cpus = 0;
  uint32_t physical_cpus = 0;  // 0: unknown
  uint64_t memory_bytes = 0;
  std::string os_id;
  std::string os_long;
};
SystemFacts read_system_facts();

// Members "cpu", "memory", "os", "hostname", "username" (left out when
// `username` is empty), as compact JSON member order.
std::vector<std::pair<std::string, std::string>> sysinfo_record(const SystemFacts& f, const std::string& hostname,
                                                                const std::string& username);
// Shortest decimal form of v rounded to two decimals ("16", "15.99", "2.6").
std::string two_decimals(double v);
// The idle heartbeat interval in seconds from the option's text, at least
// `floor` (kIdleHeartbeatMin but in a test's server).
uint64_t idle_heartbeat_seconds(std::string_view option, uint64_t floor = kIdleHeartbeatMin);

// The loop's tick and the least idle interval; shorter only in a server
// started for a test (ServerTuning).
struct HeartbeatPeriods {
  std::chrono::milliseconds tick = kHeartbeatTick;
  uint64_t idle_min_seconds = kIdleHeartbeatMin;
};

struct HeartbeatEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  std::function<std::string(std::string_view)> option;        // main options
  std::function<std::string(std::string_view)> builtin;       // built-in settings
  std::function<std::string(std::string_view)> local_option;  // local options
  std::function<void(std::string, std::string)> set_local_option;
  std::function<void(std::string, std::string)> set_status;
  std::function<std::string()> id;
  std::function<std::vector<uint8_t>()> machine_uid;
  std::function<std::vector<int32_t>()> alive_connections;
  std::function<SystemFacts()> system_facts;
  std::function<std::string()> hostname;
  std::function<std::string()> username;  // the console user's name
  // POSTs `body` to `url`; the answer's body, or the failure.
  std::function<boost::asio::awaitable<kmr_common::Result<std::string>>(std::string url, std::string body)> post;
  StrategyEnv strategy;
  DisconnectBroadcast* disconnects = nullptr;
  ManagedFlag* managed = nullptr;
  // The 600 s gate of "Heartbeat failed: "; unset: the process-wide one.
  kmr_common::config::LogThrottle* failure_log = nullptr;
  HeartbeatPeriods periods;
};
// The settings store, the real requests and the process-wide channel and flag.
HeartbeatEnv process_heartbeat_env();
// The ids of the live connections that the process's heartbeat reports,
// installed by the server at its start; none until then. Any thread.
void set_alive_connections(std::function<std::vector<int32_t>()> source);

// The heartbeat URL of the current settings: empty with no usable API server.
std::string heartbeat_url(const HeartbeatEnv& env);
std::string heartbeat_body(const std::string& id, const std::vector<uint8_t>& uid,
                           const std::vector<int32_t>& conns, int64_t modified_at);

// Runs until cancelled (in the process: until its runtime stops).
boost::asio::awaitable<void> heartbeat_sync_loop(HeartbeatEnv env);

// One thread with a single-threaded runtime running heartbeat_sync_loop.
class HeartbeatThread {
 public:
  explicit HeartbeatThread(HeartbeatEnv env);
  ~HeartbeatThread();
  HeartbeatThread(const HeartbeatThread&) = delete;
  HeartbeatThread& operator=(const HeartbeatThread&) = delete;
  void stop();

 private:
  boost::asio::io_context io_;
  std::thread thread_;
};

// ---- process entry points
// The periods of the first call that starts the thread hold for the process
// (subscribe_disconnect_requests starts it with the defaults).
void start_heartbeat_sync(HeartbeatPeriods periods = {});
std::shared_ptr<DisconnectReceiver> subscribe_disconnect_requests();
bool sync_get_state();
// Spawns the switch-grant registration on `ex` and returns at once.
void spawn_switch_grant_registration(const boost::asio::any_io_executor& ex, std::string uuid_text);

}  // namespace marivolte::kmrs_http
