#include "common/cursor_digest.hpp"

#include <xxhash.h>

#include <array>
#include <memory>
#include <vector>

namespace marivolte::common {

namespace {
struct StateDeleter {
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
using StatePtr = std::unique_ptr<XXH3_state_t, StateDeleter>;

std::array<uint8_t, 4> le(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}
}  // namespace

uint64_t cursor_digest(int32_t width, int32_t height, int32_t hotx, int32_t hoty, std::span<const uint8_t> colors) {
  std::array<uint8_t, 16> head{};
  size_t o = 0;
  for (int32_t v : {width, height, hotx, hoty}) {
    for (uint8_t b : le(v)) head[o++] = b;
  }
  StatePtr st(XXH3_createState());
  uint64_t h = 0;
  if (st && XXH3_64bits_reset(st.get()) == XXH_OK && XXH3_64bits_update(st.get(), head.data(), head.size()) == XXH_OK &&
      (colors.empty() || XXH3_64bits_update(st.get(), colors.data(), colors.size()) == XXH_OK)) {
    h = XXH3_64bits_digest(st.get());
  } else {
    // No state could be made: the one-shot hash over one buffer gives the same value.
    std::vector<uint8_t> all(head.begin(), head.end());
    all.insert(all.end(), colors.begin(), colors.end());
    h = XXH3_64bits(all.data(), all.size());
  }
  return h & ((uint64_t{1} << 53) - 1);
}

}  // namespace marivolte::common
