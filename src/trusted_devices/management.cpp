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

Result<Outcome> list(int64_t now) {
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(bool grants, any_grants_stored());
  if (!grants) return Outcome{ipc::Newtype<"Devices", std::string>{trusted_device_list_text(Grants(), now)}};
  KMR_TRY_ASSIGN(auto snapshot, cfg::trusted_device_config_snapshot());
  KMR_TRY_ASSIGN(Grants g, trusted_devices_store_open(*guard, snapshot.fingerprint, now));
  return Outcome{ipc::Newtype<"Devices", std::string>{trusted_device_list_text(g, now)}};
}

Result<Outcome> clear() {
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(bool grants, any_grants_stored());
  if (!grants) return done();
  std::optional<Digest> scope;
  if (auto snapshot = cfg::trusted_device_config_snapshot(); snapshot.ok()) {
    scope = snapshot->fingerprint;
  } else if (auto n = clear_gate().check()) {
    KMR_LOG_WARN(logger, "{}",
                 cfg::with_occurrence_count(
                     "Cannot read trusted-device authentication settings; revoking grants without an authentication "
                     "scope: " + snapshot.error(),
                     *n));
  }
  Grants g;
  KMR_TRY(trusted_devices_store_reset(g, scope));
  KMR_TRY(trusted_devices_store_save(*guard, g));
  return done();
}

Result<Outcome> remove(const std::vector<ipc::TrustedDeviceId>& ids, int64_t now) {
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(Grants g, trusted_devices_store_load(*guard, now));
  const size_t before = g.records.size();
  std::erase_if(g.records, [&ids](const Record& r) { return listed(ids, record_id(r)); });
  if (g.records.size() != before) KMR_TRY(trusted_devices_store_save(*guard, g));
  return done();
}

Result<Outcome> renew(const std::vector<ipc::TrustedDeviceId>& ids, int64_t now) {
  if (ids.empty()) return make_error(std::string(kSelectAtLeastOne));
  KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(auto snapshot, cfg::trusted_device_config_snapshot());
  if (snapshot.two_factor.empty() || !snapshot.enabled) return make_error(std::string(kRenewNeedsTwoFactor));
  if (snapshot.expiration_days == 0) return make_error(std::string(kNeverExpire));
  KMR_TRY_ASSIGN(Grants g, trusted_devices_store_open(*guard, snapshot.fingerprint, now));
  for (const auto& id : ids) {
    const bool found = std::any_of(g.records.begin(), g.records.end(), [&](const Record& r) {
      return record_live(r, now) && sodium_memcmp(record_id(r).data(), id.data(), id.size()) == 0;
    });
    if (!found) return make_error(std::string(kExpiredOrRevoked));
  }
  const int64_t expiry = expiry_after_days(now, snapshot.expiration_days);
  for (auto& r : g.records) {
    if (listed(ids, record_id(r))) r.info.expires_at = expiry;
  }
  KMR_TRY(trusted_devices_store_save(*guard, g));
  return done();
}

}  // namespace

std::string trusted_device_list_text(const Grants& g, int64_t now) {
  json devices = json::array();
  std::vector<Digest> seen;
  for (const auto& r : g.records) {
    if (!record_live(r, now)) continue;
    const Digest id = record_id(r);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    json d = json::object();
    d["expires_at"] = r.info.expires_at ? json(*r.info.expires_at) : json(nullptr);
    d["id"] = r.info.id;
    d["name"] = r.info.name;
    d["platform"] = r.info.platform;
    d["record_id"] = json(std::vector<int>(id.begin(), id.end()));
    d["time"] = r.info.time;
    devices.push_back(std::move(d));
  }
  json out = json::object();
  out["devices"] = std::move(devices);
  // Peer-given names may hold bytes that are not UTF-8; they are replaced.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Outcome> manage(const ipc::TrustedDeviceManagementOp& op, int64_t now) {
  switch (op.index()) {
    case 0: return list(now);
    case 1: return clear();
    case 2: return remove(std::get<2>(op).value, now);
    default: return renew(std::get<3>(op).value, now);
  }
}

}  // namespace marivolte::trusted_devices
