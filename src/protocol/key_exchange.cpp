#include "protocol/key_exchange.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/session_cipher.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::key_exchange"};

using kmr_common::Bytes;
using kmr_common::make_error;

// The box of the exchange uses an all-zero nonce: every key pair is fresh.
const std::array<uint8_t, crypto_box_NONCEBYTES> kZeroNonce{};

void make_box_keypair(RandomSource& rng, PublicKey32& pk, Secret32& sk) {
  Secret32 seed;
  rng.fill(seed.mut_span());
  crypto_box_seed_keypair(pk.data(), sk.data(), seed.data());
}

}  // namespace

kmr_common::Result<SealedSessionKey> seal_new_session_key(const PublicKey32& their_public, RandomSource& rng) {
  SealedSessionKey out;
  Secret32 own_secret;
  make_box_keypair(rng, out.own_public, own_secret);
  rng.fill(out.key.mut_span());
  std::vector<uint8_t> sealed(crypto_box_MACBYTES + out.key.size());
  if (crypto_box_easy(sealed.data(), out.key.data(), out.key.size(), kZeroNonce.data(), their_public.data(),
                      own_secret.data()) != 0) {
    return make_error("Failed to seal the session key");
  }
  out.sealed = Bytes(std::move(sealed));
  return out;
}

std::string kx_version_not_offered_text(uint32_t requested, uint32_t offered) {
  return "Handshake failed: key exchange version " + std::to_string(requested) + " not offered, " +
         std::to_string(offered) + " was";
}

kmr_common::Result<Bytes> open_signed(const Bytes& signed_message, std::span<const uint8_t> public_key) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signed_message.size() < crypto_sign_BYTES) {
    return make_error(std::string(kSignatureMismatch));
  }
  std::vector<uint8_t> out(signed_message.size() - crypto_sign_BYTES);
  unsigned long long len = 0;
  if (crypto_sign_open(out.data(), &len, signed_message.data(), signed_message.size(), public_key.data()) != 0) {
    return make_error(std::string(kSignatureMismatch));
  }
  out.resize(static_cast<size_t>(len));
  return Bytes(std::move(out));
}

kmr_common::Result<std::pair<ControlledKeyExchange, kmr::Message>> ControlledKeyExchange::start(
    const Identity& id, RandomSource& rng) {
  if (id.signing_secret_key.size() != crypto_sign_SECRETKEYBYTES) {
    return make_error("No usable signing key pair for the key exchange");
  }
  if (id.webrtc && (!id.local_dtls_fingerprint || id.local_dtls_fingerprint->empty())) {
    return make_error(std::string(kWebRtcLocalFingerprintUnavailable));
  }
  ControlledKeyExchange kx;
  make_box_keypair(rng, kx.public_, kx.secret_);
  kx.offered_ = id.webrtc ? 0 : kMaxKeyExchangeVersion;

  kmr::IdPk idpk;
  idpk.id = id.device_id;
  idpk.pk = Bytes(kx.public_.data(), kx.public_.size());
  if (id.webrtc) idpk.dtls_fingerprint = *id.local_dtls_fingerprint;
  idpk.kx_version = kx.offered_;
  KMR_TRY_ASSIGN(Bytes body, idpk.write_to_bytes());

  std::vector<uint8_t> signed_bytes(crypto_sign_BYTES + body.size());
  unsigned long long len = 0;
  crypto_sign(signed_bytes.data(), &len, body.data(), body.size(), id.signing_secret_key.data());
  signed_bytes.resize(static_cast<size_t>(len));

  kmr::SignedId sid;
  sid.id = Bytes(std::move(signed_bytes));
  kmr::Message msg;
  msg.set_signed_id(std::move(sid));
  return std::pair<ControlledKeyExchange, kmr::Message>(std::move(kx), std::move(msg));
}

kmr_common::Result<ControlledKeyExchange::Outcome> ControlledKeyExchange::finish(
    const std::optional<Bytes>& answer) const {
  if (!answer) return make_error(std::string(kFailedToReceivePublicKey));
  auto parsed = kmr::Message::parse_from_bytes(*answer);
  if (!parsed.ok()) return make_error(std::string(kHandshakeInvalidFormat));
  Outcome out;
  if (!parsed->has_public_key()) {
    // The controlling side could not check our signature: it goes on in the clear.
    out.clear_reason = std::string(kHandshakeInvalidType);
    return out;
  }
  const kmr::PublicKey& pk = parsed->public_key();
  if (pk.asymmetric_value.empty()) {
    out.clear_reason = std::string(kHandshakeEmptyPublicKey);
    out.force_update_pk = true;
    return out;
  }
  if (pk.asymmetric_value.size() != 32) return make_error(std::string(kHandshakeInvalidSignKeyLength));
  KMR_TRY_ASSIGN(kmr_common::SecretKey32 opened,
                 kmr_common::open_session_key(pk.symmetric_value.span(), pk.asymmetric_value.span(),
                                              kmr_common::SecretKey32(secret_.span())));
  if (pk.kx_version > offered_) return make_error(kx_version_not_offered_text(pk.kx_version, offered_));
  // Our offer went in clear: a 0 here is a rewritten offer or answer, and one
  // key both ways would seal frame k of each direction under the same nonce.
  if (pk.kx_version == 0 && offered_ >= 1) return make_error(std::string(kOneKeyRefused));

  KeyInstall install;
  install.key = Secret32(opened.span());
  install.version = pk.kx_version;
  install.local_public = public_;
  std::memcpy(install.remote_public.data(), pk.asymmetric_value.data(), 32);
  install.offered = offered_;
  install.chosen = pk.kx_version;
  install.initiator = false;
  out.install = std::move(install);
  return out;
}

