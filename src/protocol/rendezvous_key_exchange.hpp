// The device side of the key exchange that encrypts a TCP or WebSocket link to
// the rendezvous server. The server speaks first with its signed ephemeral
// key; the device answers with its own ephemeral key and a sealed session key.
//
// The link's own task (rendezvous_link::secure_connection) moves the frames
// and installs the key; these are its pure steps, plus the requester's check
// of the peer identity that the server signs. Pure functions, any thread.
#pragma once

#include <optional>
#include <string_view>

#include "kmr_common/rendezvous.hpp"
#include "protocol/key_exchange.hpp"

namespace marivolte::protocol {

// The 11 bytes in front of KeyExchangeParams inside KeyExchange.signed_params;
// the server and every client use the same.
inline constexpr std::string_view kKeyExchangeParamsLabel = "VELTRANO-KX";
static_assert(kKeyExchangeParamsLabel.size() == 11);

inline constexpr std::string_view kInvalidServerKey = "Handshake failed: invalid public key from rendezvous server";
inline constexpr std::string_view kInvalidKeyExchangeMessage = "Handshake failed: invalid key exchange message";
inline constexpr std::string_view kKxSignatureMismatch = "Signature mismatch in key exchange";
inline constexpr std::string_view kKxMissingSignedParams = "Missing or invalid signed key exchange parameters";
inline constexpr std::string_view kKxParamsMismatch = "Key exchange version or public key does not match its signature";
inline constexpr std::string_view kNoKeyExchangeMessage = "Handshake failed: no key exchange message from rendezvous server";

// The configured server key: strict Base64 (canonical padding) of exactly 32
// bytes; otherwise kInvalidServerKey.
kmr_common::Result<PublicKey32> decode_rendezvous_server_key(std::string_view base64);

struct RendezvousKeyExchange {
  kmr::RendezvousMessage reply;  // key_exchange with [own ephemeral key, sealed session key]
  KeyInstall install;
};
// Steps 2 to 4: checks the server's first message and builds the answer.
kmr_common::Result<RendezvousKeyExchange> answer_server_key_exchange(const PublicKey32& server_key,
                                                                     const kmr::RendezvousMessage& first,
                                                                     RandomSource& rng);

// The requester's reading of PunchHoleResponse.pk (and RelayResponse.pk): the
// peer's long-term key when the server's signature verifies with `server_key`
// and the signed IdPk names `wanted_id` with a 32-byte key. Otherwise nothing,
// logged as kInvalidServerKey: the peer handshake then treats the peer's
// SignedId as unverifiable.
std::optional<PublicKey32> verified_peer_key(const kmr_common::Bytes& signed_pk, const PublicKey32& server_key,
                                             std::string_view wanted_id);

}  // namespace marivolte::protocol
