// The password challenge: salt and challenge texts, and the 32-byte answer
//   H = SHA-256(password ‖ salt), answer = SHA-256(H ‖ challenge).
//
// The controlling side sends the answer in LoginRequest.password; the
// controlled side computes the same value from the password it accepts and
// compares. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/random.hpp"
#include "protocol/secret.hpp"

namespace marivolte::protocol {

// Digits 2-9, then a-z without l and o: 32 characters that are hard to misread.
// The challenge's length; salts and challenges are drawn from the
// configuration's password alphabet.
inline constexpr size_t kChallengeLength = 6;

// H: what a permanent password stored in hashed form holds.
Secret32 password_hash(std::string_view password, std::string_view salt);
// The answer for a known H (a remembered H may have any length).
Secret32 password_answer_from_hash(std::span<const uint8_t> h, std::string_view challenge);
inline Secret32 password_answer_from_hash(const Secret32& h, std::string_view challenge) {
  return password_answer_from_hash(std::span<const uint8_t>(h.span()), challenge);
}

// Constant-time comparison; a received answer of any length but 32 never matches.
bool password_answer_matches(std::span<const uint8_t> received, const Secret32& expected);

}  // namespace marivolte::protocol
