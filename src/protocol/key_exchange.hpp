// The peer key exchange, both sides, without I/O.
//
// Controlled side:  ControlledKeyExchange::start() gives the SignedId message;
//                   finish() reads the controlling side's answer and yields the
//                   session key to install (or "stay unencrypted").
// Controlling side: answer_signed_id() checks the SignedId against the peer's
//                   key from the rendezvous server and yields the answer to
//                   send plus the key to install, or an insecure outcome that
//                   needs the user's "insecure-connection" consent.
// The caller moves the frames and installs the key with
// Stream::set_key_for_version (KeyInstall carries every value it needs).
// Secret keys live in Secret32 and are wiped when dropped. One exchange per
// connection, used by that connection's task only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "protocol/random.hpp"
#include "protocol/secret.hpp"

namespace marivolte::protocol {

using PublicKey32 = std::array<uint8_t, 32>;

// What Stream::set_key_for_version needs after a successful exchange.
struct KeyInstall {
  Secret32 key;             // the opened 32-byte session key
  uint32_t version = 0;     // the chosen key-exchange version
  PublicKey32 local_public{};   // this side's ephemeral key
  PublicKey32 remote_public{};  // the other side's ephemeral key
  uint32_t offered = 0;
  uint32_t chosen = 0;
  // The side that sealed the key: the controlling side, or the device on its
  // link to the rendezvous server. It sends in direction 1.
  bool initiator = false;
};

inline constexpr uint32_t kMaxKeyExchangeVersion = 1;

// Texts of the exchange, exactly as peers and logs show them.
inline constexpr std::string_view kFailedToReceivePublicKey = "Failed to receive public key";
inline constexpr std::string_view kHandshakeInvalidFormat = "Handshake failed: invalid message format";
inline constexpr std::string_view kHandshakeInvalidType = "Handshake failed: invalid message type";
inline constexpr std::string_view kHandshakeEmptyPublicKey = "Handshake failed: empty public key from peer";
inline constexpr std::string_view kHandshakeInvalidSignKeyLength =
    "Handshake failed: invalid public sign key length from peer";
inline constexpr std::string_view kWebRtcLocalFingerprintUnavailable = "WebRTC local DTLS fingerprint unavailable";
inline constexpr std::string_view kWebRtcFingerprintUnavailable = "WebRTC DTLS fingerprint unavailable";
inline constexpr std::string_view kWebRtcFingerprintNotBound =
    "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)";
inline constexpr std::string_view kSignatureMismatch = "Signature mismatch";
inline constexpr std::string_view kKeyExchangeNotStarted =
    "Key exchange failed: the peer did not send its signed id first";
inline constexpr std::string_view kWrongTheirPublicLength = "Wrong their public length";
inline constexpr std::string_view kPkMismatch = "pk mismatch";
inline constexpr std::string_view kKxVersion1NotForWebRtc = "key exchange version 1 does not apply to WebRTC";
// An offer or an answer of one key for both directions on a stream that is
// not WebRTC: whoever can rewrite the clear first frame can ask for it.
inline constexpr std::string_view kOneKeyOffered =
    "The peer offered one key for both directions (key exchange version 0)";
inline constexpr std::string_view kOneKeyRefused =
    "Handshake failed: key exchange version 0 refused, one key for both directions";

// "Handshake failed: key exchange version 1 not offered, 0 was"
std::string kx_version_not_offered_text(uint32_t requested, uint32_t offered);

// Opens a libsodium combined-form signature ("signature ‖ message") with an
// Ed25519 public key; "Signature mismatch" when it does not verify.
kmr_common::Result<kmr_common::Bytes> open_signed(const kmr_common::Bytes& signed_message,
                                                  std::span<const uint8_t> public_key);

// A fresh session key sealed (crypto_box, zero nonce) to `their_public` with a
// fresh ephemeral pair, whose secret half is wiped before returning. The one
// sealing step of the peer handshake and of the rendezvous link.
struct SealedSessionKey {
  PublicKey32 own_public{};
  kmr_common::Bytes sealed;  // 48 bytes: authenticator, then the ciphertext
  Secret32 key;
};
kmr_common::Result<SealedSessionKey> seal_new_session_key(const PublicKey32& their_public, RandomSource& rng);

class ControlledKeyExchange {
 public:
  struct Identity {
    std::string device_id;
    std::span<const uint8_t> signing_secret_key;  // 64-byte Ed25519 secret key
    bool webrtc = false;
    std::optional<std::string> local_dtls_fingerprint;  // WebRTC streams only
  };

  // Builds the SignedId message with a fresh ephemeral key pair. Fails on a
  // WebRTC stream without a local fingerprint, or without a usable key pair.
  static kmr_common::Result<std::pair<ControlledKeyExchange, kmr::Message>> start(const Identity& id,
                                                                                  RandomSource& rng);

  struct Outcome {
    // Set when the session is to be encrypted.
    std::optional<KeyInstall> install;
    // The peer declined encryption with an empty PublicKey: register the
    // device key again ("Force to update pk"), when a rendezvous server gave
    // the peer that key.
    bool force_update_pk = false;
    // Without an install: why the stream stays in clear, for the log.
    std::string clear_reason;
  };
  // `answer` is the controlling side's first frame, or nothing when none came
  // within the 18 s wait. An error ends the connection before login; so does
  // an answer of version 0 to an offer of 1 (kOneKeyRefused).
  kmr_common::Result<Outcome> finish(const std::optional<kmr_common::Bytes>& answer) const;

 private:
  ControlledKeyExchange() = default;
  Secret32 secret_;
  PublicKey32 public_{};
  uint32_t offered_ = 0;
};

// The controlling side's view of the peer.
struct ControllingPeer {
  std::string peer_id;
  // The peer's long-term signing key, from a rendezvous answer whose IdPk
  // verified with the server key and named this peer; nothing when unknown.
  std::optional<PublicKey32> verified_key;
  bool webrtc = false;
  std::optional<std::string> channel_dtls_fingerprint;  // WebRTC streams only
};

struct ControllingOutcome {
  kmr::Message reply;  // to send in answer to the first frame
  // Present: install it and the session is encrypted.
  std::optional<KeyInstall> install;
  // Without an install the connection is unencrypted: the user must agree
  // ("insecure-connection") before any credential goes out.
  std::string insecure_reason;
  // False when the first frame was no signed id: the peer expects no answer
  // and the frame belongs to the session.
  bool started = true;
  bool secured() const { return install.has_value(); }
};

// `first` is the controlled side's first frame. An error aborts the connection:
// a key check that failed against a known key is never downgraded silently.
// Off WebRTC an offer of version 0 is never keyed: the outcome is insecure
// (kOneKeyOffered), so the stream runs in clear only after the user's yes.
kmr_common::Result<ControllingOutcome> answer_signed_id(const ControllingPeer& peer,
                                                        const kmr_common::Bytes& first, RandomSource& rng);


// A peer dialled by address, whose signing key nobody vouched for: its signed
// ephemeral key is answered as a vouched one is (the stream is sealed, the
// identity unverified). A signed id that cannot be read, or that offers
// version 0, is answered with an empty Message and the stream stays in clear,
// as is every peer that does not start the exchange.
kmr_common::Result<ControllingOutcome> answer_unverified_signed_id(const kmr_common::Bytes& first,
                                                                   RandomSource& rng);

}  // namespace marivolte::protocol
