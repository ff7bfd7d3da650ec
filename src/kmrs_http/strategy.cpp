#include "kmrs_http/strategy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "trusted_devices/policy.hpp"

namespace marivolte::kmrs_http {

namespace {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;
using nlohmann::json;

const kmr_common::log::Logger logger{"vuzadozedid::kmrs_http::sync"};

cfg::LogThrottle& denied_gate() {
  static cfg::LogThrottle g{kSyncLogPeriod};
  return g;
}
cfg::LogThrottle& rejected_gate() {
  static cfg::LogThrottle g{kSyncLogPeriod};
  return g;
}

// An object of texts into `out`; false for anything else.
bool take(const json& v, OptionMap& out) {
  if (!v.is_object()) return false;
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) return false;
    out.emplace(k, val.get<std::string>());
  }
  return true;
}

void log_with_count(cfg::LogThrottle& gate, const cfg::Clock& clock, kmr_common::log::Level level,
                    const std::string& message) {
  if (auto n = gate.check(clock.steady_now())) {
    KMR_LOG(logger, level, "{}", cfg::with_occurrence_count(message, *n));
  }
}

}  // namespace

kmr_common::Result<StrategyOptions> read_strategy_options(const json& v) {
  StrategyOptions s;
  if (v.is_object()) {
    // Members are unique here: the answer was read with the strict parser.
    const auto co = v.find("config_options");
    const auto ex = v.find("extra");
    if (co != v.end() && !take(*co, s.config_options)) return kmr_common::make_error("bad config_options");
    if (ex != v.end() && !take(*ex, s.extra)) return kmr_common::make_error("bad extra");
    return s;
  }
  if (v.is_array()) {
    if (v.size() > 2) return kmr_common::make_error("too many elements");
    if (v.size() > 0 && !take(v[0], s.config_options)) return kmr_common::make_error("bad config_options");
    if (v.size() > 1 && !take(v[1], s.extra)) return kmr_common::make_error("bad extra");
    return s;
  }
  return kmr_common::make_error("not a strategy");
}

std::vector<std::string> remove_denied_strategy_options(OptionMap& options) {
  std::vector<std::string> removed;
  for (auto key : kStrategyDeniedKeys) {
    if (auto it = options.find(std::string(key)); it != options.end()) {
      removed.emplace_back(key);
      options.erase(it);
    }
  }
  return removed;
}

StrategyEnv process_strategy_env() {
  StrategyEnv e;
  e.options = [] { return cfg::Config::get_options(); };
  e.defaults = [] {
    auto m = cfg::settings_default_map().snapshot();
    return OptionMap(m.begin(), m.end());
  };
  // Through the trusted-device policy, so pushed options that change the
  // two-factor setup or the switch revoke the grants as a local change does.
  auto pool = std::make_shared<base::fs::BlockingPool>(1);
  e.apply = [pool](OptionMap m) -> asio::awaitable<kmr_common::Status> {
    co_return co_await trusted_devices::apply_options(std::move(m), *pool, cfg::process_clock());
  };
  return e;
}

asio::awaitable<StrategyResult> handle_strategy(const StrategyEnv& env, const json& strategy) {
  auto read = read_strategy_options(strategy);
  if (!read.ok()) co_return StrategyResult::kIgnored;
  StrategyOptions s = std::move(read).value();
  const cfg::Clock& clock = *env.clock;

  const auto removed = remove_denied_strategy_options(s.config_options);
  if (!removed.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < removed.size(); ++i) {
      if (i > 0) list += ", ";
      list += json(removed[i]).dump();
    }
    list += "]";
    log_with_count(env.denied_log ? *env.denied_log : denied_gate(), clock, kmr_common::log::Level::warn,
                   "Rejected heartbeat strategy options: " + list);
  }

  OptionMap merged = env.options();
  const OptionMap defaults = env.defaults();
  for (auto& [key, value] : s.config_options) {
    if (!value.empty()) {
      merged[key] = value;
      continue;
    }
    auto d = defaults.find(key);
    // A stored empty value hides a non-empty default.
    if (d != defaults.end() && !d->second.empty()) {
      merged[key] = std::string();
    } else {
      merged.erase(key);
    }
  }

  const kmr_common::Status st = co_await env.apply(std::move(merged));
  if (!st.ok()) {
    log_with_count(env.rejected_log ? *env.rejected_log : rejected_gate(), clock, kmr_common::log::Level::error,
                   "Strategy update rejected: " + st.error());
    co_return StrategyResult::kRejected;
  }
  KMR_LOG_INFO(logger, "strategy updated");
  co_return StrategyResult::kApplied;
}

}  // namespace marivolte::kmrs_http
