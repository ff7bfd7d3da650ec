#include "trusted_devices/management.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "trusted_devices/policy.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;
using json = nlohmann::ordered_json;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
using Outcome = ipc::TrustedDeviceManagementOutcome;

const kmr_common::log::Logger logger{"vuzadozedid::trusted_devices"};

cfg::LogThrottle& clear_gate() {
  static cfg::LogThrottle gate{std::chrono::seconds(30)};
  return gate;
}

bool listed(const std::vector<ipc::TrustedDeviceId>& ids, const Digest& id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&id](const ipc::TrustedDeviceId& x) { return sodium_memcmp(x.data(), id.data(), id.size()) == 0; });
}

Outcome done() { return Outcome{ipc::Unit<"Done">{}}; }

Result<Outcome> list(uint64_t now_ms) {
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(bool grants, any_grants_stored());
  if (!grants) return Outcome{ipc::Newtype<"Devices", std::string>{trusted_device_list_text(Store(), now_ms)}};
  KMR_TRY_ASSIGN(auto snapshot, trusted_device_config_snapshot());
  KMR_TRY_ASSIGN(Store store, trusted_devices_store_open(scope_of(snapshot), now_ms));
  return Outcome{ipc::Newtype<"Devices", std::string>{trusted_device_list_text(store, now_ms)}};
}

Result<Outcome> clear() {
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(bool grants, any_grants_stored());
  if (!grants) return done();
  std::optional<Digest> scope;
  if (auto snapshot = trusted_device_config_snapshot(); snapshot.ok()) {
    scope = scope_of(*snapshot);
  } else if (auto n = clear_gate().check()) {
    KMR_LOG_WARN(logger, "{}",
                 cfg::with_occurrence_count(
                     "Cannot read trusted-device authentication settings; revoking grants without an authentication "
                     "scope: " + snapshot.error(),
                     *n));
  }
  Store store;
  KMR_TRY(trusted_devices_seal(store, scope));
  KMR_TRY(trusted_devices_store_save(store));
  return done();
}

Result<Outcome> remove(const std::vector<ipc::TrustedDeviceId>& ids) {
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(Store store, trusted_devices_store_load());
  const size_t before = store.grants.size();
  std::erase_if(store.grants, [&ids](const Grant& g) { return listed(ids, record_id(g)); });
  if (store.grants.size() != before) KMR_TRY(trusted_devices_store_save(store));
  return done();
}

Result<Outcome> renew(const std::vector<ipc::TrustedDeviceId>& ids, uint64_t now_ms) {
  if (ids.empty()) return make_error(std::string(kSelectAtLeastOne));
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(auto snapshot, trusted_device_config_snapshot());
  if (snapshot.two_factor.empty() || !snapshot.enabled) return make_error(std::string(kRenewNeedsTwoFactor));
  const uint32_t days = trusted_devices_expiration(cfg::Config::get_options());
  if (days == 0) return make_error(std::string(kNeverExpire));
  KMR_TRY_ASSIGN(Store store, trusted_devices_store_open(scope_of(snapshot), now_ms));
  for (const auto& id : ids) {
    const bool found = std::any_of(store.grants.begin(), store.grants.end(), [&](const Grant& g) {
      return grant_in_force(g, now_ms) && sodium_memcmp(record_id(g).data(), id.data(), id.size()) == 0;
    });
    if (!found) return make_error(std::string(kExpiredOrRevoked));
  }
  const uint64_t expiry = expiry_after_days(now_ms, days);
  for (auto& g : store.grants) {
    if (listed(ids, record_id(g))) g.expires_ms = expiry;
  }
  KMR_TRY(trusted_devices_store_save(store));
  return done();
}

}  // namespace

Digest record_id(const Grant& grant) {
  Digest d{};
  crypto_hash_sha256(d.data(), grant.id.data(), grant.id.size());
  return d;
}

std::string trusted_device_list_text(const Store& store, uint64_t now_ms) {
  json devices = json::array();
  std::vector<Digest> seen;
  for (const auto& g : store.grants) {
    if (!grant_in_force(g, now_ms)) continue;
    const Digest id = record_id(g);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    json d = json::object();
    d["expires_at"] = g.expires_ms;
    d["id"] = g.peer_id;
    d["name"] = g.name;
    d["platform"] = g.platform;
    d["record_id"] = json(std::vector<int>(id.begin(), id.end()));
    d["time"] = g.granted_ms;
    devices.push_back(std::move(d));
  }
  json out = json::object();
  out["devices"] = std::move(devices);
  // Peer-given names may hold bytes that are not UTF-8; they are replaced.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Outcome> manage(const ipc::TrustedDeviceManagementOp& op, uint64_t now_ms) {
  switch (op.index()) {
    case 0: return list(now_ms);
    case 1: return clear();
    case 2: return remove(std::get<2>(op).value);
    default: return renew(std::get<3>(op).value, now_ms);
  }
}

}  // namespace marivolte::trusted_devices
