/*
 * Checks the frame cipher and the key exchange against direct libsodium calls, so a mistake shared
 * by the sealing and opening sides still shows. Small helpers supply fixed keys and a fixed
 * transcript, and one of them plays the peer with nothing but a key and a frame number. The cipher
 * cases seal on one object, open on another and compare counters, since both ends must handle
 * frames in the same order to agree on the nonce. The other cases cover the per-direction keys
 * derived from a transcript, the choice of version and the unwrapping of a boxed session key.
 */
#include "kmr_common/transport/session_cipher.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

namespace kmr_common {
namespace {

// Counts up from the seed, wrapping at 256, so key_of(1) holds the bytes 1 to 32 and two different
// seeds give two different keys.
SecretKey32 key_of(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
  return SecretKey32(b);
}

// Version 1 on both fields and keys of the full 32 bytes make this transcript acceptable for
// derivation. Tests that need a mismatch or a failure copy it and alter one field.
KeyExchangeTranscript transcript() {
  KeyExchangeTranscript t;
  t.first_public_key.assign(32, 0x11);
  t.second_public_key.assign(32, 0x22);
  t.offered_version = 1;
  t.version = 1;
  return t;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What the peer must do to open frame number n: the counter as the nonce.
bool opens_with(const std::vector<uint8_t>& sealed, uint64_t n, const SecretKey32& key, std::string_view plain) {
  // The counter fills the first 8 of the 24 nonce bytes, lowest byte first, and the rest stay
  // zero: n = 1 gives 01 and then 23 zeros, n = 258 would give 02 01.
  uint8_t nonce[24] = {};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(n >> (8 * i));
  // Needs a frame of at least 16 bytes, the size of the tag, because the subtraction is unsigned.
  std::vector<uint8_t> out(sealed.size() - 16);
  if (crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce, key.data()) != 0) return false;
  return out == bytes(plain);
}

TEST(SessionCipher, SharedKeyUsesCounterNoncesFromOne) {
  SessionCipher c;
  c.set_key(key_of(1));
  for (uint64_t n = 1; n <= 3; ++n) {
    std::string text = "frame " + std::to_string(n);
    auto sealed = c.seal(bytes(text));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), text.size() + 16) << "tag then ciphertext";
    EXPECT_TRUE(opens_with(*sealed, n, key_of(1), text)) << n;
    // Opening the same frame under the next number has to fail, which shows that the check above
    // really depends on the counter.
    EXPECT_FALSE(opens_with(*sealed, n + 1, key_of(1), text));
  }
  // The counter holds the number of the last frame sealed, not of the next one: it starts at 0 and
  // is raised before use.
  EXPECT_EQ(c.send_counter(), 3u);
}

TEST(SessionCipher, OpenReversesSealAndCountsEveryFrame) {
  SessionCipher a, b;
  a.set_key(key_of(7));
  b.set_key(key_of(7));
  for (const char* text : {"", "x", "a longer frame"}) {
    auto sealed = a.seal(bytes(text));
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(b.open(*sealed).ok());
    // open() works on the vector it is given and leaves just the plaintext, so the former sealed
    // frame is compared with the text. The empty text travels as a bare 16-byte tag.
    EXPECT_EQ(*sealed, bytes(text));
  }
  // Reordered or tampered frames fail; the failed frame is counted too.
  auto f4 = *a.seal(bytes("four"));
  // Frame four is never given to b. After three good frames b tries number 4 on a frame that was
  // sealed as number 5, so it fails, and b's counter still moves from 3 to 4.
  auto f5 = *a.seal(bytes("five"));
  auto st = b.open(f5);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "decryption error");
  EXPECT_EQ(b.recv_counter(), 4u);
  (void)f4;
  // A flipped ciphertext bit fails where the untouched frame opens.
  SessionCipher s1, r1, r2;
  // Two receivers are needed because a failed open uses up a number: after rejecting the flipped
  // frame, r1 would try the untouched one as number 2.
  s1.set_key(key_of(8));
  r1.set_key(key_of(8));
  r2.set_key(key_of(8));
  auto f = *s1.seal(bytes("tamper me"));
  auto flipped = f;
  // Bytes 0 to 15 are the tag, so index 17 is the second byte of the ciphertext.
  flipped[17] ^= 1;
  EXPECT_FALSE(r1.open(flipped).ok());
  EXPECT_TRUE(r2.open(f).ok());
}

