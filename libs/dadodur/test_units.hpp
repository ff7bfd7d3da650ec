// The two built-in key frames that the decoder self-test decodes.
#pragma once

#include <cstdint>
#include <span>

namespace dadodur {

std::span<const uint8_t> h264_test_unit();
std::span<const uint8_t> h265_test_unit();

}  // namespace dadodur
