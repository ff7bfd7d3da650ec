#include "trusted_devices/host.hpp"

#include <sodium.h>

#include <chrono>

#include "kmr_common/config/trusted_device_snapshot.hpp"
#include "kmr_common/log/log.hpp"
#include "trusted_devices/policy.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;
using kmr_common::Result;

const kmr_common::log::Logger logger{"vuzadozedid::trusted_devices::host"};

bool eq(const Digest& a, const Digest& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

template <class T>
Step<T> fail(std::string text, bool unavailable = false) {
  Step<T> s;
  s.failure = {std::move(text), unavailable};
  return s;
}

template <class T>
Step<T> done(T v) {
  Step<T> s;
  s.value = std::move(v);
  return s;
}

// Lock, snapshot, settings and scope checks, and the set prepared for use:
// what the re-check and the issue share with the check.
struct Held {
  std::unique_ptr<Guard> guard;
  cfg::TrustedDeviceConfigSnapshot snapshot;
  Grants grants;
};

template <class T>
std::optional<Step<T>> open_checked(Held& h, const Digest& scope, int64_t now) {
  auto guard = trusted_devices_lock();
  // The snapshot comes first; a refused lock is only reported after it.
  auto snapshot = cfg::trusted_device_config_snapshot();
  if (!snapshot.ok()) return fail<T>(snapshot.error());
  h.snapshot = std::move(snapshot).value();
  if (h.snapshot.two_factor.empty() || !h.snapshot.enabled) return fail<T>(std::string(kNeedsTwoFactor));
  if (!eq(scope, h.snapshot.fingerprint)) return fail<T>(std::string(kSettingsChanged));
  if (!guard.ok()) return fail<T>(guard.error(), true);
  h.guard = std::move(guard).value();
  auto grants = trusted_devices_store_open(*h.guard, h.snapshot.fingerprint, now);
  if (!grants.ok()) return fail<T>(grants.error(), true);
  h.grants = std::move(grants).value();
  return std::nullopt;
}

Digest sha256(std::span<const uint8_t> b) {
  Digest d{};
  crypto_hash_sha256(d.data(), b.data(), b.size());
  return d;
}

}  // namespace

Result<TrustedDeviceLoginContext> trusted_device_grant_record(kmr::LoginRequest& request) {
  TrustedDeviceLoginContext c;
  const auto token = request.trusted_device_v2_token.span();
  if (token.size() == kTokenSize) c.token_verifier = sha256(token);
  protocol::wipe_bytes(request.trusted_device_v2_token);
  c.v2_supported = request.trusted_device_v2_supported;
  KMR_TRY_ASSIGN(c.binding_digest, device_binding_digest(request.hwid.span(), request.my_id, request.my_name,
                                                         request.my_platform));
  return c;
}

Step<TokenCheck> trusted_devices_check_token(const Digest& scope, const std::optional<Digest>& verifier,
                                             const std::optional<Digest>& binding_digest, int64_t now) {
  Held h;
  if (auto failed = open_checked<TokenCheck>(h, scope, now)) return *failed;
  Grants& g = h.grants;
  if (!g.scope || !eq(*g.scope, scope)) return fail<TokenCheck>(std::string(kSettingsChanged));
  TokenCheck out;
  out.scope = scope;
  out.generation = g.generation;
  auto matched = trusted_devices_store_verify(g, scope, g.generation, verifier, now);
  if (!matched.ok()) return fail<TokenCheck>(matched.error());
  if (*matched) {
    out.outcome = TrustedDeviceOutcome::kToken;
    out.matched = *verifier;
    // The device's first token login after an upgrade retires its legacy record.
    for (const auto& r : g.records) {
      if (r.legacy || !eq(r.verifier, *verifier)) continue;
      if (r.origin) {
        const Digest origin = *r.origin;
        if (std::erase_if(g.records, [&](const Record& x) { return x.legacy && eq(x.verifier, origin); }) > 0) {
          if (auto st = trusted_devices_store_save(*h.guard, g); !st.ok()) return fail<TokenCheck>(st.error(), true);
        }
      }
      break;
    }
    return done(out);
  }
  if (binding_digest) {
    for (const auto& r : g.records) {
      if (r.legacy && record_live(r, now) && eq(r.verifier, *binding_digest)) {
        out.outcome = TrustedDeviceOutcome::kLegacyDevice;
        out.matched = *binding_digest;
        break;
      }
    }
  }
  return done(out);
}

Step<Done> trusted_devices_authenticate(const PendingTrustedDevice& p, int64_t now) {
  Held h;
  if (auto failed = open_checked<Done>(h, p.scope, now)) return *failed;
  const Grants& g = h.grants;
  switch (p.outcome) {
    case TrustedDeviceOutcome::kToken: {
      auto live = trusted_devices_store_verify(g, p.scope, p.generation, p.matched, now);
      if (!live.ok()) return fail<Done>(live.error());
      if (!*live) return fail<Done>(std::string(kCredentialGone));
      break;
    }
    case TrustedDeviceOutcome::kNone:
      if (!g.scope || !eq(*g.scope, p.scope) || !eq(g.generation, p.generation)) return fail<Done>(std::string(kRevoked));
      break;
    case TrustedDeviceOutcome::kLegacyDevice: {
      auto found = trusted_devices_store_find_legacy(g, p.scope, p.generation, p.matched, now);
      if (!found.ok()) return fail<Done>(found.error());
      if (!*found) return fail<Done>(std::string(kCredentialGone));
      break;
    }
  }
  return done(Done{});
}

Step<protocol::SecretBytes> trusted_devices_issue(const PendingTrustedDevice& p, const DeviceInfo& info, int64_t now) {
  using Token = protocol::SecretBytes;
  Held h;
  if (auto failed = open_checked<Token>(h, p.scope, now)) return *failed;
  Grants& g = h.grants;
  if (sodium_init() < 0) return fail<Token>("Could not initialize secure random generation");
  std::array<uint8_t, kTokenSize> raw{};
  randombytes_buf(raw.data(), raw.size());
  Token token(raw);
  sodium_memzero(raw.data(), raw.size());
  const Digest verifier = sha256(token.span());
  if (p.outcome == TrustedDeviceOutcome::kLegacyDevice) {
    if (auto st = trusted_devices_store_upgrade_legacy(g, p.scope, p.generation, p.matched, verifier, now); !st.ok()) {
      return fail<Token>(st.error());
    }
  } else {
    DeviceInfo d = info;
    d.time = now;
    d.expires_at = h.snapshot.expiration_days == 0 ? 0 : expiry_after_days(now, h.snapshot.expiration_days);
    if (auto st = trusted_devices_store_grant(g, p.scope, p.generation, verifier, std::move(d)); !st.ok()) {
      return fail<Token>(st.error());
    }
  }
  if (auto st = trusted_devices_store_save(*h.guard, g); !st.ok()) return fail<Token>(st.error(), true);
  return done(std::move(token));
}

kmr_common::config::LogThrottle& authority_warning_gate() {
  static cfg::LogThrottle gate{std::chrono::seconds(30)};
  return gate;
}

void warn_authority_unavailable(std::string_view error) {
  if (auto n = authority_warning_gate().check()) {
    KMR_LOG_WARN(logger, "{}",
                 cfg::with_occurrence_count(
                     "Trusted-device authority unavailable; continuing password/TOTP without trusted devices: " +
                         std::string(error),
                     *n));
  }
}

}  // namespace marivolte::trusted_devices
