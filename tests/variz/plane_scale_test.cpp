#include "variz/common/plane_scale.hpp"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace variz {
namespace {

// A plane of smooth waves, steep enough that a tap one column or row off
// moves a pixel by tens of levels. It ends where its buffer ends, so a read
// past the last row would leave the allocation.
struct Waves {
  uint32_t w, h;
  int stride;
  std::vector<uint8_t> px;
  Waves(uint32_t width, uint32_t height, int row_bytes) : w(width), h(height), stride(row_bytes) {
    px.resize(size_t(stride) * (h - 1) + w);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        px[size_t(stride) * y + x] =
            static_cast<uint8_t>(128 + 90 * std::sin(x * 0.35) * std::cos(y * 0.3) + 30 * std::sin((x + y) * 0.11));
  }
};

std::vector<uint8_t> scaled(const Waves& s, uint32_t dw, uint32_t dh, PlaneRect r) {
  std::vector<uint8_t> out(size_t{dw} * dh, 0), work(plane_scale_work_size(r.w));
  EXPECT_TRUE(scale_plane_down(s.px.data(), s.stride, s.w, s.h, out.data(), static_cast<int>(dw), dw, dh, r,
                               work.data()));
  return out;
}

// Against libyuv's bilinear scaler, the road taken before: every pixel
// within 2 levels, and any rectangle of the plane the same pixels as the
// whole plane.
TEST(PlaneScale, MatchesLibyuvBilinearAndGivesTheSamePixelsInAnyRectangle) {
  const struct {
    uint32_t sw, sh;
    int stride;
    uint32_t dw, dh;
  } cases[] = {
      {1920, 1080, 1920, 1286, 723}, {960, 540, 976, 643, 362}, {1920, 1080, 1920, 1919, 1079},
      {1920, 1080, 1920, 961, 541},  {100, 60, 100, 77, 45},    {33, 20, 40, 17, 11},
      {48, 30, 48, 48, 30},          {3, 3, 3, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    ASSERT_TRUE(plane_scale_fits(c.sw, c.sh, c.dw, c.dh));
    const Waves src(c.sw, c.sh, c.stride);
    const auto whole = scaled(src, c.dw, c.dh, {0, 0, c.dw, c.dh});
    std::vector<uint8_t> ref(size_t{c.dw} * c.dh);
    libyuv::ScalePlane(src.px.data(), src.stride, static_cast<int>(c.sw), static_cast<int>(c.sh), ref.data(),
                       static_cast<int>(c.dw), static_cast<int>(c.dw), static_cast<int>(c.dh), libyuv::kFilterBilinear);
    int worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(int{whole[i]} - int{ref[i]}));
    EXPECT_LE(worst, 2);

    const PlaneRect part{c.dw / 3, c.dh / 4, c.dw - c.dw / 3 - c.dw / 5, c.dh / 2 + 1};
    const auto some = scaled(src, c.dw, c.dh, part);
    for (uint32_t y = 0; y < c.dh; ++y) {
      for (uint32_t x = 0; x < c.dw; ++x) {
        const bool inside = x >= part.x && x < part.x + part.w && y >= part.y && y < part.y + part.h;
        ASSERT_EQ(some[size_t{y} * c.dw + x], inside ? whole[size_t{y} * c.dw + x] : 0) << x << "," << y;
      }
    }
  }
}

// An exact half is libyuv's box filter to the byte, in any rectangle.
TEST(PlaneScale, AnExactHalfIsTheMeanOfEachBlock) {
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1920, 1080}, {130, 42}, {2, 2}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    ASSERT_TRUE(plane_rows_fit(w, h, w / 2, h / 2));
    const Waves src(w, h, static_cast<int>(w) + 3);
    std::vector<uint8_t> ref(size_t{w / 2} * (h / 2));
    libyuv::ScalePlane(src.px.data(), src.stride, static_cast<int>(w), static_cast<int>(h), ref.data(),
                       static_cast<int>(w / 2), static_cast<int>(w / 2), static_cast<int>(h / 2), libyuv::kFilterBox);
    EXPECT_EQ(scaled(src, w / 2, h / 2, {0, 0, w / 2, h / 2}), ref);
    const PlaneRect part{w / 6, h / 6, w / 2 - w / 6, h / 2 - h / 6};
    const auto some = scaled(src, w / 2, h / 2, part);
    for (uint32_t y = part.y; y < part.y + part.h; ++y)
      for (uint32_t x = part.x; x < part.x + part.w; ++x) ASSERT_EQ(some[size_t{y} * (w / 2) + x], ref[size_t{y} * (w / 2) + x]);
  }
}

