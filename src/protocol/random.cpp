#include "protocol/random.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace marivolte::protocol {
namespace {

class SodiumRandom final : public RandomSource {
 public:
  SodiumRandom() {
    // sodium_init is idempotent and thread-safe; randombytes needs it once.
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing safe to do
  }
  void fill(std::span<uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

}  // namespace

RandomSource& system_random() {
  static SodiumRandom r;
  return r;
}

DeterministicRandom::DeterministicRandom(uint64_t seed) {
  if (sodium_init() < 0) std::abort();
  std::memcpy(seed_.data(), &seed, sizeof seed);
}

void DeterministicRandom::fill(std::span<uint8_t> out) {
  // Each call draws a fresh block: the counter is mixed into the seed.
  std::array<uint8_t, randombytes_SEEDBYTES> s{};
  std::memcpy(s.data(), seed_.data(), s.size());
  ++counter_;
  for (size_t i = 0; i < 8; ++i) s[24 + i] ^= static_cast<uint8_t>(counter_ >> (8 * i));
  randombytes_buf_deterministic(out.data(), out.size(), s.data());
}

}  // namespace marivolte::protocol
