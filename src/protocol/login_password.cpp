#include "protocol/login_password.hpp"

#include <sodium.h>

namespace marivolte::protocol {
namespace {

Secret32 sha256_of_two(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
  Secret32 out;
  crypto_hash_sha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace


Secret32 password_hash(std::string_view password, std::string_view salt) {
  return sha256_of_two(bytes_of(password), bytes_of(salt));
}

Secret32 password_answer_from_hash(std::span<const uint8_t> h, std::string_view challenge) {
  return sha256_of_two(h, bytes_of(challenge));
}

bool password_answer_matches(std::span<const uint8_t> received, const Secret32& expected) {
  if (received.size() != Secret32::size()) return false;
  return sodium_memcmp(received.data(), expected.data(), Secret32::size()) == 0;
}

}  // namespace marivolte::protocol