namespace {
// The answer that keys the stream for the ephemeral key of `idpk`.
kmr_common::Result<ControllingOutcome> seal_answer(const kmr::IdPk& idpk, bool webrtc, RandomSource& rng) {
  ControllingOutcome out;
  KeyInstall install;
  std::memcpy(install.remote_public.data(), idpk.pk.data(), 32);
  KMR_TRY_ASSIGN(SealedSessionKey sealed_key, seal_new_session_key(install.remote_public, rng));
  install.local_public = sealed_key.own_public;
  install.key = sealed_key.key;
  Bytes sealed = std::move(sealed_key.sealed);
  install.offered = idpk.kx_version;
  // WebRTC peers stay on version 0: the data channel has its own encryption.
  install.chosen = webrtc ? 0 : kmr_common::choose_key_exchange_version(idpk.kx_version);
  install.version = install.chosen;
  install.initiator = true;

  kmr::PublicKey reply;
  reply.asymmetric_value = Bytes(install.local_public.data(), install.local_public.size());
  reply.symmetric_value = std::move(sealed);
  reply.kx_version = install.chosen;
  out.reply.set_public_key(std::move(reply));
  out.install = std::move(install);
  return out;
}
}  // namespace

kmr_common::Result<ControllingOutcome> answer_signed_id(const ControllingPeer& peer, const Bytes& first,
                                                        RandomSource& rng) {
  ControllingOutcome out;
  auto insecure = [&](std::string reason) -> kmr_common::Result<ControllingOutcome> {
    // A WebRTC channel is only trusted when bound to the signed identity.
    if (peer.webrtc) return make_error(std::move(reason));
    out.insecure_reason = std::move(reason);
    return std::move(out);
  };

  auto parsed = kmr::Message::parse_from_bytes(first);
  const bool signed_id = parsed.ok() && parsed->has_signed_id();
  // A vouched key means the device signs first; anything else is a relay or
  // man in the middle asking for a clear stream, on every transport.
  if (!signed_id && peer.verified_key) return make_error(std::string(kKeyExchangeNotStarted));
  if (!signed_id) {
    return insecure("The peer did not start the key exchange");  // reply: a Message with no member
  }
  if (!peer.verified_key) {
    return insecure("No verified key for the peer");
  }
  // From here on a failed check is against a key we trust: abort, never downgrade.
  KMR_TRY_ASSIGN(Bytes body, open_signed(parsed->signed_id().id, *peer.verified_key));
  auto idpk = kmr::IdPk::parse_from_bytes(body);
  if (!idpk.ok()) return make_error(std::string(kHandshakeInvalidFormat));
  if (idpk->id != peer.peer_id) {
    KMR_LOG_WARN(logger, "{} (signed id {}, dialled {})", kPkMismatch, idpk->id, peer.peer_id);
    return make_error(std::string(kPkMismatch));
  }
  if (idpk->pk.size() != 32) return make_error(std::string(kWrongTheirPublicLength));
  if (peer.webrtc) {
    if (!peer.channel_dtls_fingerprint || peer.channel_dtls_fingerprint->empty()) {
      return make_error(std::string(kWebRtcFingerprintUnavailable));
    }
    if (idpk->dtls_fingerprint != *peer.channel_dtls_fingerprint) {
      return make_error(std::string(kWebRtcFingerprintNotBound));
    }
  }

  if (!peer.webrtc && idpk->kx_version == 0) return insecure(std::string(kOneKeyOffered));
  return seal_answer(*idpk, peer.webrtc, rng);
}

kmr_common::Result<ControllingOutcome> answer_unverified_signed_id(const Bytes& first, RandomSource& rng) {
  ControllingOutcome out;
  auto parsed = kmr::Message::parse_from_bytes(first);
  if (!parsed.ok() || !parsed->has_signed_id()) {
    out.started = false;
    out.insecure_reason = "The peer did not start the key exchange";
    return out;
  }
  // Nobody vouched for the signing key, so the signature cannot be checked;
  // the ephemeral key it covers still seals the stream against listeners.
  const Bytes& signed_bytes = parsed->signed_id().id;
  if (signed_bytes.size() <= crypto_sign_BYTES) {
    out.insecure_reason = std::string(kHandshakeInvalidFormat);
    return out;
  }
  auto idpk = kmr::IdPk::parse_from_bytes(
      Bytes(signed_bytes.data() + crypto_sign_BYTES, signed_bytes.size() - crypto_sign_BYTES));
  if (!idpk.ok()) {
    out.insecure_reason = std::string(kHandshakeInvalidFormat);
    return out;
  }
  if (idpk->pk.size() != 32) {
    out.insecure_reason = std::string(kWrongTheirPublicLength);
    return out;
  }
  // The signature is not checked here, so the offer may have been rewritten.
  if (idpk->kx_version == 0) {
    out.insecure_reason = std::string(kOneKeyOffered);
    return out;
  }
  return seal_answer(*idpk, false, rng);
}

}  // namespace marivolte::protocol
