// Sealed secrets at rest: a secret box keyed by the machine.
//
// The key is the machine id (cut or zero-padded to 32 bytes), made anew for
// every call and wiped afterwards; when the machine id cannot be read, the
// device's public key stands in. Opening also tries the public key of the
// stored key pair, so data sealed while the machine id was unreadable still
// opens. Binary forms: 0x01 + 24-byte nonce + box (current) or the box alone
// with a zero nonce (legacy). Text form: "00" + strict standard base64.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace kmr_common::config {

// Base64 in the standard alphabet or the URL-safe one ("-" and "_" for "+"
// and "/"), with "=" padding unless url_safe_no_padding; decoding is strict
// (no white space, padding as the alphabet says, unused bits zero). The one
// Base64 codec of the tree.
enum class Base64Alphabet { standard, url_safe, url_safe_no_padding };
std::string base64_encode(std::span<const uint8_t> data, Base64Alphabet alphabet = Base64Alphabet::standard);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text,
                                                  Base64Alphabet alphabet = Base64Alphabet::standard);

namespace password_security {

// The length limit every caller passes: longer secrets are not sealed.
inline constexpr size_t kSealMaxLen = 128;

enum class Crypt { seal, open };

// Seals (never fails) or opens data.
Result<std::vector<uint8_t>> symmetric_crypt(std::span<const uint8_t> data, Crypt mode);

// Longer than 2 characters, "00", and a base64 body of more than 15 bytes.
bool looks_sealed(std::string_view text);
bool looks_sealed(std::span<const uint8_t> data);

// "00" + base64 of the sealed text for version "00"; a text that looks sealed
// comes back unchanged (logged), one over max_len characters as the empty text.
std::string encrypt_str_or_original(std::string_view text, std::string_view version, size_t max_len);
std::vector<uint8_t> encrypt_vec_or_original(std::span<const uint8_t> data, std::string_view version,
                                             size_t max_len);

template <class T>
struct Opened {
  T value;
  bool opened = false;
  // The value should be written again (it was in clear, or in an old version).
  bool store_again = false;
};

Opened<std::string> decrypt_str_or_original(std::string_view text, std::string_view version);
Opened<std::vector<uint8_t>> decrypt_vec_or_original(std::span<const uint8_t> data, std::string_view version);

}  // namespace password_security

// The previous sealed text when it opens to exactly `plain`, else `plain`
// sealed anew: an unchanged secret keeps its bytes on disk.
std::string reuse_or_encrypt_str(std::string_view plain, std::string_view previous);

}  // namespace kmr_common::config
