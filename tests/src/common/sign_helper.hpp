// A throw-away Ed25519 key pair for signing test payloads.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/signed_text.hpp"

namespace marivolte::common::test {

struct TestSigner {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  TestSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
  }
  // A fixed key: its signatures are the same on every run.
  explicit TestSigner(uint8_t seed_byte) {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  std::string public_b64() const {
    return base64_encode(std::vector<uint8_t>(pk.begin(), pk.end()), Base64Kind::kStandard);
  }
  std::vector<uint8_t> sign(std::string_view payload) const {
    std::vector<uint8_t> out(payload.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(out.data(), &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk.data());
    out.resize(static_cast<size_t>(len));
    return out;
  }
};

}  // namespace marivolte::common::test