// The copying open the framed stream uses (the sealed frame stays in the
// read buffer): same plaintext and the same counting as open().
TEST(SessionCipher, OpenCopyMatchesOpenInPlace) {
  SessionCipher a, b, ref;
  a.set_key(key_of(9));
  b.set_key(key_of(9));
  ref.set_key(key_of(9));
  for (const char* text : {"a long first frame", "", "x"}) {
    auto sealed = a.seal(bytes(text));
    ASSERT_TRUE(sealed.ok());
    auto plain = b.open_copy(*sealed);
    ASSERT_TRUE(plain.ok()) << text;
    EXPECT_EQ(*plain, bytes(text));
    // This must come after open_copy(), because open() overwrites the sealed frame. That ref can
    // still open it also shows that open_copy() left its input unchanged.
    ASSERT_TRUE(ref.open(*sealed).ok());
  }
  // Failures count like open(): a short frame, a tampered one.
  std::vector<uint8_t> short_frame(15, 0);
  auto st = b.open_copy(short_frame);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "decryption error");
  auto tampered = *a.seal(bytes("tampered"));
  tampered[20] ^= 1;
  EXPECT_FALSE(b.open_copy(tampered).ok());
  // Three good frames plus two rejected ones give 5.
  EXPECT_EQ(b.recv_counter(), 5u);
}

// The in-place forms the framed stream builds and reads frames with give
// the bytes of seal() and take them back, under the same counters.
TEST(SessionCipher, InPlaceSealAndOpenMatchTheCopyingForms) {
  SessionCipher a, b, in_place_sender, in_place_receiver;
  // With one key and equal counters, sealing is deterministic, so the two senders must produce
  // identical bytes. Each pair therefore has to handle the same number of frames.
  for (SessionCipher* c : {&a, &b, &in_place_sender, &in_place_receiver}) c->set_key(key_of(4));
  for (const char* text : {"", "x", "a frame of some length to seal in place"}) {
    auto sealed = a.seal(bytes(text));
    ASSERT_TRUE(sealed.ok());
    // The caller leaves room for the tag in front of the plaintext. seal_in_place() fills that
    // room and encrypts the rest where it lies, so the buffer never changes size.
    std::vector<uint8_t> frame(SessionCipher::kSealOverhead, 0);
    const auto plain = bytes(text);
    frame.insert(frame.end(), plain.begin(), plain.end());
    ASSERT_TRUE(in_place_sender.seal_in_place(frame).ok());
    EXPECT_EQ(frame, *sealed) << text;
    ASSERT_TRUE(in_place_receiver.open_in_place(frame).ok()) << text;
    // Unlike open(), open_in_place() does not cut off the front: the plaintext stays behind the
    // tag room, and the reader has to skip kSealOverhead bytes.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + SessionCipher::kSealOverhead, frame.end()), plain);
    ASSERT_TRUE(b.open(*sealed).ok());
  }
  std::vector<uint8_t> short_frame(15, 0);
  EXPECT_EQ(in_place_receiver.open_in_place(short_frame).error(), "decryption error");
  // A buffer of 15 bytes cannot even hold the tag room, so sealing reports an error instead of
  // writing.
  EXPECT_FALSE(in_place_sender.seal_in_place(short_frame).ok());
  auto tampered = *a.seal(bytes("tampered"));
  tampered[3] ^= 1;
  EXPECT_EQ(in_place_receiver.open_in_place(tampered).error(), "decryption error");
  EXPECT_EQ(in_place_receiver.recv_counter(), 5u);
}

TEST(SessionCipher, FramesShorterThanTheTagAreErrorsNotMessages) {
  SessionCipher c;
  c.set_key(key_of(3));
  // 15 is the longest frame that cannot hold a tag. Length 0 matters too: an empty frame must not
  // pass for an empty message, which takes 16 bytes when sealed.
  for (size_t len : {0u, 1u, 2u, 15u}) {
    std::vector<uint8_t> frame(len, 0);
    auto st = c.open(frame);
    ASSERT_FALSE(st.ok()) << len;
    EXPECT_EQ(st.error(), "decryption error");
  }
}

