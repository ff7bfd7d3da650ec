// The controlled side's trusted-device step of a login: the grant record
// taken from the login request, the check of a presented token and the
// enrolment that issues a new one after a two-factor login that asked to
// trust the device.
//
// A token is kTokenSize random bytes, opaque to the peer; the store keeps
// only its SHA-256. It counts only for the peer id and hardware id it was
// issued to, within its validity, and while the permanent password and
// salt are those it was issued under. Every refusal gives the peer the same
// text, so a guesser learns nothing about which check failed; the reason is
// logged here without the token.
//
// The check and the enrolment do file work under the store lock: callers
// run them on a blocking worker. Threading: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "protocol/secret.hpp"
#include "trusted_devices/settings.hpp"

namespace marivolte::trusted_devices {

inline constexpr std::string_view kAuthenticationFailed = "Trusted-device authentication failed";
inline constexpr std::string_view kEnrollmentFailed = "Trusted-device enrollment failed";

// What the step takes from the login request; the token leaves the request.
struct GrantRecord {
  protocol::SecretBytes token;
  bool supported = false;
  std::string peer_id;
  std::string name;
  std::string platform;
  std::vector<uint8_t> hwid;
};

// The connection's trusted-device context: who may be enrolled, and whether
// the peer asked for it with its two-factor code.
struct Context {
  bool supported = false;
  bool trust_this_device = false;
  std::string peer_id;
  std::string name;
  std::string platform;
  std::vector<uint8_t> hwid;
};

struct HostCheck {
  bool trusted = false;
  Context context;
  bool second_factor_required = true;
};

// Takes the token out of the request (emptied there, whatever the outcome).
// A token of another size is refused before any lookup.
kmr_common::Result<GrantRecord> trusted_device_grant_record(kmr::LoginRequest& request);

// Without a token: not trusted, the second factor stays. With one: trusted
// when a valid grant of this peer and hardware id holds its digest.
kmr_common::Result<HostCheck> trusted_devices_host_check(GrantRecord record, bool second_factor_required,
                                                         uint64_t now_ms);

// Records a grant for the context and returns its token. `expiry_days` 0: never.
kmr_common::Result<protocol::SecretBytes> trusted_devices_enroll(const Context& context, uint64_t now_ms,
                                                                 uint32_t expiry_days);

}  // namespace marivolte::trusted_devices
