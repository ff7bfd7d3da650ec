#include "protocol/key_exchange.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/bytes_codec.hpp"
#include "protocol/stream_key.hpp"

namespace marivolte::protocol {
namespace {

using kmr_common::Bytes;

// An in-memory byte pipe per direction, cut into frames by the transport's
// length framing: what one end sends the other receives, frame by frame.
struct FramedPipe {
  struct Direction {
    kmr_common::ReadBuffer bytes;
    kmr_common::BytesCodec codec;
  };
  Direction to_controlling, to_controlled;
  static void send(Direction& d, const kmr::Message& m) {
    std::vector<uint8_t> wire;
    ASSERT_TRUE(d.codec.encode(m.write_to_bytes().value().span(), wire).ok());
    d.bytes.append(wire);
  }
  static std::optional<Bytes> receive(Direction& d) {
    auto frame = d.codec.decode(d.bytes);
    EXPECT_TRUE(frame.ok());
    if (!frame.ok() || !*frame) return std::nullopt;  // nothing within the wait
    return **frame;
  }
};

struct SigningKeys {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  explicit SigningKeys(uint8_t seed_byte) {
    std::array<uint8_t, 32> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};

class KeyExchangeTest : public ::testing::Test {
 protected:
  SigningKeys device{1};
  SigningKeys stranger{2};
  DeterministicRandom rng_controlled{11};
  DeterministicRandom rng_controlling{22};
  FramedPipe pipe;
  kmr::Message signed_id;

