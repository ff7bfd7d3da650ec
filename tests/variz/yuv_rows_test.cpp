#include "variz/common/yuv_rows.hpp"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <random>
#include <vector>

namespace variz {
namespace {

// What libyuv makes of two luma rows of n pixels over one chroma row.
struct LibyuvRows {
  std::vector<uint8_t> row0, row1;
  LibyuvRows(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint32_t n, Rgb32Order order)
      : row0(4 * size_t{n}), row1(4 * size_t{n}) {
    const auto reference = order == Rgb32Order::Bgra ? libyuv::I420ToARGB : libyuv::I420ToABGR;
    const int w = static_cast<int>(n);
    reference(y0, 0, u, 0, v, 0, row0.data(), 0, w, 1);
    reference(y1, 0, u, 0, v, 0, row1.data(), 0, w, 1);
  }
};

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
      const LibyuvRows want(y0.data(), y1.data(), u.data(), v.data(), n, order);
      const auto& [want0, want1] = want;
      std::vector<uint8_t> got0(4 * n), got1(4 * n);
      yuv420_rows_to_rgb32(y0.data(), y1.data(), u.data(), v.data(), got0.data(), got1.data(), n, order);
      EXPECT_EQ(got0, want0);
      EXPECT_EQ(got1, want1);
      std::vector<uint8_t> alone(4 * n);
      yuv420_rows_to_rgb32(y1.data(), nullptr, u.data(), v.data(), alone.data(), nullptr, n, order);
      EXPECT_EQ(alone, want1);
    }
  }
}

// A picture halved each way and converted in one pass: each pixel the
// conversion of its 2 x 2 block's rounded means, as libyuv converts them.
// Widths around the group of 32 and odd ones (the last chroma sample then
// covers one pixel); every source row exactly as long as it is read.
TEST(YuvRows, HalvedRowsAreTheBlockMeansConverted) {
  std::mt19937 random(1190);
  for (const uint32_t n : {1u, 2u, 3u, 31u, 32u, 33u, 63u, 64u, 65u, 97u, 300u, 961u}) {
    const uint32_t c = (n + 1) / 2;
    std::vector<uint8_t> y[4], u[2], v[2];
    for (auto& row : y) row.resize(2 * size_t{n});
    for (auto* row : {&u[0], &u[1], &v[0], &v[1]}) row->resize(2 * size_t{c});
    for (auto& row : y)
      for (auto& b : row) b = static_cast<uint8_t>(random());
    for (auto* row : {&u[0], &u[1], &v[0], &v[1]})
      for (auto& b : *row) b = static_cast<uint8_t>(random());
    // A block of 255s and one of 0s, where the sums are largest and smallest.
    y[0][0] = y[0][1] = y[1][0] = y[1][1] = 255, u[0][0] = u[0][1] = u[1][0] = u[1][1] = 0;
    y[2][0] = y[2][1] = y[3][0] = y[3][1] = 0, v[0][0] = v[0][1] = v[1][0] = v[1][1] = 255;
    const auto means = [](const std::vector<uint8_t>& top, const std::vector<uint8_t>& bottom, uint32_t count) {
      std::vector<uint8_t> m(count);
      for (uint32_t i = 0; i < count; ++i)
        m[i] = static_cast<uint8_t>((top[2 * i] + top[2 * i + 1] + bottom[2 * i] + bottom[2 * i + 1] + 2) / 4);
      return m;
    };
    const auto l0 = means(y[0], y[1], n), l1 = means(y[2], y[3], n), mu = means(u[0], u[1], c), mv = means(v[0], v[1], c);
    HalvedRows src;
    for (int k = 0; k < 4; ++k) src.y[k] = y[k].data();
    src.u[0] = u[0].data(), src.u[1] = u[1].data(), src.v[0] = v[0].data(), src.v[1] = v[1].data();
    for (const Rgb32Order order : {Rgb32Order::Bgra, Rgb32Order::Rgba}) {
      SCOPED_TRACE(testing::Message() << n << " pixels, " << (order == Rgb32Order::Bgra ? "BGRA" : "RGBA"));
      const LibyuvRows want(l0.data(), l1.data(), mu.data(), mv.data(), n, order);
      const auto& [want0, want1] = want;
      std::vector<uint8_t> got0(4 * n), got1(4 * n);
      yuv420_halved_rows_to_rgb32(src, got0.data(), got1.data(), n, order);
      EXPECT_EQ(got0, want0);
      EXPECT_EQ(got1, want1);
      std::vector<uint8_t> alone(4 * n);
      HalvedRows first = src;
      first.y[2] = first.y[3] = nullptr;
      yuv420_halved_rows_to_rgb32(first, alone.data(), nullptr, n, order);
      EXPECT_EQ(alone, want0);
    }
  }
}

}  // namespace
}  // namespace variz
