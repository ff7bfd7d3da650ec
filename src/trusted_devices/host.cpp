#include "trusted_devices/host.hpp"

#include <sodium.h>

#include <algorithm>

#include "kmr_common/log/log.hpp"
#include "protocol/secret.hpp"
#include "trusted_devices/grants.hpp"
#include "trusted_devices/policy.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;
using kmr_common::make_error;
using kmr_common::Result;

const kmr_common::log::Logger logger{"vuzadozedid::trusted_devices"};

Digest sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
  Digest d{};
  crypto_hash_sha256_final(&st, d.data());
  return d;
}

bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

void wipe_request_token(kmr::LoginRequest& r) { protocol::wipe_bytes(r.trusted_device_v2_token); }

kmr_common::Error refuse(std::string_view why) {
  KMR_LOG_INFO(logger, "Trusted-device credential refused: {}", why);
  return make_error(std::string(kAuthenticationFailed));
}

// Lock, snapshot and store, as every operation on the grants takes them.
struct Opened {
  std::unique_ptr<cfg::TrustedDeviceStore::Guard> guard;
  cfg::TrustedDeviceSnapshot snapshot;
  Store store;
};

Result<Opened> open_store(uint64_t now_ms) {
  Opened o;
  KMR_TRY_ASSIGN(o.guard, trusted_devices_lock());
  KMR_TRY_ASSIGN(o.snapshot, trusted_device_config_snapshot());
  KMR_TRY_ASSIGN(o.store, trusted_devices_store_open(scope_of(o.snapshot), now_ms));
  return o;
}

}  // namespace

Result<GrantRecord> trusted_device_grant_record(kmr::LoginRequest& request) {
  GrantRecord r;
  r.token = protocol::SecretBytes(request.trusted_device_v2_token.span());
  wipe_request_token(request);
  if (!r.token.empty() && r.token.size() != kTokenSize) return refuse("wrong size");
  r.supported = request.trusted_device_v2_supported;
  r.peer_id = request.my_id;
  r.name = request.my_name;
  r.platform = request.my_platform;
  r.hwid.assign(request.hwid.begin(), request.hwid.end());
  return r;
}

Result<HostCheck> trusted_devices_host_check(GrantRecord record, bool second_factor_required, uint64_t now_ms) {
  HostCheck out;
  out.second_factor_required = second_factor_required;
  out.context.supported = record.supported;
  out.context.peer_id = record.peer_id;
  out.context.name = record.name;
  out.context.platform = record.platform;
  out.context.hwid = record.hwid;
  if (record.token.empty()) return out;
  const Digest id = sha256(record.token.span());
  record.token.wipe();

  auto opened = open_store(now_ms);
  if (!opened.ok()) return refuse(opened.error());
  const Store& store = opened->store;
  // Every grant is compared, so the time taken tells nothing of a match.
  const Grant* found = nullptr;
  for (const auto& g : store.grants) {
    if (equal_ct(g.id, id)) found = &g;
  }
  if (!found) return refuse("no such grant");
  if (found->peer_id != record.peer_id || !equal_ct(found->hwid, record.hwid)) {
    return refuse("issued to another device");
  }
  if (auto st = cfg::check_trusted_password_binding(opened->snapshot, found->binding); !st.ok()) {
    return refuse(st.error());
  }
  out.trusted = true;
  out.second_factor_required = false;
  return out;
}

Result<protocol::SecretBytes> trusted_devices_enroll(const Context& context, uint64_t now_ms, uint32_t expiry_days) {
  auto opened = open_store(now_ms);
  if (!opened.ok()) {
    KMR_LOG_WARN(logger, "Trusted-device enrollment failed: {}", opened.error());
    return make_error(std::string(kEnrollmentFailed));
  }
  if (!opened->snapshot.password_hash) {
    KMR_LOG_WARN(logger, "Trusted-device enrollment failed: no usable permanent password");
    return make_error(std::string(kEnrollmentFailed));
  }
  Store& store = opened->store;
  std::vector<uint8_t> token(kTokenSize);
  randombytes_buf(token.data(), token.size());
  protocol::SecretBytes secret(token);
  sodium_memzero(token.data(), token.size());

  Grant g;
  g.id = sha256(secret.span());
  g.peer_id = context.peer_id;
  g.hwid = context.hwid;
  g.name = context.name;
  g.platform = context.platform;
  g.granted_ms = now_ms;
  g.expires_ms = expiry_days == 0 ? 0 : expiry_after_days(now_ms, expiry_days);
  g.binding.nonce.resize(32);
  randombytes_buf(g.binding.nonce.data(), g.binding.nonce.size());
  const auto& hash = *opened->snapshot.password_hash;
  const Digest digest = sha256(hash, g.binding.nonce);
  g.binding.digest.assign(digest.begin(), digest.end());
  g.binding.salt.assign(opened->snapshot.salt.begin(), opened->snapshot.salt.end());

  // One grant per device: a new enrolment replaces the old one.
  std::erase_if(store.grants, [&](const Grant& o) { return o.peer_id == g.peer_id && equal_ct(o.hwid, g.hwid); });
  store.grants.push_back(std::move(g));
  if (store.grants.size() > kMaxGrants) store.grants.erase(store.grants.begin());
  if (auto st = trusted_devices_store_save(store); !st.ok()) {
    KMR_LOG_WARN(logger, "Trusted-device enrollment failed: {}", st.error());
    return make_error(std::string(kEnrollmentFailed));
  }
  KMR_LOG_INFO(logger, "Trusted device enrolled for peer {}", context.peer_id);
  return secret;
}

}  // namespace marivolte::trusted_devices
