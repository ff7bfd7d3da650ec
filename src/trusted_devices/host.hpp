// The controlled side's trusted-device authority: the steps a login takes
// through the grant store. After the right password the connection builds
// the login context (`trusted_device_grant_record`) and checks the presented
// credential (`trusted_devices_check_token`): a live token grant or a live
// legacy device lets the login skip the second factor. Just before access
// the result is re-checked (`trusted_devices_authenticate`) and, when the
// peer asked with an accepted code, a new credential is issued
// (`trusted_devices_issue`).
//
// A credential is kTokenSize random bytes; the store keeps only its SHA-256.
// The scope and generation read at the check travel in the pending state,
// so a revocation between the steps is seen. A failure of the storage itself
// is marked `authority_unavailable`: a login that already passed its code
// then goes on without trusted devices.
//
// The check, re-check and issue do file work under the storage lock:
// callers run them on a blocking worker. Threading: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "protocol/secret.hpp"
#include "trusted_devices/storage.hpp"

namespace marivolte::trusted_devices {

inline constexpr size_t kTokenSize = 32;
inline constexpr std::string_view kAuthenticationFailed = "Trusted-device authentication failed";
inline constexpr std::string_view kEnrollmentFailed = "Trusted-device enrollment failed";
inline constexpr std::string_view kNeedsTwoFactor = "Trusted devices require two-factor authentication to be enabled";
inline constexpr std::string_view kSettingsChanged =
    "Trusted-device authentication settings changed; reconnect and authenticate again";
inline constexpr std::string_view kCredentialGone =
    "Trusted-device credential expired or was revoked; reconnect and authenticate again";

enum class TrustedDeviceOutcome { kToken = 0, kLegacyDevice = 1, kNone = 2 };

// What the steps take from the login request; the token leaves the request.
struct TrustedDeviceLoginContext {
  std::optional<Digest> token_verifier;  // SHA-256 of a 32-byte token; other sizes count as none
  std::optional<Digest> binding_digest;  // none for an empty hwid
  bool v2_supported = false;
};

struct TokenCheck {
  TrustedDeviceOutcome outcome = TrustedDeviceOutcome::kNone;
  Digest matched{};  // the verifier (Token) or the binding digest (LegacyDevice)
  Digest scope{};
  Digest generation{};
};

// What the connection keeps between the check and the logon answer.
struct PendingTrustedDevice {
  bool issue = false;
  TrustedDeviceOutcome outcome = TrustedDeviceOutcome::kNone;
  Digest matched{};
  Digest scope{};
  Digest generation{};
};

// A step's failure; `authority_unavailable` marks the storage's own.
struct StepFailure {
  std::string text;
  bool authority_unavailable = false;
};
template <class T>
struct Step {
  Step() = default;
  // A failed worker task is an ordinary failure.
  Step(kmr_common::Error e) : failure{std::move(e.text), false} {}  // NOLINT
  std::optional<T> value;
  StepFailure failure;
  bool ok() const { return value.has_value(); }
};
struct Done {};

// Takes the token out of the request (emptied there, whatever the outcome).
kmr_common::Result<TrustedDeviceLoginContext> trusted_device_grant_record(kmr::LoginRequest& request);

// Under the lock: snapshot, settings and scope checks, then the grants.
Step<TokenCheck> trusted_devices_check_token(const Digest& scope, const std::optional<Digest>& verifier,
                                             const std::optional<Digest>& binding_digest, int64_t now);
// The re-check before access.
Step<Done> trusted_devices_authenticate(const PendingTrustedDevice& pending, int64_t now);
// A fresh token granted to the device (`info`: id, name, platform). A legacy
// device is upgraded instead.
Step<protocol::SecretBytes> trusted_devices_issue(const PendingTrustedDevice& pending, const DeviceInfo& info,
                                                  int64_t now);

// "Trusted-device authority unavailable; continuing ..." through a 30 s throttle.
void warn_authority_unavailable(std::string_view error);
kmr_common::config::LogThrottle& authority_warning_gate();

}  // namespace marivolte::trusted_devices
