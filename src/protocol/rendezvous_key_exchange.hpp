// The device side of the key exchange that encrypts a TCP or WebSocket link to
// the rendezvous server. The server speaks first with its signed ephemeral
// key; the device answers with its own ephemeral key and a sealed session key.
//
// secure_rendezvous_link() runs the whole device side in order over callbacks
// that move frames and install the key (Stream::set_key_for_version); the
// caller's task runs it, the callbacks are called on that task.
#pragma once

#include <functional>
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
inline constexpr std::string_view kKxWrongTheirPublicLength = "Wrong their public length in key exchange";
inline constexpr std::string_view kKxMissingSignedParams = "Missing or invalid signed key exchange parameters";
inline constexpr std::string_view kKxParamsMismatch = "Key exchange version or public key does not match its signature";
inline constexpr std::string_view kNoKeyExchangeMessage = "Handshake failed: no key exchange message from rendezvous server";

// The configured server key (Base64 text of 32 bytes).
kmr_common::Result<PublicKey32> decode_rendezvous_server_key(std::string_view base64);

struct RendezvousKeyExchange {
  kmr::RendezvousMessage reply;  // key_exchange with [own ephemeral key, sealed session key]
  KeyInstall install;
};
// Steps 2 to 4: checks the server's first message and builds the answer.
kmr_common::Result<RendezvousKeyExchange> answer_server_key_exchange(const PublicKey32& server_key,
                                                                     const kmr::RendezvousMessage& first,
                                                                     RandomSource& rng);

struct RendezvousLinkIo {
  // The server's first frame, or nothing when none came within 18 s.
  std::function<std::optional<kmr_common::Bytes>()> receive;
  std::function<kmr_common::Status(const kmr::RendezvousMessage&)> send;
  std::function<kmr_common::Status(const KeyInstall&)> install_key;
};
// Decodes the key before reading anything, answers, installs the key and logs
// "Connection secured".
kmr_common::Status secure_rendezvous_link(std::string_view server_key_base64, const RendezvousLinkIo& io,
                                          RandomSource& rng);

}  // namespace marivolte::protocol
