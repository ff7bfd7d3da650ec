#include "kmr_common/transport/session_cipher.hpp"

#include <sodium.h>

#include <cstring>
#include <new>
#include <string>


namespace kmr_common {

namespace {

// Fixed for every installation: both sides must derive the same keys.
constexpr char kDeriveLabel[8] = {'v', 'l', 't', 'r', '-', 'k', 'x', '1'};

static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_NONCEBYTES == 24);
static_assert(crypto_secretbox_MACBYTES == SessionCipher::kSealOverhead);

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce_of(uint64_t counter) {
  std::array<uint8_t, crypto_secretbox_NONCEBYTES> n{};
  for (int i = 0; i < 8; ++i) n[i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

void put_u32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

SecretKey32::SecretKey32(std::span<const uint8_t, 32> bytes) { std::memcpy(bytes_.data(), bytes.data(), 32); }

std::optional<SecretKey32> SecretKey32::from(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  return SecretKey32(std::span<const uint8_t, 32>(bytes.data(), 32));
}

SecretKey32::SecretKey32(SecretKey32&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }

SecretKey32& SecretKey32::operator=(const SecretKey32& o) {
  if (this != &o) bytes_ = o.bytes_;
  return *this;
}

SecretKey32& SecretKey32::operator=(SecretKey32&& o) noexcept {
  if (this != &o) {
    bytes_ = o.bytes_;
    o.wipe();
  }
  return *this;
}

void SecretKey32::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

SessionCipher::SessionCipher(SessionCipher&& o) noexcept
    : mode_(o.mode_),
      primary_key_(std::move(o.primary_key_)),
      receive_key_(std::move(o.receive_key_)),
      send_counter_(o.send_counter_),
      recv_counter_(o.recv_counter_) {
  o.wipe();
}

SessionCipher& SessionCipher::operator=(SessionCipher&& o) noexcept {
  if (this != &o) {
    wipe();
    mode_ = o.mode_;
    primary_key_ = std::move(o.primary_key_);
    receive_key_ = std::move(o.receive_key_);
    send_counter_ = o.send_counter_;
    recv_counter_ = o.recv_counter_;
    o.wipe();
  }
  return *this;
}

Result<std::vector<uint8_t>> SessionCipher::seal(std::span<const uint8_t> frame) {
  std::vector<uint8_t> out;
  try {
    out.resize(frame.size() + kSealOverhead);
  } catch (const std::bad_alloc&) {
    return make_error("out of memory");
  } catch (const std::length_error&) {
    return make_error("out of memory");
  }
  KMR_TRY(seal_to(frame, out));
  return out;
}

Status FrameKey::seal_to(std::span<const uint8_t> frame, std::span<uint8_t> out) const {
  if (out.size() != frame.size() + SessionCipher::kSealOverhead) return make_error("seal buffer of the wrong size");
  auto nonce = nonce_of(counter_);
  crypto_secretbox_easy(out.data(), frame.data(), frame.size(), nonce.data(), key_.data());
  return ok_status();
}

Status FrameKey::seal_in_place(std::span<uint8_t> frame) const {
  if (frame.size() < SessionCipher::kSealOverhead) return make_error("seal buffer of the wrong size");
  auto nonce = nonce_of(counter_);
  // Detached with message and ciphertext at the same address: libsodium
  // encrypts in place without first moving the bytes.
  uint8_t* plain = frame.data() + SessionCipher::kSealOverhead;
  crypto_secretbox_detached(plain, frame.data(), plain, frame.size() - SessionCipher::kSealOverhead, nonce.data(),
                            key_.data());
  return ok_status();
}

Status FrameKey::open_to(uint8_t* plain, const uint8_t* sealed, size_t sealed_len) const {
  if (sealed_len < crypto_secretbox_MACBYTES) return make_error("decryption error");
  auto nonce = nonce_of(counter_);
  // libsodium allows the message and ciphertext to overlap exactly.
  if (crypto_secretbox_open_easy(plain, sealed, sealed_len, nonce.data(), key_.data()) != 0)
    return make_error("decryption error");
  return ok_status();
}

FrameKey SessionCipher::next_send_key() {
  ensure_sodium();
  return FrameKey(primary_key_, ++send_counter_);
}

FrameKey SessionCipher::next_recv_key() {
  ensure_sodium();
  return FrameKey(mode_ == CipherMode::Split ? receive_key_ : primary_key_, ++recv_counter_);
}

FrameKey SessionCipher::peek_recv_key() const {
  ensure_sodium();
  return FrameKey(mode_ == CipherMode::Split ? receive_key_ : primary_key_, recv_counter_ + 1);
}

bool SessionCipher::is_next_recv_key(const FrameKey& k) const {
  const SecretKey32& key = mode_ == CipherMode::Split ? receive_key_ : primary_key_;
  return mode_ != CipherMode::Off && k.counter_ == recv_counter_ + 1 &&
         sodium_memcmp(k.key_.data(), key.data(), SecretKey32::size()) == 0;
}

Status SessionCipher::seal_to(std::span<const uint8_t> frame, std::span<uint8_t> out) {
  if (out.size() != frame.size() + kSealOverhead) return make_error("seal buffer of the wrong size");
  return next_send_key().seal_to(frame, out);
}

Status SessionCipher::seal_in_place(std::span<uint8_t> frame) {
  if (frame.size() < kSealOverhead) return make_error("seal buffer of the wrong size");
  return next_send_key().seal_in_place(frame);
}

Status FrameKey::open_in_place(std::span<uint8_t> sealed) const {
  if (sealed.size() < crypto_secretbox_MACBYTES) return make_error("decryption error");
  auto nonce = nonce_of(counter_);
  uint8_t* body = sealed.data() + crypto_secretbox_MACBYTES;
  if (crypto_secretbox_open_detached(body, body, sealed.data(), sealed.size() - crypto_secretbox_MACBYTES,
                                     nonce.data(), key_.data()) != 0)
    return make_error("decryption error");
  return ok_status();
}

Status SessionCipher::open_in_place(std::span<uint8_t> sealed) { return next_recv_key().open_in_place(sealed); }

Status SessionCipher::open_to(uint8_t* plain, const uint8_t* sealed, size_t sealed_len) {
  return next_recv_key().open_to(plain, sealed, sealed_len);
}

Status SessionCipher::open(std::vector<uint8_t>& frame) {
  KMR_TRY(open_to(frame.data(), frame.data(), frame.size()));
  frame.resize(frame.size() - crypto_secretbox_MACBYTES);
  return ok_status();
}

Result<std::vector<uint8_t>> SessionCipher::open_copy(std::span<const uint8_t> sealed) {
  KMR_TRY_ASSIGN(UninitVector plain, open_to_buffer(sealed));
  return std::vector<uint8_t>(plain.begin(), plain.end());
}

Result<UninitVector> SessionCipher::open_to_buffer(std::span<const uint8_t> sealed) {
  UninitVector plain;
  if (sealed.size() >= crypto_secretbox_MACBYTES) {
    try {
      plain.resize(sealed.size() - crypto_secretbox_MACBYTES);
    } catch (const std::bad_alloc&) {
      ++recv_counter_;  // the frame counts all the same
      return make_error("out of memory");
    }
  }
  KMR_TRY(open_to(plain.data(), sealed.data(), sealed.size()));
  return plain;
}

void SessionCipher::set_key(SecretKey32 key) {
  wipe();
  primary_key_ = std::move(key);
  mode_ = CipherMode::Shared;
}

Status SessionCipher::set_split_keys(SecretKey32 session_key, bool initiator, const KeyExchangeTranscript& t) {
  KMR_TRY_ASSIGN(SessionCipher derived, derive_directional_keys(std::move(session_key), initiator, t));
  *this = std::move(derived);
  return ok_status();
}

void SessionCipher::wipe() {
  primary_key_.wipe();
  receive_key_.wipe();
  mode_ = CipherMode::Off;
  send_counter_ = 0;
  recv_counter_ = 0;
}

Result<SessionCipher> SessionCipher::derive_directional_keys(SecretKey32 session_key, bool initiator,
                                                             const KeyExchangeTranscript& t) {
  KMR_TRY_ASSIGN(SecretKey32 k1, derive_session_key(session_key, 1, t));
  KMR_TRY_ASSIGN(SecretKey32 k2, derive_session_key(session_key, 2, t));
  session_key.wipe();
  SessionCipher c;
  c.mode_ = CipherMode::Split;
  c.primary_key_ = initiator ? std::move(k1) : std::move(k2);
  c.receive_key_ = initiator ? std::move(k2) : std::move(k1);
  return c;
}

Result<SecretKey32> derive_session_key(const SecretKey32& session_key, uint8_t direction,
                                       const KeyExchangeTranscript& t) {
  ensure_sodium();
  if (t.first_public_key.size() != 32 || t.second_public_key.size() != 32)
    return make_error("key exchange transcript has a public key of the wrong length");
  uint8_t head[8 + 1 + 4 + 4];
  std::memcpy(head, kDeriveLabel, 8);
  head[8] = direction;
  put_u32_le(head + 9, t.offered_version);
  put_u32_le(head + 13, t.version);
  crypto_generichash_state st;
  SecretKey32 out;
  bool ok = crypto_generichash_init(&st, session_key.data(), session_key.size(), out.size()) == 0 &&
            crypto_generichash_update(&st, head, sizeof head) == 0 &&
            crypto_generichash_update(&st, t.first_public_key.data(), 32) == 0 &&
            crypto_generichash_update(&st, t.second_public_key.data(), 32) == 0 &&
            crypto_generichash_final(&st, out.data(), out.size()) == 0;
  sodium_memzero(&st, sizeof st);
  if (!ok) return make_error("key derivation failed");
  return out;
}

Result<SecretKey32> open_session_key(std::span<const uint8_t> sealed, std::span<const uint8_t> their_pk,
                                     const SecretKey32& own_sk) {
  ensure_sodium();
  if (their_pk.size() != crypto_box_PUBLICKEYBYTES)
    return make_error("Handshake failed: pk length " + std::to_string(their_pk.size()));
  if (sealed.size() < crypto_box_MACBYTES) return make_error("Handshake failed: box decryption failure");
  std::vector<uint8_t> plain(sealed.size() - crypto_box_MACBYTES);
  uint8_t nonce[crypto_box_NONCEBYTES] = {};
  int rc = crypto_box_open_easy(plain.data(), sealed.data(), sealed.size(), nonce, their_pk.data(), own_sk.data());
  if (rc != 0) {
    sodium_memzero(plain.data(), plain.size());
    return make_error("Handshake failed: box decryption failure");
  }
  auto key = SecretKey32::from(plain);
  sodium_memzero(plain.data(), plain.size());
  if (!key) return make_error("Handshake failed: invalid secret key length from peer");
  return std::move(*key);
}

Result<std::array<uint8_t, 32>> their_public_key_or_error(const std::optional<std::array<uint8_t, 32>>& pk) {
  if (!pk) return make_error(std::string(kWrongTheirPublicLengthInKeyExchange));
  return *pk;
}

}  // namespace kmr_common
