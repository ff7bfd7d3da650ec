/*
 * Turns monitor sizes in points into pixels and monitor listings into displays, and checks both
 * against fixed values. The scale functions are tested first as tables, then through a
 * CaptureDisplay, whose size depends on a shared flag as well as on its MonitorDesc. Listings and
 * errors are handed in directly, so no real screen is queried.
 */
#include <gtest/gtest.h>

#include "variz/capture/displays.hpp"
#include "variz/capture/scale.hpp"

namespace variz {
namespace {

struct ScaleCase {
  double factor;
  bool native;
  double scale;
};

// 0.5 and even 0.0 give 1.0, so a factor below one cannot shrink a size.
TEST(EffectiveScale, NativeOnlyAboveOneAndWhileEnabled) {
  const ScaleCase cases[] = {
      {2.0, true, 2.0}, {2.0, false, 1.0}, {1.0, true, 1.0}, {0.5, true, 1.0}, {1.5, true, 1.5}, {0.0, true, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(effective_scale(c.factor, c.native), c.scale) << c.factor << (c.native ? " native" : "");
}

struct SizeCase {
  uint32_t points;
  double scale;
  uint32_t pixels;
};

// 3 x 1.5 = 4.5 must give 5, where rounding halves to even would give 4. 900 x 0.5 stays 900.
TEST(ScaledSize, RoundsHalvesAwayFromZero) {
  const SizeCase cases[] = {
      {1366, 1.5, 2049}, {1367, 1.25, 1709}, {1440, 2.0, 2880}, {1, 1.5, 2}, {3, 1.5, 5}, {900, 1.0, 900}, {900, 0.5, 900},
  };
  for (const auto& c : cases) EXPECT_EQ(scaled_size(c.points, c.scale), c.pixels) << c.points << " x " << c.scale;
}

MonitorDesc retina(uint32_t id) { return MonitorDesc{id, 0, 0, 1440, 900, 2.0, true, true}; }

// The flag is process-wide; each test runs in its own process, and this one
// puts the default back.
class NativeScaleFlag : public ::testing::Test {
 protected:
  void TearDown() override { set_native_scale_enabled(true); }
};

TEST_F(NativeScaleFlag, DisplaySizeFollowsTheFlag) {
  EXPECT_TRUE(native_scale_enabled());
  CaptureDisplay d(retina(1));
  EXPECT_EQ(d.width(), 2880u);
  EXPECT_EQ(d.height(), 1800u);
  EXPECT_EQ(d.scale(), 2.0);
  EXPECT_EQ(d.name(), "1");
  set_native_scale_enabled(false);
  // The same object answers with the new size, so the flag has to be read at the call, not when
  // the display is built.
  EXPECT_EQ(d.width(), 1440u);
  EXPECT_EQ(d.height(), 900u);
  EXPECT_EQ(d.scale(), 1.0);
}

TEST(CaptureDisplayList, CutToSixteenInTheBackendsOrder) {
  std::vector<MonitorDesc> many;
  for (uint32_t i = 0; i < 20; ++i) many.push_back(MonitorDesc{100 + i, static_cast<int32_t>(i) * 10, 0, 10, 10});
  auto all = CaptureDisplay::all(many);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ((*all)[i].id(), 100 + i);

  auto none = CaptureDisplay::all(std::vector<MonitorDesc>{});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto failed = CaptureDisplay::all(kmr_common::make_error("no X server"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no X server");
}

TEST(CaptureDisplayList, BoundsKeepNegativeOrigins) {
  CaptureDisplay left(MonitorDesc{7, -1280, -200, 1280, 1024});
  EXPECT_EQ(left.bounds(), (DisplayOrigin{-1280, -200}));
  EXPECT_FALSE(left.is_primary());
}

struct PrimaryCase {
  const char* what;
  kmr_common::Result<std::vector<MonitorDesc>> listing;
  uint32_t id;
};

// The flagged c beats b, which is listed earlier and also sits at the origin. Without c, b beats
// the first entry; with neither, the first entry wins. An empty or failed listing gives a display
// with id 0.
TEST(CaptureDisplayList, PrimaryIsAlwaysAnswered) {
  MonitorDesc a{1, 1920, 0, 100, 100}, b{2, 0, 0, 100, 100}, c{3, 0, 0, 100, 100, 1.0, true};
  const PrimaryCase cases[] = {
      {"flagged", std::vector<MonitorDesc>{a, b, c}, 3},
      {"at the origin", std::vector<MonitorDesc>{a, b}, 2},
      {"first", std::vector<MonitorDesc>{a, MonitorDesc{4, 10, 10, 5, 5}}, 1},
      {"empty", std::vector<MonitorDesc>{}, 0},
      {"listing failed", kmr_common::make_error("gone"), 0},
  };
  for (const auto& pc : cases) EXPECT_EQ(CaptureDisplay::primary(pc.listing).id(), pc.id) << pc.what;
}

}  // namespace
}  // namespace variz
