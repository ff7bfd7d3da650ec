// SessionCipher: per-frame encryption of a peer stream after the key exchange.
//
// Each frame is a libsodium secret box (16-byte tag, then the ciphertext);
// the nonce is a per-direction frame counter (u64 little-endian, then 16 zero
// bytes), starting at 1 after every key change, so the two sides agree without
// sending it. Key-exchange version 0 uses the session key for both directions
// (mode Shared); version 1 derives one key per direction from the session key
// and the exchange transcript (mode Split).
//
// Version 0 seals both directions with the same key and the same counter
// values, i.e. nonce reuse across directions. Handshake code therefore picks
// version 1 whenever the peer offers it (choose_key_exchange_version) and
// version 0 is logged when it is installed.
//
// Keys are wiped when replaced, when the cipher is switched off and when it is
// destroyed. Owned by one stream; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace kmr_common {

// 32 secret bytes, wiped on destruction and when moved from.
class SecretKey32 {
 public:
  SecretKey32() = default;
  explicit SecretKey32(std::span<const uint8_t, 32> bytes);
  // Nothing unless exactly 32 bytes.
  static std::optional<SecretKey32> from(std::span<const uint8_t> bytes);
  SecretKey32(const SecretKey32& o) : bytes_(o.bytes_) {}
  SecretKey32(SecretKey32&& o) noexcept;
  SecretKey32& operator=(const SecretKey32& o);
  SecretKey32& operator=(SecretKey32&& o) noexcept;
  ~SecretKey32() { wipe(); }

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  static constexpr size_t size() { return 32; }
  std::span<const uint8_t, 32> span() const { return bytes_; }
  void wipe();

 private:
  std::array<uint8_t, 32> bytes_{};
};

enum class CipherMode { Off, Shared, Split };

// What both sides saw of the key exchange; feeds the version-1 derivation.
struct KeyExchangeTranscript {
  std::vector<uint8_t> first_public_key;   // the controlling side's ephemeral key
  std::vector<uint8_t> second_public_key;  // the controlled side's ephemeral key
  uint32_t offered_version = 0;
  uint32_t version = 0;
};

// The newest key-exchange version this build speaks.
inline constexpr uint32_t kKeyExchangeVersion = 1;

// The version to use against a peer that offers up to `offered`: version 1
// whenever offered, version 0 only when the peer offers nothing else.
// Header-only, so the protocol rules use it without linking the transport.
constexpr uint32_t choose_key_exchange_version(uint32_t offered) { return offered >= 1 ? kKeyExchangeVersion : 0; }

// One frame's key and counter, taken from the cipher in frame order on the
// stream's thread, so the sealing or opening itself may run on another
// thread while the cipher goes on. The key copy is wiped with it.
class FrameKey {
 public:
  // As SessionCipher's functions of the same names, under this frame's counter.
  Status seal_to(std::span<const uint8_t> frame, std::span<uint8_t> out) const;
  Status seal_in_place(std::span<uint8_t> frame) const;
  Status open_to(uint8_t* plain, const uint8_t* sealed, size_t sealed_len) const;
  Status open_in_place(std::span<uint8_t> sealed) const;

 private:
  friend class SessionCipher;
  FrameKey(const SecretKey32& key, uint64_t counter) : key_(key), counter_(counter) {}
  SecretKey32 key_;
  uint64_t counter_;
};

class SessionCipher {
 public:
  SessionCipher() = default;
  SessionCipher(SessionCipher&&) noexcept;
  SessionCipher& operator=(SessionCipher&&) noexcept;
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;
  ~SessionCipher() { wipe(); }

  CipherMode mode() const { return mode_; }
  uint64_t send_counter() const { return send_counter_; }
  uint64_t recv_counter() const { return recv_counter_; }

  // Bytes a sealed frame adds to its plaintext (the tag).
  static constexpr size_t kSealOverhead = 16;
  // Tag + ciphertext of the frame under the next send counter.
  Result<std::vector<uint8_t>> seal(std::span<const uint8_t> frame);
  // The same into `out`, which must hold exactly frame.size() + kSealOverhead
  // bytes and not overlap the frame.
  Status seal_to(std::span<const uint8_t> frame, std::span<uint8_t> out);
  // Seals in place: `frame` is kSealOverhead bytes of room for the tag, then
  // the plaintext, which is replaced by its ciphertext (the same bytes as
  // seal() gives).
  Status seal_in_place(std::span<uint8_t> frame);
  // Opens a received frame in place: on success its plaintext is the part
  // after the first kSealOverhead bytes. The same rules as open().
  Status open_in_place(std::span<uint8_t> sealed);
  // Replaces a received frame by its plaintext, or fails with "decryption
  // error". Every frame counts, the failed ones too. A frame too short to
  // hold the tag is an error: nothing unauthenticated is ever handed out.
  Status open(std::vector<uint8_t>& frame);
  // The plaintext of a received frame that stays where it is (a read buffer).
  Result<std::vector<uint8_t>> open_copy(std::span<const uint8_t> sealed);
  // The same as a buffer that skips the zero fill.
  Result<UninitVector> open_to_buffer(std::span<const uint8_t> sealed);

  // The next frame to send or receive, counted now and sealed or opened
  // later through the returned key (seal_to and open_to take it the same way).
  FrameKey next_send_key();
  FrameKey next_recv_key();
  // The key next_recv_key() would give, without counting the frame; and
  // whether a key so taken is still the next one (no frame counted and no
  // key changed since).
  FrameKey peek_recv_key() const;
  bool is_next_recv_key(const FrameKey& k) const;

  // Version 0: one key for both directions.
  void set_key(SecretKey32 key);
  // Version 1: directional keys. On failure the cipher is left as it was.
  Status set_split_keys(SecretKey32 session_key, bool initiator, const KeyExchangeTranscript& t);
  // Wipes the keys and switches encryption off (raw forwarding).
  void wipe();

  // A complete Split-mode cipher (what set_split_keys installs).
  static Result<SessionCipher> derive_directional_keys(SecretKey32 session_key, bool initiator,
                                                       const KeyExchangeTranscript& t);

 private:
  Status open_to(uint8_t* plain, const uint8_t* sealed, size_t sealed_len);

  CipherMode mode_ = CipherMode::Off;
  SecretKey32 primary_key_;
  SecretKey32 receive_key_;
  uint64_t send_counter_ = 0;
  uint64_t recv_counter_ = 0;
};

// BLAKE2b-256 keyed by the session key over the 81-byte input: label (8),
// direction (1), offered version (4 LE), version (4 LE), both public keys.
// Direction 1 is controlling to controlled, 2 the reverse.
Result<SecretKey32> derive_session_key(const SecretKey32& session_key, uint8_t direction,
                                       const KeyExchangeTranscript& t);

// The controlled side's opening of the session key sealed for its ephemeral key.
Result<SecretKey32> open_session_key(std::span<const uint8_t> sealed, std::span<const uint8_t> their_pk,
                                     const SecretKey32& own_sk);

// The controlling side's check of the peer's ephemeral public key.
inline constexpr std::string_view kWrongTheirPublicLengthInKeyExchange = "Wrong their public length in key exchange";
Result<std::array<uint8_t, 32>> their_public_key_or_error(const std::optional<std::array<uint8_t, 32>>& pk);

}  // namespace kmr_common