// Grown by up to twice, each pixel is the bilinear mix at its centre's place
// in the source (as the window's own scaler puts it), within 2 levels of
// one worked out in floating point, and the same in any rectangle.
TEST(PlaneScale, GrowsOnThePixelCentres) {
  const struct {
    uint32_t sw, sh, dw, dh;
  } cases[] = {{1280, 720, 1920, 1080}, {96, 54, 192, 108}, {33, 20, 40, 37}, {2, 2, 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    ASSERT_TRUE(plane_rows_fit(c.sw, c.sh, c.dw, c.dh));
    const Waves src(c.sw, c.sh, static_cast<int>(c.sw));
    const auto whole = scaled(src, c.dw, c.dh, {0, 0, c.dw, c.dh});
    const auto place = [](uint32_t i, uint32_t from, uint32_t to) {
      return std::clamp((i + 0.5) * from / to - 0.5, 0.0, from - 1.0);
    };
    int worst = 0;
    for (uint32_t y = 0; y < c.dh; ++y) {
      const double sy = place(y, c.sh, c.dh);
      const auto y0 = std::min(static_cast<uint32_t>(sy), c.sh - 1), y1 = std::min(y0 + 1, c.sh - 1);
      for (uint32_t x = 0; x < c.dw; ++x) {
        const double sx = place(x, c.sw, c.dw);
        const auto x0 = std::min(static_cast<uint32_t>(sx), c.sw - 2);
        const auto at = [&](uint32_t xx, uint32_t yy) { return double(src.px[size_t(src.stride) * yy + xx]); };
        const double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * (sx - x0);
        const double bottom = at(x0, y1) + (at(x0 + 1, y1) - at(x0, y1)) * (sx - x0);
        const double want = top + (bottom - top) * (sy - y0);
        worst = std::max(worst, static_cast<int>(std::lround(std::abs(whole[size_t{y} * c.dw + x] - want))));
      }
    }
    EXPECT_LE(worst, 2);
    const PlaneRect part{c.dw / 3, c.dh / 4, c.dw - c.dw / 3 - c.dw / 5, c.dh / 2 + 1};
    const auto some = scaled(src, c.dw, c.dh, part);
    for (uint32_t y = part.y; y < part.y + part.h; ++y)
      for (uint32_t x = part.x; x < part.x + part.w; ++x) ASSERT_EQ(some[size_t{y} * c.dw + x], whole[size_t{y} * c.dw + x]);
  }
}

// Rows made two at a time (a row and the next; the same row of two planes)
// are the bytes of each made alone, shrunk, grown and halved, at widths
// with and without a tail past the vector groups, from any first column.
TEST(PlaneScale, RowsMadeTogetherAreTheRowsMadeAlone) {
  const struct {
    uint32_t sw, sh, dw, dh, x, w;
  } cases[] = {
      {1920, 1080, 1286, 723, 0, 1286}, {1920, 1080, 1286, 723, 411, 517}, {960, 540, 643, 362, 1, 642},
      {1920, 1080, 1919, 1079, 0, 1919}, {100, 60, 51, 31, 0, 51},         {1280, 720, 1920, 1080, 640, 1280},
      {61, 30, 117, 59, 5, 101},         {33, 20, 40, 37, 0, 40},          {130, 42, 65, 21, 3, 61},
      {3, 3, 2, 2, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << ", columns " << c.x
                                    << " + " << c.w);
    const Waves a(c.sw, c.sh, static_cast<int>(c.sw) + 5);
    Waves b(c.sw, c.sh, static_cast<int>(c.sw) + 2);  // another plane, of other bytes and rows
    for (auto& p : b.px) p = static_cast<uint8_t>(p * 7 + 3);
    std::vector<uint8_t> work(plane_scale_work_size(c.w));
    PlaneRows rows;
    ASSERT_TRUE(rows.set_up(c.sw, c.sh, c.dw, c.dh, c.x, c.w, work.data()));
    std::vector<uint8_t> alone[2] = {std::vector<uint8_t>(c.w), std::vector<uint8_t>(c.w)};
    std::vector<uint8_t> together[2] = {std::vector<uint8_t>(c.w), std::vector<uint8_t>(c.w)};
    for (uint32_t y = 0; y + 1 < c.dh; ++y) {
      rows.row(a.px.data(), a.stride, y, alone[0].data());
      rows.row(a.px.data(), a.stride, y + 1, alone[1].data());
      rows.row_pair(a.px.data(), a.stride, y, together[0].data(), together[1].data());
      ASSERT_EQ(together[0], alone[0]) << "row " << y;
      ASSERT_EQ(together[1], alone[1]) << "row " << y + 1;
      rows.row(b.px.data(), b.stride, y, alone[1].data());
      rows.row_of_two(a.px.data(), a.stride, b.px.data(), b.stride, y, together[0].data(), together[1].data());
      ASSERT_EQ(together[0], alone[0]) << "row " << y << " of the first plane";
      ASSERT_EQ(together[1], alone[1]) << "row " << y << " of the second plane";
    }
  }
}

// A row's last columns, made one at a time in a rectangle too narrow for
// a vector group, are the bytes the whole row's vector groups make there:
// shrunk and grown, at widths with and without a tail past the groups, and
// the last column, which takes the row's last pixel whole.
TEST(PlaneScale, ARowsLastColumnsAreTheSameMadeOneAtATime) {
  const struct {
    uint32_t sw, sh, dw, dh;
  } cases[] = {{1920, 1080, 1286, 723}, {960, 540, 643, 362}, {1280, 720, 1920, 1080}, {100, 60, 77, 45},
               {61, 30, 117, 59},       {33, 20, 17, 11},     {48, 30, 64, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    const Waves src(c.sw, c.sh, static_cast<int>(c.sw));
    const auto whole = scaled(src, c.dw, c.dh, {0, 0, c.dw, c.dh});
    for (const uint32_t k : {1u, 15u}) {
      const PlaneRect end{c.dw - k, 0, k, c.dh};
      const auto some = scaled(src, c.dw, c.dh, end);
      for (uint32_t y = 0; y < c.dh; ++y)
        for (uint32_t x = end.x; x < c.dw; ++x)
          ASSERT_EQ(some[size_t{y} * c.dw + x], whole[size_t{y} * c.dw + x]) << x << "," << y;
    }
  }
}

TEST(PlaneScale, RefusesWhatItDoesNotScale) {
  EXPECT_FALSE(plane_scale_fits(1920, 1080, 960, 540));   // an exact half: libyuv's
  EXPECT_FALSE(plane_scale_fits(1920, 1080, 900, 700));   // more than halved
  EXPECT_FALSE(plane_scale_fits(1920, 1080, 2000, 1080)); // larger
  EXPECT_FALSE(plane_scale_fits(1, 4, 1, 3));             // no right neighbour
  EXPECT_FALSE(plane_scale_fits(8, 8, 0, 8));
  const Waves src(64, 32, 64);
  std::vector<uint8_t> out(48 * 24), work(plane_scale_work_size(48));
  for (const PlaneRect r : {PlaneRect{1, 0, 48, 24}, PlaneRect{0, 20, 48, 5}, PlaneRect{0, 0, 0, 24}}) {
    EXPECT_FALSE(scale_plane_down(src.px.data(), 64, 64, 32, out.data(), 48, 48, 24, r, work.data()));
  }
}

}  // namespace
}  // namespace variz
