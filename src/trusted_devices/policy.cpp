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

Status revoke(const Guard& held, const std::optional<Digest>& scope) {
  Grants g;
  KMR_TRY(trusted_devices_store_reset(g, scope));
  return trusted_devices_store_save(held, g);
}

}  // namespace

int64_t wall_ms(const cfg::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int64_t expiry_after_days(int64_t now, uint32_t days) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t span = int64_t{days} * kDayMs;
  return now > kMax - span ? kMax : now + span;
}

Result<bool> any_grants_stored() {
  KMR_TRY_ASSIGN(bool has_v2, cfg::Config2::has_trusted_devices_v2());
  if (has_v2) return true;
  KMR_TRY_ASSIGN(auto texts, cfg::Config2::load_trusted_devices_v2());
  return !texts.second.empty();
}

bool apply_expiration_to_grants(Grants& g, uint32_t days, int64_t now) {
  bool changed = trusted_devices_store_prune(g, now);
  const int64_t cap = expiry_after_days(now, days);
  for (auto& r : g.records) {
    if (!r.info.expires_at) continue;
    const int64_t e = *r.info.expires_at;
    const int64_t want = days == 0 ? 0 : (e == 0 ? cap : std::min(e, cap));
    if (want != e) {
      r.info.expires_at = want;
      changed = true;
    }
  }
  return changed;
}

Status trusted_devices_policy_check(const OptionMap& options, int64_t now) {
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
    KMR_TRY(revoke(*guard, std::nullopt));
    store_options(options);
    KMR_TRY_ASSIGN(auto snapshot, cfg::trusted_device_config_snapshot());
    KMR_TRY(revoke(*guard, snapshot.fingerprint));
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
  KMR_TRY_ASSIGN(auto snapshot, cfg::trusted_device_config_snapshot());
  KMR_TRY_ASSIGN(Grants g, trusted_devices_store_load(*guard, now));
  if (g.scope && sodium_memcmp(g.scope->data(), snapshot.fingerprint.data(), g.scope->size()) == 0) {
    apply_expiration_to_grants(g, days, now);
    KMR_TRY(trusted_devices_store_save(*guard, g));
  } else if (auto n = out_of_sync_gate().check()) {
    KMR_LOG_WARN(logger, "{}",
                 cfg::with_occurrence_count(
                     "Trusted-device grants remain out of sync; applying options without changing those grants", *n));
  }
  store_options(options);
  return ok_status();
}

Status apply_options_blocking(const OptionMap& options, int64_t now) {
  // Grants that could not be bound to the new settings must not outlive them.
  if (trusted_device_settings_differ(cfg::Config::get_options(), effective_options(options))) {
    KMR_TRY(cfg::trusted_devices_readable());
  }
  return trusted_devices_policy_check(options, now);
}

Result<bool> change_permanent_password(const std::string& password) {
  if (!cfg::would_change_permanent_password(password)) return cfg::Config::set_permanent_password(password);
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(bool grants, any_grants_stored());
  if (!grants) return cfg::Config::set_permanent_password(password);
  KMR_TRY(revoke(*guard, std::nullopt));
  const bool taken = cfg::Config::set_permanent_password(password);
  KMR_TRY_ASSIGN(auto snapshot, cfg::trusted_device_config_snapshot());
  KMR_TRY(revoke(*guard, snapshot.fingerprint));
  return taken;
}

boost::asio::awaitable<Status> apply_options(OptionMap options, ::base::fs::BlockingPool& pool,
                                             const cfg::Clock& clock) {
  auto job = [options = std::move(options), &clock]() { return apply_options_blocking(options, wall_ms(clock)); };
  co_return co_await pool.run(std::move(job));
}

}  // namespace marivolte::trusted_devices
