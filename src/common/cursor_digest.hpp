// The id of a cursor image: the same image gets the same id on both sides.
#pragma once

#include <cstdint>
#include <span>

namespace marivolte::common {

// XXH3-64 (seed 0) of width, height, hotx, hoty (4 bytes little-endian each)
// and the colours, cut to its low 53 bits so that it survives a JSON double.
uint64_t cursor_digest(int32_t width, int32_t height, int32_t hotx, int32_t hoty, std::span<const uint8_t> colors);

}  // namespace marivolte::common
