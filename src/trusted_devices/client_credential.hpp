// The controlling side's trusted-device credentials: the token a host issued
// after a two-factor login that asked to trust this device, kept per peer id
// in that peer's settings file, sealed, and bound to the host's signing key
// as the rendezvous server vouched for it.
//
// A token goes back only on a keyed stream to the same host key, so neither
// an unkeyed stream nor another device answering for that id ever sees it.
// A refusal by the host forgets it. Tokens are wiped and never logged.
//
// File work under the peer settings' own lock; callers on the session loop
// may call these directly (a small file). Threading: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "protocol/secret.hpp"

namespace marivolte::trusted_devices {

using HostKey = std::array<uint8_t, 32>;

// The stored token for the peer when it was issued by this host key; none
// on an unkeyed stream, for another key, or when nothing (readable) is kept.
std::optional<protocol::SecretBytes> client_credential(std::string_view peer_id, bool keyed,
                                                       const std::optional<HostKey>& host_key);
kmr_common::Status store_client_credential(std::string_view peer_id, const std::optional<HostKey>& host_key,
                                           std::span<const uint8_t> token);
kmr_common::Status forget_client_credential(std::string_view peer_id);

}  // namespace marivolte::trusted_devices
