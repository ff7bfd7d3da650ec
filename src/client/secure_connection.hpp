// The controlling side's half of the peer key exchange on a stream that the
// rendezvous server brought about (punched, relayed, WebRTC).
//
// The peer's long-term key counts only when the rendezvous server's signature
// on it verifies and names the peer. Without such a key the peer is answered
// at once with an empty Message and the stream stays in clear; with it, the
// peer's signed id must verify: a signature that does not is answered with
// an empty PublicKey (so the peer registers its key again) and fails, never
// falls back to clear. Insecure outcomes are reported to the caller, which
// must have the user's consent before any credential goes out.
//
// One task per stream; the stream is not shared while this runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/key_exchange.hpp"
#include "protocol/random.hpp"

namespace marivolte::client {

inline constexpr uint64_t kFirstFrameTimeoutMs = 18000;
inline constexpr std::string_view kResetByPeer = "Reset by the peer";
inline constexpr std::string_view kInvalidRendezvousKey = "Handshake failed: invalid public key from rendezvous server";

struct SecureOutcome {
  // The peer's long-term key, whenever the rendezvous signature on it verified.
  std::optional<protocol::PublicKey32> peer_key;
  bool secured = false;
  // Why the stream stays in clear (empty when secured).
  std::string insecure_reason;
};

struct SecureEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  protocol::RandomSource* random = &protocol::system_random();
};

class Client {
 public:
  // `rendezvous_key` is the server's key as Base64; empty: the built-in key.
  static boost::asio::awaitable<kmr_common::Result<SecureOutcome>> secure_connection(
      kmr_common::Stream& stream, std::string peer_id, kmr_common::Bytes signed_pk, std::string rendezvous_key,
      SecureEnv env = {});
};

}  // namespace marivolte::client
