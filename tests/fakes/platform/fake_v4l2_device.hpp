// The picture of the fake V4L2 device (fake_v4l2_device.cpp, a library a test
// puts in a process's LD_PRELOAD), for the tests that look for it: its upper
// three quarters one colour, the lower quarter dark with a white bar that
// moves one step a frame. No gtest here.
#pragma once

#include <cstdint>

namespace fakes::fake_v4l2 {

inline constexpr uint32_t kWidth = 640, kHeight = 480;
inline constexpr uint32_t kColour = 0xc02cc0;  // 0xRRGGBB
inline constexpr uint32_t kDark = 0x202020;
inline constexpr const char* kCardName = "Fake Test Camera";

// Frame `n` into `rgb`: kWidth x kHeight pixels of R, G, B bytes, rows without padding.
inline void paint(uint8_t* rgb, uint32_t n) {
  const uint32_t bar = (n * 8) % kWidth;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint32_t c = y < kHeight * 3 / 4 ? kColour : (x >= bar && x < bar + 16 ? 0xffffffu : kDark);
      uint8_t* p = rgb + (static_cast<uint64_t>(y) * kWidth + x) * 3;
      p[0] = static_cast<uint8_t>(c >> 16);
      p[1] = static_cast<uint8_t>(c >> 8);
      p[2] = static_cast<uint8_t>(c);
    }
  }
}

}  // namespace fakes::fake_v4l2