TEST(SessionCipher, VersionOneKeysAreKeyedBlake2bOverTheTranscript) {
  auto t = transcript();
  // The 81-byte input, built independently of the code under test.
  auto expect_key = [&](uint8_t direction) {
    // Layout: 8 label bytes, the direction, two 4-byte versions with the low byte first (both 1
    // here), then the two public keys in order: 8 + 1 + 4 + 4 + 32 + 32 = 81.
    std::vector<uint8_t> in = {'v', 'l', 't', 'r', '-', 'k', 'x', '1', direction, 1, 0, 0, 0, 1, 0, 0, 0};
    in.insert(in.end(), t.first_public_key.begin(), t.first_public_key.end());
    in.insert(in.end(), t.second_public_key.begin(), t.second_public_key.end());
    EXPECT_EQ(in.size(), 81u);
    std::vector<uint8_t> out(32);
    auto k = key_of(9);
    // The exchanged secret goes in as the BLAKE2b key and is not part of the hashed input.
    crypto_generichash(out.data(), 32, in.data(), in.size(), k.data(), 32);
    return out;
  };
  for (uint8_t dir : {1, 2}) {
    auto k = derive_session_key(key_of(9), dir, t);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(std::vector<uint8_t>(k->data(), k->data() + 32), expect_key(dir)) << int(dir);
  }
  // Pinned: a change of label or layout breaks every installed peer.
  auto k1 = derive_session_key(key_of(9), 1, t);
  EXPECT_EQ(Bytes(k1->data(), 32).hex(), "52f513ba59d27aa32cb088f1d927bd6744f5096bc66c1c8d0baa975695e1f7b5");
}

TEST(SessionCipher, VersionOneOpensOnlyWithOppositeRoles) {
  auto t = transcript();
  SessionCipher controlling, controlled, same_role;
  ASSERT_TRUE(controlling.set_split_keys(key_of(5), true, t).ok());
  ASSERT_TRUE(controlled.set_split_keys(key_of(5), false, t).ok());
  ASSERT_TRUE(same_role.set_split_keys(key_of(5), true, t).ok());
  EXPECT_EQ(controlling.mode(), CipherMode::Split);

  auto to_controlled = *controlling.seal(bytes("hello"));
  // Taken before open() replaces the frame with its plaintext, since same_role needs the sealed
  // bytes.
  auto copy = to_controlled;
  ASSERT_TRUE(controlled.open(to_controlled).ok());
  EXPECT_EQ(to_controlled, bytes("hello"));
  // The frame was sealed with the direction 1 key, while a second controlling side expects
  // direction 2 on what it receives. A side therefore cannot open frames from its own role, such
  // as its own frames sent back to it.
  EXPECT_FALSE(same_role.open(copy).ok());

  auto back = *controlled.seal(bytes("world"));
  ASSERT_TRUE(controlling.open(back).ok());
  EXPECT_EQ(back, bytes("world"));

  // Direction 1 (controlling to controlled) is the derived key of byte 1.
  auto k1 = *derive_session_key(key_of(5), 1, t);
  // A new cipher is used because controlling has already spent number 1, and the frame is opened
  // below as number 1.
  SessionCipher fresh;
  ASSERT_TRUE(fresh.set_split_keys(key_of(5), true, t).ok());
  EXPECT_TRUE(opens_with(*fresh.seal(bytes("one")), 1, k1, "one"));
}

TEST(SessionCipher, AnyTranscriptDifferenceBreaksTheSession) {
  auto t = transcript();
  auto other = t;
  // The agreed version stays 1 on both sides and just the offer differs. Setting the keys succeeds
  // on each end, as neither can see the other's transcript; the mismatch appears when the first
  // frame is opened.
  other.offered_version = 2;
  SessionCipher a, b;
  ASSERT_TRUE(a.set_split_keys(key_of(5), true, t).ok());
  ASSERT_TRUE(b.set_split_keys(key_of(5), false, other).ok());
  auto f = *a.seal(bytes("x"));
  EXPECT_FALSE(b.open(f).ok());
}

