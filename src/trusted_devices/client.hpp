// The controlling side's trusted-device credentials: the token a host issued
// after a two-factor login that asked to trust this device, kept per peer in
// that peer's settings file as a `SavedToken` (the token sealed with the
// machine key) and bound to an issuer, so it is never presented to another
// host or through another rendezvous set.
//
// The issuer is "direct-ip:" + the address for a direct connection, else the
// sorted rendezvous server list as compact JSON, together with the host's
// key from the secure handshake. A credential goes out only on a stream
// encrypted to that key (any other stream gets no state at all). Nothing is deleted when the
// host refuses a token: a later enrolment overwrites it. Tokens are wiped
// and never logged.
//
// The session's io loop creates the state after the handshake and owns it
// for the connection; the load and store do file work (callers on the
// session loop run them on a blocking worker). Threading: any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "protocol/secret.hpp"
#include "trusted_devices/records.hpp"

namespace marivolte::trusted_devices {

struct TrustedDeviceClientState {
  std::string peer_id;
  std::string ns;  // the issuer namespace
  std::optional<Digest> host_key;
  bool host_supports_v2 = false;
  bool remember_requested = false;
  bool hardware_id_sent = false;
};

inline constexpr std::string_view kUnsolicited = "Host returned an unsolicited trusted-device credential";
inline constexpr std::string_view kNotRemembered = "Login succeeded, but the host did not remember this device";
inline constexpr std::string_view kInvalidIssued = "Invalid issued trusted-device credential";

// The state for a connection, or none when it uses no credential (no
// encrypted stream to a known host key). `servers`: the
// session's own rendezvous server when it has one, else the configured list.
std::optional<TrustedDeviceClientState> trusted_devices_client_issuer(std::string_view peer_id,
                                                                      std::vector<std::string> servers, bool secured,
                                                                      const std::optional<Digest>& host_key);

// The stored token for the state's issuer, or none (nothing stored, another
// issuer, or a stored text that does not open: then a throttled warning).
// An error only when the peer's store cannot be read.
kmr_common::Result<std::optional<protocol::SecretBytes>> trusted_devices_client_decrypt(
    const TrustedDeviceClientState& state);

kmr_common::Status trusted_devices_client_store(const TrustedDeviceClientState& state, std::span<const uint8_t> token,
                                                const std::string& username, const std::string& hostname,
                                                const std::string& platform);

// The throttled log lines of this side.
void warn_credential_unavailable(std::string_view error);
void log_storage_error(std::string_view error);

}  // namespace marivolte::trusted_devices
