#include "kmrs_http/sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "common/api_url.hpp"
#include "common/custom_client.hpp"
#include "common/device_info.hpp"
#include "common/json_strict.hpp"
#include "common/paced_interval.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/status.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "kmrs_http/http_request.hpp"
#include "kmrs_http/switch_grant.hpp"
#include "platform_base/console.hpp"
#include "protocol/version.hpp"

namespace marivolte::kmrs_http {

namespace {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;
using nlohmann::json;
using nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

const kmr_common::log::Logger logger{"vuzadozedid::kmrs_http::sync"};

cfg::LogThrottle& heartbeat_failed_gate() {
  static cfg::LogThrottle g{kSyncLogPeriod};
  return g;
}

uint64_t ms_until(SteadyTime from, SteadyTime to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(to - from).count());
}

std::optional<int64_t> parse_i64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A JSON integer within [lo, hi]; fractions, texts and other values are not.
template <class T>
std::optional<T> json_int(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (!v.is_number_integer()) return std::nullopt;
  const auto i = v.get<int64_t>();
  if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) || i > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(i);
}

std::optional<DisconnectList> disconnect_list(const json& v) {
  if (!v.is_array()) return std::nullopt;
  DisconnectList ids;
  for (const auto& e : v) {
    auto id = json_int<int32_t>(e);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// The loop's own state; lives as long as the loop.
class Heartbeat {
 public:
  explicit Heartbeat(HeartbeatEnv env) : env_(std::move(env)) {}
  asio::awaitable<void> iteration();

 private:
  SteadyTime now() const { return env_.clock->steady_now(); }
  asio::awaitable<void> upload_sysinfo(const std::string& url, const std::string& id);

  struct Upload {
    std::string url, id;
    std::optional<std::string> username;
    std::optional<SteadyTime> last_uploaded;
    bool uploaded = false;
  };
  HeartbeatEnv env_;
  Upload up_;
  std::optional<std::string> last_heartbeat_url_;
  SteadyTime last_heartbeat_at_{};
};

asio::awaitable<void> Heartbeat::upload_sysinfo(const std::string& url, const std::string& id) {
  const auto members = sysinfo_record(env_.system_facts(), env_.hostname(), env_.username());
  std::string user;
  for (const auto& [k, v] : members) {
    if (k == "username") user = v;
  }
  const bool same_user = up_.uploaded && up_.username && *up_.username == user;
  const bool retry_wait = up_.last_uploaded && now() - *up_.last_uploaded < kSysinfoRetry;
  if (same_user || retry_wait) co_return;

  ordered_json rec = ordered_json::object();
  for (const auto& [k, v] : members) rec[k] = v;
  rec["version"] = std::string(protocol::kProgramVersion);
  rec["id"] = id;
  rec["uuid"] = cfg::base64_encode(env_.machine_uid());
  auto put = [&rec](const char* key, const std::string& v) {
    if (!v.empty()) rec[key] = v;
  };
  for (const char* k : {"preset-address-book-name", "preset-address-book-tag", "preset-address-book-alias",
                        "preset-address-book-note"}) {
    put(k, env_.option(k));
  }
  for (const char* k : {"preset-user-name", "preset-strategy-name", "preset-device-group-name"}) {
    put(k, env_.builtin(k));
  }
  put("username", env_.option("preset-device-username"));
  put("hostname", env_.option("preset-device-name"));
  put("preset-note", env_.option("preset-note"));

  std::string sysinfo_url = cfg::replace_all(url, "heartbeat", "sysinfo");
  std::string body = rec.dump(-1, ' ', false, json::error_handler_t::replace);
  auto r = co_await env_.post(std::move(sysinfo_url), std::move(body));
  if (r.ok() && *r == "SYSINFO_UPDATED") {
    up_.url = url;
    up_.id = id;
    up_.username = user;
    up_.last_uploaded.reset();
    up_.uploaded = true;
    KMR_LOG_INFO(logger, "sysinfo updated");
    env_.managed->set(true);
  } else if (r.ok() && *r == "ID_NOT_FOUND") {
    up_.last_uploaded.reset();
  } else {
    up_.last_uploaded = now();
  }
}

asio::awaitable<void> Heartbeat::iteration() {
  const std::string url = heartbeat_url(env_);
  const std::string id = env_.id();
  if (url.empty()) {
    env_.managed->set(false);
    co_return;
  }
  if (cfg::option2bool("stop-service", env_.option("stop-service"))) co_return;
  const auto conns = env_.alive_connections();
  if (up_.uploaded && (url != up_.url || id != up_.id)) {
    up_.uploaded = false;
    env_.managed->set(false);
  }
  co_await upload_sysinfo(url, id);

  const auto idle = std::chrono::seconds(
      idle_heartbeat_seconds(env_.option("api-idle-heartbeat-interval-seconds"), env_.periods.idle_min_seconds));
  if (conns.empty() && last_heartbeat_url_ == url && now() - last_heartbeat_at_ < idle) co_return;
  last_heartbeat_url_ = url;
  last_heartbeat_at_ = now();
  const int64_t modified_at = parse_i64(env_.local_option("strategy_timestamp")).value_or(0);
  std::string body = heartbeat_body(id, env_.machine_uid(), conns, modified_at);
  std::string target = url;
  auto r = co_await env_.post(std::move(target), std::move(body));
  if (!r.ok()) {
    auto& gate = env_.failure_log ? *env_.failure_log : heartbeat_failed_gate();
    if (auto n = gate.check(now())) {
      KMR_LOG_WARN(logger, "{}", cfg::with_occurrence_count("Heartbeat failed: " + r.error(), *n));
    }
    co_return;
  }
  if (r->size() > kMaxHeartbeatReply) co_return;
  auto parsed = common::parse_strict_value(*r);
  if (!parsed.ok() || !parsed->is_object()) co_return;
  const json reply = std::move(parsed).value();

  if (reply.contains("sysinfo")) {
    up_.uploaded = false;
    env_.set_status("sysinfo_hash", std::string());
    KMR_LOG_INFO(logger, "sysinfo required to forcely update");
  }
  if (auto it = reply.find("disconnect"); it != reply.end()) {
    if (auto ids = disconnect_list(*it)) env_.disconnects->send(*ids);
  }
  if (auto it = reply.find("strategy"); it != reply.end()) {
    // Rejected: the old timestamp goes out again, so the server repeats it.
    if (co_await handle_strategy(env_.strategy, *it) == StrategyResult::kRejected) co_return;
  }
  if (auto it = reply.find("modified_at"); it != reply.end()) {
    if (auto m = json_int<int64_t>(*it); m && *m != modified_at) {
      env_.set_local_option("strategy_timestamp", std::to_string(*m));
    }
  }
}

// ---- the process's sync
struct ProcessSync {
  DisconnectBroadcast broadcast;
  ManagedFlag managed;
};

ProcessSync& process_sync() {
  static ProcessSync s;
  return s;
}

ProcessSync& started_sync(const HeartbeatPeriods& periods) {
  auto& s = process_sync();
  static const HeartbeatThread* started = [&periods] {
    // What the loop uses is made before the thread, so at exit the thread is
    // stopped and joined before any of it goes.
    (void)cfg::Config::get_option("api-server");
    (void)cfg::LocalConfig::get_option("strategy_timestamp");
    HeartbeatEnv env = process_heartbeat_env();
    env.periods = periods;
    static HeartbeatThread thread(std::move(env));
    return &thread;
  }();
  (void)started;
  return s;
}

}  // namespace

bool ManagedFlag::get() const {
  std::lock_guard lock(mu_);
  return v_;
}

void ManagedFlag::set(bool v) {
  std::lock_guard lock(mu_);
  v_ = v;
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::round(v * 100.0) / 100.0);
  std::string s(buf);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> sysinfo_record(const SystemFacts& f, const std::string& hostname,
                                                                const std::string& username) {
  std::string cpu;
  if (f.cpu_mhz > 0) {
    std::string brand = f.cpu_brand;
    while (!brand.empty() && std::isspace(static_cast<unsigned char>(brand.back()))) brand.pop_back();
    cpu = brand + ", " + two_decimals(static_cast<double>(f.cpu_mhz) / 1000.0) + "GHz, ";
  }
  const uint32_t logical = std::max<uint32_t>(f.logical_cpus, 1);
  const uint32_t physical = f.physical_cpus > 0 ? f.physical_cpus : logical;
  cpu += std::to_string(logical) + "/" + std::to_string(physical) + " cores";
  const double gb = static_cast<double>(f.memory_bytes) / 1024.0 / 1024.0 / 1024.0;
  std::vector<std::pair<std::string, std::string>> out{
      {"cpu", cpu},
      {"memory", two_decimals(gb) + "GB"},
      {"os", f.os_id + " / " + f.os_long},
      {"hostname", hostname},
  };
  if (!username.empty()) out.emplace_back("username", username);
  return out;
}

uint64_t idle_heartbeat_seconds(std::string_view option, uint64_t floor) {
  while (!option.empty() && std::isspace(static_cast<unsigned char>(option.front()))) option.remove_prefix(1);
  while (!option.empty() && std::isspace(static_cast<unsigned char>(option.back()))) option.remove_suffix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(option.data(), option.data() + option.size(), v);
  floor = std::min(floor, kIdleHeartbeatMax);
  if (option.empty() || ec != std::errc() || p != option.data() + option.size()) return floor;
  return std::clamp(v, floor, kIdleHeartbeatMax);
}

std::string heartbeat_url(const HeartbeatEnv& env) {
  const std::string api = common::get_api_server(env.option("api-server"), env.option("custom-rendezvous-server"));
  if (api.empty() || common::is_public_server_url(api)) return std::string();
  return api + "/api/heartbeat";
}

std::string heartbeat_body(const std::string& id, const std::vector<uint8_t>& uid, const std::vector<int32_t>& conns,
                           int64_t modified_at) {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["uuid"] = cfg::base64_encode(uid);
  j["ver"] = kmr_common::get_version_number(protocol::kProgramVersion);
  if (!conns.empty()) j["conns"] = conns;
  j["modified_at"] = modified_at;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

struct AliveConnectionsSlot {
  std::mutex mu;
  std::function<std::vector<int32_t>()> source;
};

AliveConnectionsSlot& alive_connections_slot() {
  static auto* s = new AliveConnectionsSlot;  // lives until exit, as the heartbeat thread may
  return *s;
}

std::vector<int32_t> installed_alive_connections() {
  auto& s = alive_connections_slot();
  std::function<std::vector<int32_t>()> source;
  {
    std::lock_guard g(s.mu);
    source = s.source;
  }
  return source ? source() : std::vector<int32_t>();
}

}  // namespace

void set_alive_connections(std::function<std::vector<int32_t>()> source) {
  auto& s = alive_connections_slot();
  std::lock_guard g(s.mu);
  s.source = std::move(source);
}

HeartbeatEnv process_heartbeat_env() {
  HeartbeatEnv e;
  e.option = [](std::string_view k) { return cfg::Config::get_option(k); };
  e.builtin = [](std::string_view k) { return common::get_builtin_setting(k); };
  e.local_option = [](std::string_view k) { return cfg::LocalConfig::get_option(k); };
  e.set_local_option = [](std::string k, std::string v) { cfg::LocalConfig::set_option(std::move(k), std::move(v)); };
  e.set_status = [](std::string k, std::string v) { cfg::Status::set(std::move(k), std::move(v)); };
  e.id = [] { return cfg::Config::get_id(); };
  e.machine_uid = [] { return cfg::get_machine_uid(); };
  e.alive_connections = [] { return installed_alive_connections(); };
  e.system_facts = [] { return read_system_facts(); };
  e.hostname = [] { return common::get_host_name(); };
  e.username = [] { return platform::console_owner("-l"); };
  e.post = [](std::string url, std::string body) -> asio::awaitable<kmr_common::Result<std::string>> {
    const HttpContext ctx;
    std::string header;
    co_return co_await http_request_with_fallback(ctx, std::move(url), std::move(body), std::move(header));
  };
  e.strategy = process_strategy_env();
  e.disconnects = &process_sync().broadcast;
  e.managed = &process_sync().managed;
  return e;
}

asio::awaitable<void> heartbeat_sync_loop(HeartbeatEnv env) {
  Heartbeat hb(env);
  const auto period = std::chrono::duration_cast<SteadyTime::duration>(env.periods.tick);
  common::PacedGate gate(env.periods.tick, env.clock->steady_now());
  SteadyTime deadline = env.clock->steady_now() + period;
  for (;;) {
    // A cancellation that came during a request is seen here: it stays set.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    co_await env.timers->wait(ms_until(env.clock->steady_now(), deadline));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    // Late ticks come in a burst; the gate drops those too close to the last.
    deadline += period;
    if (!gate.admit(env.clock->steady_now())) continue;
    co_await hb.iteration();
  }
}

HeartbeatThread::HeartbeatThread(HeartbeatEnv env) {
  asio::co_spawn(io_, heartbeat_sync_loop(std::move(env)), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HeartbeatThread::~HeartbeatThread() { stop(); }

void HeartbeatThread::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void start_heartbeat_sync(HeartbeatPeriods periods) { (void)started_sync(periods); }

std::shared_ptr<DisconnectReceiver> subscribe_disconnect_requests() {
  return started_sync(HeartbeatPeriods{}).broadcast.subscribe();
}

bool sync_get_state() { return process_sync().managed.get(); }

void spawn_switch_grant_registration(const asio::any_io_executor& ex, std::string uuid_text) {
  asio::co_spawn(ex, register_switch_grant(process_switch_grant_env(), std::move(uuid_text)), asio::detached);
}

}  // namespace marivolte::kmrs_http
