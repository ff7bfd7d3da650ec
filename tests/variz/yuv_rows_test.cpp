#include "variz/common/yuv_rows.hpp"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <random>
#include <vector>

namespace variz {
namespace {

// Against libyuv's own conversion, byte for byte: widths around the group
// of 32 and a window's, both orders, one row and a pair. Every buffer is
// exactly as long as its row, so a read or write past it leaves the allocation.
TEST(YuvRows, GiveLibyuvsBytesAtEveryWidthAndOrder) {
  std::mt19937 random(119);
  for (const uint32_t n : {1u, 2u, 31u, 32u, 33u, 63u, 64u, 97u, 512u, 1286u}) {
    const uint32_t c = (n + 1) / 2;
    std::vector<uint8_t> y0(n), y1(n), u(c), v(c);
    for (auto* plane : {&y0, &y1, &u, &v})
      for (auto& b : *plane) b = static_cast<uint8_t>(random());
    // The extremes of every plane, where the sums saturate.
    y0[0] = 255, y1[0] = 0, u[0] = 255, v[0] = 0;
    if (c > 1) y0[n - 1] = 0, u[c - 1] = 0, v[c - 1] = 255;
    for (const Rgb32Order order : {Rgb32Order::Bgra, Rgb32Order::Rgba}) {
      SCOPED_TRACE(testing::Message() << n << " pixels, " << (order == Rgb32Order::Bgra ? "BGRA" : "RGBA"));
      const auto reference = order == Rgb32Order::Bgra ? libyuv::I420ToARGB : libyuv::I420ToABGR;
      std::vector<uint8_t> want0(4 * n), want1(4 * n), got0(4 * n), got1(4 * n);
      const int w = static_cast<int>(n);
      reference(y0.data(), 0, u.data(), 0, v.data(), 0, want0.data(), 0, w, 1);
      reference(y1.data(), 0, u.data(), 0, v.data(), 0, want1.data(), 0, w, 1);
      yuv420_rows_to_rgb32(y0.data(), y1.data(), u.data(), v.data(), got0.data(), got1.data(), n, order);
      EXPECT_EQ(got0, want0);
      EXPECT_EQ(got1, want1);
      std::vector<uint8_t> alone(4 * n);
      yuv420_rows_to_rgb32(y1.data(), nullptr, u.data(), v.data(), alone.data(), nullptr, n, order);
      EXPECT_EQ(alone, want1);
    }
  }
}

}  // namespace
}  // namespace variz
