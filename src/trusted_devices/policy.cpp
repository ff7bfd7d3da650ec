#include "trusted_devices/policy.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/password_ops.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;

const kmr_common::log::Logger logger{"vuzadozedid::trusted_devices::policy"};
constexpr uint64_t kDayMs = 86'400'000;

cfg::LogThrottle& out_of_sync_gate() {
  static cfg::LogThrottle gate{std::chrono::seconds(30)};
  return gate;
}

void store_options(const OptionMap& options) { cfg::Config::set_options_keeping(options, {"reg_recovery"}); }

Status revoke(const std::optional<Digest>& scope) {
  Store store;
  KMR_TRY(trusted_devices_seal(store, scope));
  return trusted_devices_store_save(store);
}

bool same_scope(const std::optional<Digest>& a, const std::optional<Digest>& b) {
  return a && b && sodium_memcmp(a->data(), b->data(), a->size()) == 0;
}

}  // namespace

uint64_t wall_ms(const cfg::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t expiry_after_days(uint64_t now_ms, uint32_t days) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t span = uint64_t{days} * kDayMs;
  return now_ms > kMax || span > kMax - now_ms ? kMax : now_ms + span;
}

Result<bool> any_grants_stored() {
  KMR_TRY_ASSIGN(bool has_v2, cfg::Config2::has_trusted_devices_v2());
  if (has_v2) return true;
  KMR_TRY_ASSIGN(auto texts, cfg::Config2::load_trusted_devices_v2());
  return !texts.second.empty();
}

bool apply_expiration_to_grants(Store& store, uint32_t days, uint64_t now_ms) {
  bool changed = prune_trusted_devices(store, now_ms);
  const uint64_t cap = expiry_after_days(now_ms, days);
  for (auto& g : store.grants) {
    const uint64_t want = days == 0 ? 0 : (g.expires_ms == 0 ? cap : std::min(g.expires_ms, cap));
    if (want != g.expires_ms) {
      g.expires_ms = want;
      changed = true;
    }
  }
  return changed;
}

Status trusted_devices_policy_check(const OptionMap& options, uint64_t now_ms) {
  const OptionMap candidate = effective_options(options);
  const OptionMap current = cfg::Config::get_options();
  if (trusted_device_settings_differ(current, candidate)) {
    KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
    KMR_TRY_ASSIGN(bool grants, any_grants_stored());
    if (!grants) {
      store_options(options);
      return ok_status();
    }
    // Revoked before the settings change, so no grant of the old settings
    // is ever seen beside the new ones; bound to the new settings after.
    KMR_TRY(revoke(std::nullopt));
    store_options(options);
    KMR_TRY_ASSIGN(auto snapshot, trusted_device_config_snapshot());
    KMR_TRY(revoke(scope_of(snapshot)));
    KMR_LOG_INFO(logger, "Trusted-device grants revoked: the authentication settings changed");
    return ok_status();
  }
  const uint32_t days = trusted_devices_expiration(candidate);
  if (trusted_devices_expiration(current) == days) {
    store_options(options);
    return ok_status();
  }
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(bool grants, any_grants_stored());
  if (!grants) {
    store_options(options);
    return ok_status();
  }
  KMR_TRY_ASSIGN(auto snapshot, trusted_device_config_snapshot());
  KMR_TRY_ASSIGN(Store store, trusted_devices_store_load());
  if (same_scope(store.scope, scope_of(snapshot))) {
    apply_expiration_to_grants(store, days, now_ms);
    KMR_TRY(trusted_devices_store_save(store));
  } else if (auto n = out_of_sync_gate().check()) {
    KMR_LOG_WARN(logger, "{}",
                 cfg::with_occurrence_count(
                     "Trusted-device grants remain out of sync; applying options without changing those grants", *n));
  }
  store_options(options);
  return ok_status();
}

Status apply_options_blocking(const OptionMap& options, uint64_t now_ms) {
  // Grants that could not be bound to the new settings must not outlive them.
  if (trusted_device_settings_differ(cfg::Config::get_options(), effective_options(options))) {
    KMR_TRY(cfg::trusted_devices_readable());
  }
  return trusted_devices_policy_check(options, now_ms);
}

Result<bool> change_permanent_password(const std::string& password) {
  if (!cfg::would_change_permanent_password(password)) return cfg::Config::set_permanent_password(password);
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(bool grants, any_grants_stored());
  if (!grants) return cfg::Config::set_permanent_password(password);
  KMR_TRY(revoke(std::nullopt));
  const bool taken = cfg::Config::set_permanent_password(password);
  KMR_TRY_ASSIGN(auto snapshot, trusted_device_config_snapshot());
  KMR_TRY(revoke(scope_of(snapshot)));
  return taken;
}

boost::asio::awaitable<Status> apply_options(OptionMap options, ::base::fs::BlockingPool& pool,
                                             const cfg::Clock& clock) {
  auto job = [options = std::move(options), &clock]() { return apply_options_blocking(options, wall_ms(clock)); };
  co_return co_await pool.run(std::move(job));
}

}  // namespace marivolte::trusted_devices
