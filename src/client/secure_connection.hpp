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
// A peer dialled by address has no vouched key: its signed ephemeral key is
// answered all the same, so the stream is sealed against anyone listening,
// but the peer's identity stays unverified (logged); the key the stream was
// sealed for is reported as the session's fingerprint. A peer that sends no
// signed id first stays in clear, and its first frame is put back on the
// stream for the session.
//
// One task per stream; the stream is not shared while this runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/key_exchange.hpp"
#include "protocol/random.hpp"

namespace marivolte::client {

inline constexpr uint64_t kFirstFrameTimeoutMs = 18000;
inline constexpr std::string_view kResetByPeer = "Reset by the peer";
inline constexpr std::string_view kPeerIdentityUnverified =
    "The session is encrypted, but the peer's identity is unverified (dialled by address, no vouched key)";
inline constexpr std::string_view kInvalidRendezvousKey = "Handshake failed: invalid public key from rendezvous server";

struct SecureOutcome {
  // The peer's long-term key, whenever the rendezvous signature on it verified.
  std::optional<protocol::PublicKey32> peer_key;
  // A peer dialled by address: the key it signed and the stream was sealed
  // for (nobody vouched for it; it is what a person can compare).
  std::optional<protocol::PublicKey32> sealed_key = std::nullopt;
  bool secured = false;
  // Why the stream stays in clear (empty when secured).
  std::string insecure_reason;
};

struct SecureEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  protocol::RandomSource* random = &protocol::system_random();
};

struct ConnectOutcome;
struct ReachEnv;
struct PunchAttempt;
struct DirectInputs;
struct RelayRequest;
class SessionInterface;

// The controlling side's connect chain; the records are in client/reach.hpp.
class Client {
 public:
  // A peer id or address to a connected peer stream, keyed when the peer's
  // key was vouched for. Errors beginning "Failed" end in ": Please try later".
  static boost::asio::awaitable<kmr_common::Result<ConnectOutcome>> start(std::string peer, std::string key,
                                                                          std::string token, kmr::ConnType conn_type,
                                                                          std::shared_ptr<SessionInterface> interface,
                                                                          ReachEnv env);
  static boost::asio::awaitable<kmr_common::Result<ConnectOutcome>> connect_via_rendezvous(
      std::string peer, std::string key, std::string token, kmr::ConnType conn_type,
      std::shared_ptr<SessionInterface> interface, ReachEnv env);
  // One punch-hole attempt through the rendezvous server.
  static boost::asio::awaitable<kmr_common::Result<ConnectOutcome>> connect(PunchAttempt attempt, ReachEnv env);
  // The direct legs after a punch, with the relay as fallback; the outcome's
  // first five members.
  static boost::asio::awaitable<kmr_common::Result<ConnectOutcome>> connect_direct(DirectInputs in, ReachEnv env);
  // Has the rendezvous server arrange a relay, then connects to it.
  static boost::asio::awaitable<kmr_common::Result<kmr_common::Stream>> request_relay(RelayRequest r, ReachEnv env);
  // Meets the peer on the relay server under a known uuid.
  static boost::asio::awaitable<kmr_common::Result<kmr_common::Stream>> connect_relay(
      std::string uuid, std::string relay_server, std::string peer_id, std::string key, bool ipv4,
      kmr::ConnType conn_type, ReachEnv env);

  // `rendezvous_key` is the server's key as Base64; empty: the built-in key.
  static boost::asio::awaitable<kmr_common::Result<SecureOutcome>> secure_connection(
      kmr_common::Stream& stream, std::string peer_id, kmr_common::Bytes signed_pk, std::string rendezvous_key,
      SecureEnv env = SecureEnv());
  // `target` is the dialled address, for the log.
  static boost::asio::awaitable<kmr_common::Result<SecureOutcome>> secure_address_connection(
      kmr_common::Stream& stream, std::string target, SecureEnv env = SecureEnv());
};

}  // namespace marivolte::client
