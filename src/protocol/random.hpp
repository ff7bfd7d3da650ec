// RandomSource: where the protocol rules draw salts, challenges, session keys
// and ephemeral key pairs from.
//
// Production code uses system_random() (libsodium's generator); tests inject a
// DeterministicRandom so that handshakes and challenges repeat exactly. A
// source is used by one thread at a time; system_random() by any number.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace marivolte::protocol {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
};

RandomSource& system_random();

// The same stream of bytes for the same seed (tests).
class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(uint64_t seed);
  void fill(std::span<uint8_t> out) override;

 private:
  std::array<uint8_t, 32> seed_{};
  uint64_t counter_ = 0;
};

}  // namespace marivolte::protocol