  ControlledKeyExchange::Identity identity(bool webrtc = false) {
    ControlledKeyExchange::Identity id;
    id.device_id = "123456789";
    id.signing_secret_key = device.sk;
    id.webrtc = webrtc;
    if (webrtc) id.local_dtls_fingerprint = "sha-256 AA:BB";
    return id;
  }
  ControllingPeer peer(bool webrtc = false) {
    ControllingPeer p;
    p.peer_id = "123456789";
    p.verified_key = device.pk;
    p.webrtc = webrtc;
    if (webrtc) p.channel_dtls_fingerprint = "sha-256 AA:BB";
    return p;
  }
  // The controlled side's exchange after its SignedId went into the pipe.
  ControlledKeyExchange start(bool webrtc = false) {
    auto started = ControlledKeyExchange::start(identity(webrtc), rng_controlled);
    EXPECT_TRUE(started.ok()) << started.error();
    FramedPipe::send(pipe.to_controlling, started->second);
    signed_id = started->second;
    return std::move(started->first);
  }
  // What the last start() signed, read from its signed id as a peer reads it.
  kmr::IdPk sent_idpk() const {
    auto body = open_signed(signed_id.signed_id().id, device.pk);
    EXPECT_TRUE(body.ok());
    auto idpk = kmr::IdPk::parse_from_bytes(body.ok() ? *body : Bytes());
    EXPECT_TRUE(idpk.ok());
    return idpk.ok() ? *idpk : kmr::IdPk();
  }
  // A first frame carrying `idpk` signed with `sk`; with `keep_signature_of`,
  // that signed id's signature in front of `idpk` instead (a rewrite on the path).
  static Bytes signed_id_of(const kmr::IdPk& idpk, const std::array<uint8_t, 64>& sk,
                            const kmr::Message* keep_signature_of = nullptr) {
    Bytes body = idpk.write_to_bytes().value();
    std::vector<uint8_t> sig(crypto_sign_BYTES + body.size());
    unsigned long long len = 0;
    crypto_sign(sig.data(), &len, body.data(), body.size(), sk.data());
    if (keep_signature_of != nullptr) {
      const Bytes& old = keep_signature_of->signed_id().id;
      std::copy_n(old.data(), crypto_sign_BYTES, sig.begin());
    }
    kmr::SignedId sid;
    sid.id = Bytes(std::move(sig));
    kmr::Message m;
    m.set_signed_id(std::move(sid));
    return m.write_to_bytes().value();
  }
  // A hand-made answer to the last start(), sealing `key` from a fresh box key pair.
  Bytes answer(std::vector<uint8_t> key, uint32_t version) {
    std::array<uint8_t, 32> pk{}, sk{};
    crypto_box_keypair(pk.data(), sk.data());
    std::vector<uint8_t> sealed(crypto_box_MACBYTES + key.size());
    std::array<uint8_t, crypto_box_NONCEBYTES> nonce{};
    const kmr::IdPk theirs = sent_idpk();
    std::array<uint8_t, 32> their_pk{};
    EXPECT_EQ(theirs.pk.size(), their_pk.size());
    std::copy_n(theirs.pk.data(), std::min(theirs.pk.size(), their_pk.size()), their_pk.begin());
    EXPECT_EQ(crypto_box_easy(sealed.data(), key.data(), key.size(), nonce.data(), their_pk.data(), sk.data()), 0);
    kmr::PublicKey p;
    p.asymmetric_value = Bytes(pk.data(), pk.size());
    p.symmetric_value = Bytes(std::move(sealed));
    p.kx_version = version;
    kmr::Message m;
    m.set_public_key(std::move(p));
    return m.write_to_bytes().value();
  }
};

TEST_F(KeyExchangeTest, BothSidesInstallTheSameKey) {
  for (bool webrtc : {false, true}) {
    SCOPED_TRACE(webrtc ? "webrtc" : "tcp");
    ControlledKeyExchange kx = start(webrtc);
    EXPECT_EQ(sent_idpk().kx_version, webrtc ? 0u : 1u);

    auto first = FramedPipe::receive(pipe.to_controlling);
    ASSERT_TRUE(first);
    auto controlling = answer_signed_id(peer(webrtc), *first, rng_controlling);
    ASSERT_TRUE(controlling.ok()) << controlling.error();
    ASSERT_TRUE(controlling->secured());
    FramedPipe::send(pipe.to_controlled, controlling->reply);

    auto controlled = kx.finish(FramedPipe::receive(pipe.to_controlled));
    ASSERT_TRUE(controlled.ok()) << controlled.error();
    ASSERT_TRUE(controlled->install);
    const KeyInstall& a = *controlled->install;
    const KeyInstall& b = *controlling->install;
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.version, webrtc ? 0u : 1u);
    EXPECT_EQ(b.version, a.version);
    EXPECT_EQ(a.local_public, b.remote_public);
    EXPECT_EQ(a.remote_public, b.local_public);
    EXPECT_EQ(a.offered, webrtc ? 0u : 1u);
    EXPECT_EQ(a.offered, b.offered);
    EXPECT_FALSE(controlled->force_update_pk);
  }
}

// The values handed to the transport make the two ciphers agree.
TEST_F(KeyExchangeTest, InstalledKeysGiveMatchingTransportCiphers) {
  ControlledKeyExchange kx = start();
  auto controlling = answer_signed_id(peer(), *FramedPipe::receive(pipe.to_controlling), rng_controlling);
  ASSERT_TRUE(controlling.ok());
  auto controlled = kx.finish(controlling->reply.write_to_bytes().value());
  ASSERT_TRUE(controlled.ok() && controlled->install);
  const KeyInstall& a = *controlling->install;
  const KeyInstall& b = *controlled->install;
  EXPECT_TRUE(a.initiator);
  EXPECT_FALSE(b.initiator);
  auto ca = kmr_common::SessionCipher::derive_directional_keys(transport_key(a), a.initiator, key_exchange_transcript(a));
  auto cb = kmr_common::SessionCipher::derive_directional_keys(transport_key(b), b.initiator, key_exchange_transcript(b));
  ASSERT_TRUE(ca.ok() && cb.ok());
  const std::vector<uint8_t> hello{'h', 'i'};
  for (int i = 0; i < 2; ++i) {
    auto sealed = ca->seal(hello);
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(cb->open(*sealed).ok());
    EXPECT_EQ(*sealed, hello);
    auto back = cb->seal(hello);
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(ca->open(*back).ok());
  }
}

TEST_F(KeyExchangeTest, ControlledSideFailureTexts) {
  ControlledKeyExchange kx = start();
  const std::vector<uint8_t> key32(32, 7);
  auto text = [&](const std::optional<Bytes>& a) {
    auto r = kx.finish(a);
    return r.ok() ? std::string("ok") : r.error();
  };
  auto with = [&](size_t asym, size_t sym) {
    kmr::PublicKey p;
    p.asymmetric_value = Bytes(std::vector<uint8_t>(asym, 1));
    p.symmetric_value = Bytes(std::vector<uint8_t>(sym, 1));
    kmr::Message m;
    m.set_public_key(std::move(p));
    return m.write_to_bytes().value();
  };

  EXPECT_EQ(text(std::nullopt), "Failed to receive public key");
  EXPECT_EQ(text(Bytes::from_hex("ff ff ff")), "Handshake failed: invalid message format");
  EXPECT_EQ(text(with(16, 48)), "Handshake failed: invalid public sign key length from peer");
  // Too short to hold a box: the opening fails, whatever the length.
  EXPECT_EQ(text(with(32, 10)), "Handshake failed: box decryption failure");
  EXPECT_EQ(text(with(32, 48)), "Handshake failed: box decryption failure");
  EXPECT_EQ(text(answer(std::vector<uint8_t>(31, 7), 1)), "Handshake failed: invalid secret key length from peer");
  EXPECT_EQ(text(answer(key32, 2)), "Handshake failed: key exchange version 2 not offered, 1 was");
  // One key both ways against an offer of two: a rewritten answer, or a
  // controlling side that honoured a rewritten offer.
  EXPECT_EQ(text(answer(key32, 0)), "Handshake failed: key exchange version 0 refused, one key for both directions");
  EXPECT_EQ(text(answer(key32, 1)), "ok");
}

TEST_F(KeyExchangeTest, ControlledSideRefusesVersionAboveWebRtcOffer) {
  ControlledKeyExchange kx = start(/*webrtc=*/true);
  auto r = kx.finish(answer(std::vector<uint8_t>(32, 7), 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Handshake failed: key exchange version 1 not offered, 0 was");
}

TEST_F(KeyExchangeTest, ControlledSideFallsBackToPlainWhenPeerDeclines) {
  ControlledKeyExchange kx = start();
  // A Message with no member: the peer could not check us; stay unencrypted
  // and say why (the caller logs it with the peer's address).
  auto none = kx.finish(kmr::Message().write_to_bytes().value());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->install);
  EXPECT_FALSE(none->force_update_pk);
  EXPECT_TRUE(none->clear_reason.starts_with("Handshake failed: invalid message type")) << none->clear_reason;
  // An empty PublicKey: unencrypted, and the device key may be registered again.
  kmr::Message empty_pk;
  empty_pk.set_public_key(kmr::PublicKey());
  auto declined = kx.finish(empty_pk.write_to_bytes().value());
  ASSERT_TRUE(declined.ok());
  EXPECT_FALSE(declined->install);
  EXPECT_TRUE(declined->force_update_pk);
  EXPECT_EQ(declined->clear_reason, kHandshakeEmptyPublicKey);
}

TEST_F(KeyExchangeTest, ControlledSideNeedsFingerprintOnWebRtc) {
  auto id = identity(true);
  id.local_dtls_fingerprint.reset();
  auto r = ControlledKeyExchange::start(id, rng_controlled);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WebRTC local DTLS fingerprint unavailable");
}

TEST_F(KeyExchangeTest, ControllingSideGoesPlainOnlyWithoutAKnownKey) {
  start();
  Bytes first = *FramedPipe::receive(pipe.to_controlling);
  // No verified key: unencrypted with an empty Message, pending the user's consent.
  ControllingPeer unknown = peer();
  unknown.verified_key.reset();
  auto r = answer_signed_id(unknown, first, rng_controlling);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->secured());
  EXPECT_FALSE(r->insecure_reason.empty());
  EXPECT_EQ(r->reply.union_case(), kmr::Message::UnionCase::kNone);
  // A first frame that is not signed_id, with no key known: the same.
  auto not_signed = answer_signed_id(unknown, kmr::Message().write_to_bytes().value(), rng_controlling);
  ASSERT_TRUE(not_signed.ok());
  EXPECT_FALSE(not_signed->secured());
  // With a vouched key, on every transport, it is an error and never a clear answer.
  for (bool webrtc : {false, true}) {
    for (const Bytes& first_frame : {kmr::Message().write_to_bytes().value(), Bytes::from_string("\xff\xff junk")}) {
      auto r2 = answer_signed_id(peer(webrtc), first_frame, rng_controlling);
      ASSERT_FALSE(r2.ok());
      EXPECT_EQ(r2.error(), kKeyExchangeNotStarted);
    }
  }
  // On WebRTC neither goes on.
  ControllingPeer rtc_unknown = peer(true);
  rtc_unknown.verified_key.reset();
  EXPECT_FALSE(answer_signed_id(rtc_unknown, first, rng_controlling).ok());
}

TEST_F(KeyExchangeTest, ControllingSideAbortsWhenAKnownKeyCheckFails) {
  auto error_of = [&](const ControllingPeer& p, const Bytes& first) {
    auto r = answer_signed_id(p, first, rng_controlling);
    return r.ok() ? std::string("ok") : r.error();
  };
  start();
  Bytes first = *FramedPipe::receive(pipe.to_controlling);

  ControllingPeer wrong_key = peer();
  wrong_key.verified_key = stranger.pk;  // signed by someone else: no silent downgrade
  EXPECT_EQ(error_of(wrong_key, first), "Signature mismatch");

  ControllingPeer other_id = peer();
  other_id.peer_id = "987654321";
  EXPECT_EQ(error_of(other_id, first), "pk mismatch");

  // A signed IdPk whose key is not 32 bytes.
  kmr::IdPk bad;
  bad.id = "123456789";
  bad.pk = Bytes(std::vector<uint8_t>(31, 3));
  EXPECT_EQ(error_of(peer(), signed_id_of(bad, device.sk)), "Wrong their public length");
}

// An offer of one key for both directions is never keyed off WebRTC: on a
// stream by address anyone on the path can rewrite the offer (its signature
// is not checked there), and one key both ways seals frame k of each
// direction under the same key and nonce. The stream goes in clear with the
// insecure outcome, which waits for the user's yes.
TEST_F(KeyExchangeTest, ControllingSideNeverKeysAnOfferOfOneKey) {
  start();
  kmr::IdPk offer = sent_idpk();
  ASSERT_EQ(offer.kx_version, 1u);
  offer.kx_version = 0;
  // The path attacker's rewrite keeps the old signature; the device's own offer of 0 is signed.
  const Bytes rewritten = signed_id_of(offer, device.sk, /*keep_signature_of=*/&signed_id);
  const Bytes signed_zero = signed_id_of(offer, device.sk);
  struct Case {
    const char* what;
    kmr_common::Result<ControllingOutcome> outcome;
  };
  Case cases[] = {
      {"by address, rewritten", answer_unverified_signed_id(rewritten, rng_controlling)},
      {"by address, signed", answer_unverified_signed_id(signed_zero, rng_controlling)},
      {"vouched key, signed", answer_signed_id(peer(), signed_zero, rng_controlling)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.outcome.ok()) << c.outcome.error();
    EXPECT_FALSE(c.outcome->secured());
    EXPECT_TRUE(c.outcome->started);
    EXPECT_EQ(c.outcome->insecure_reason, kOneKeyOffered);
    EXPECT_EQ(c.outcome->reply.union_case(), kmr::Message::UnionCase::kNone);
  }
  // A vouched key still catches the rewrite itself.
  auto vouched = answer_signed_id(peer(), rewritten, rng_controlling);
  ASSERT_FALSE(vouched.ok());
  EXPECT_EQ(vouched.error(), kSignatureMismatch);
  // (WebRTC offers 0 and is keyed with 0: BothSidesInstallTheSameKey.)
}

TEST_F(KeyExchangeTest, ControllingSideChecksWebRtcFingerprint) {
  start(true);
  Bytes first = *FramedPipe::receive(pipe.to_controlling);
  ControllingPeer other = peer(true);
  other.channel_dtls_fingerprint = "sha-256 CC:DD";
  auto r = answer_signed_id(other, first, rng_controlling);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)");
  ControllingPeer none = peer(true);
  none.channel_dtls_fingerprint.reset();
  r = answer_signed_id(none, first, rng_controlling);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WebRTC DTLS fingerprint unavailable");
}

TEST(SealNewSessionKey, TheRecipientOpensTheSameKey) {
  std::array<uint8_t, 32> their_pk{}, their_sk{};
  crypto_box_keypair(their_pk.data(), their_sk.data());
  DeterministicRandom rng(3);
  auto sealed = seal_new_session_key(their_pk, rng);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  ASSERT_EQ(sealed->sealed.size(), 48u);
  std::array<uint8_t, 32> opened{};
  const std::array<uint8_t, crypto_box_NONCEBYTES> nonce{};
  ASSERT_EQ(crypto_box_open_easy(opened.data(), sealed->sealed.data(), 48, nonce.data(), sealed->own_public.data(),
                                 their_sk.data()),
            0);
  EXPECT_EQ(Secret32(opened), sealed->key);
  auto again = seal_new_session_key(their_pk, rng);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->own_public, sealed->own_public) << "a fresh pair for every exchange";
}

}  // namespace
}  // namespace marivolte::protocol