TEST(SessionCipher, FailedDerivationKeepsTheOldKeysAndCounters) {
  SessionCipher a, b;
  a.set_key(key_of(1));
  b.set_key(key_of(1));
  auto f1 = *a.seal(bytes("before"));
  ASSERT_TRUE(b.open(f1).ok());
  auto bad = transcript();
  bad.second_public_key.resize(31);
  auto st = a.set_split_keys(key_of(2), true, bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "key exchange transcript has a public key of the wrong length");
  EXPECT_EQ(a.mode(), CipherMode::Shared);
  EXPECT_EQ(a.send_counter(), 1u);
  // Sealed as number 2 under the old key, which is what b expects next. Had the failed call reset
  // the counter, this frame would reuse nonce 1 with the same key and b would reject it.
  auto f2 = *a.seal(bytes("after"));
  ASSERT_TRUE(b.open(f2).ok());
  EXPECT_EQ(f2, bytes("after"));
}

TEST(SessionCipher, WipeSwitchesOffAndNewKeysRestartCounters) {
  SessionCipher c;
  c.set_key(key_of(1));
  (void)c.seal(bytes("x"));
  // Restarting at 0 goes together with the change of key: the next frame again takes nonce 1, but
  // under a key that has not used it.
  c.set_key(key_of(2));
  EXPECT_EQ(c.send_counter(), 0u);
  c.wipe();
  EXPECT_EQ(c.mode(), CipherMode::Off);
}

TEST(KeyExchange, VersionChoicePrefersDirectionalKeys) {
  // Offer 0 stays at 0, the shared-key scheme, and offers above 1 are capped at 1.
  EXPECT_EQ(choose_key_exchange_version(0), 0u);
  EXPECT_EQ(choose_key_exchange_version(1), 1u);
  EXPECT_EQ(choose_key_exchange_version(7), 1u) << "newer peers get what we speak";
}

TEST(KeyExchange, OpenSessionKey) {
  uint8_t our_pk[32], our_sk[32], their_pk[32], their_sk[32];
  crypto_box_keypair(our_pk, our_sk);
  crypto_box_keypair(their_pk, their_sk);
  SecretKey32 own(std::span<const uint8_t, 32>(our_sk, 32));
  // Plays the peer: boxes the plaintext from their secret key to our public key under an all-zero
  // nonce. open_session_key() takes no nonce argument, so both ends have to rely on this fixed
  // one.
  auto seal = [&](std::vector<uint8_t> plain) {
    std::vector<uint8_t> out(plain.size() + crypto_box_MACBYTES);
    uint8_t nonce[24] = {};
    EXPECT_EQ(crypto_box_easy(out.data(), plain.data(), plain.size(), nonce, our_pk, their_sk), 0);
    return out;
  };
  auto key = open_session_key(seal(std::vector<uint8_t>(32, 0x42)), their_pk, own);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->data()[31], 0x42);

  // Each case fails at a different point: a genuine box with a public key cut to 31 bytes, a box
  // of the right size (32 + 16) that does not authenticate, one shorter than its tag, and one that
  // opens properly but holds 31 bytes.
  struct Case {
    std::vector<uint8_t> sealed;
    size_t pk_len;
    const char* error;
  } cases[] = {
      {seal(std::vector<uint8_t>(32)), 31, "Handshake failed: pk length 31"},
      {std::vector<uint8_t>(48, 1), 32, "Handshake failed: box decryption failure"},
      {std::vector<uint8_t>(3, 1), 32, "Handshake failed: box decryption failure"},
      {seal(std::vector<uint8_t>(31)), 32, "Handshake failed: invalid secret key length from peer"},
  };
  for (const auto& c : cases) {
    auto r = open_session_key(c.sealed, std::span<const uint8_t>(their_pk, c.pk_len), own);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(their_public_key_or_error(std::nullopt).error(), "Wrong their public length in key exchange");
}

}  // namespace
}  // namespace kmr_common
