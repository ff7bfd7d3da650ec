#include <gtest/gtest.h>

#include "platform/capture.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/display_modes.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace platform {
namespace {

std::vector<std::string> texts(const std::vector<kmr::Resolution>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(std::to_string(r.width) + "x" + std::to_string(r.height));
  return out;
}

std::vector<kmr::Resolution> sizes(const std::vector<std::pair<int32_t, int32_t>>& wh) {
  std::vector<kmr::Resolution> out;
  for (auto [w, h] : wh) {
    kmr::Resolution r;
    r.width = w;
    r.height = h;
    out.push_back(r);
  }
  return out;
}

// Widest first, then tallest, each size once; a list of 16 or more loses what
// is narrower than 800, a shorter one keeps everything.
TEST(OfferedResolutions, SortedOnceAndLongListsLoseTheNarrowSizes) {
  std::vector<std::pair<int32_t, int32_t>> twenty;
  for (int i = 0; i < 15; ++i) twenty.emplace_back(800 + 100 * i, 600);
  for (int i = 0; i < 5; ++i) twenty.emplace_back(320 + 80 * i, 240);
  auto fifteen = offered_resolutions(sizes(twenty));
  ASSERT_EQ(fifteen.size(), 15u);
  EXPECT_EQ(fifteen.front().width, 2200);
  EXPECT_EQ(fifteen.back().width, 800);

  std::vector<std::pair<int32_t, int32_t>> twelve(twenty.begin() + 8, twenty.end());
  EXPECT_EQ(offered_resolutions(sizes(twelve)).size(), 12u) << "short lists keep the narrow sizes";

  EXPECT_EQ(texts(offered_resolutions(sizes({{1280, 720}, {1920, 1080}, {1280, 1024}, {1920, 1080}, {640, 480}}))),
            (std::vector<std::string>{"1920x1080", "1280x1024", "1280x720", "640x480"}));
  EXPECT_TRUE(offered_resolutions({}).empty());
}

TEST(DisplayName, IsAnUnsigned32BitDecimal) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"7", "7"},          {"+7", "7"},
      {"4294967295", "4294967295"},
      {"abc", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {" 7", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"4294967296", "number too large to fit in target type"},
  };
  for (const auto& [name, want] : cases) {
    auto r = parse_display_name(name);
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error(), want) << name;
  }
}

// A screen with a second mode added: the monitor lists both, switches to a
// listed one (and the capture sees the new size), and refuses anything else.
TEST(DisplayModesOnX, TheMonitorsModesAreListedAndOnlyTheyAreSet) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1920x1080x24", .randr = true});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  auto& x = **xvfb;
  ASSERT_TRUE(x.run_client({"xrandr", "--newmode", "1280x720_t", "74.25", "1280", "1390", "1430", "1650", "720", "725",
                            "730", "750"})
                  .ok());
  ASSERT_TRUE(x.run_client({"xrandr", "--addmode", "screen", "1280x720_t"}).ok());
  // The same size at another refresh rate is offered once.
  ASSERT_TRUE(x.run_client({"xrandr", "--newmode", "1280x720_u", "64.00", "1280", "1390", "1430", "1650", "720", "725",
                            "730", "750"})
                  .ok());
  ASSERT_TRUE(x.run_client({"xrandr", "--addmode", "screen", "1280x720_u"}).ok());
  auto backend = make_display_backend(x.display());
  ASSERT_TRUE(backend.ok()) << backend.error();
  auto monitors = (*backend)->monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const std::string name = std::to_string((*monitors)[0].id);
  auto modes = make_display_modes(x.display());
  ASSERT_TRUE(modes.ok());

  EXPECT_EQ(texts((*modes)->display_resolutions(name)), (std::vector<std::string>{"1920x1080", "1280x720"}));
  EXPECT_TRUE((*modes)->display_resolutions("424242").empty());
  EXPECT_TRUE((*modes)->display_resolutions("not a number").empty());
  auto parse = (*modes)->change_resolution("abc", 1280, 720);
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error(), "invalid digit found in string");
  {
    kmr_common::log::ScopedCapture logs;
    ASSERT_TRUE((*modes)->change_resolution(name, 1920, 1080).ok());
    EXPECT_EQ(logs.count("Change resolution"), 0u) << "the current size changes nothing";
  }

  auto bad = (*modes)->change_resolution(name, 1000, 700);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("is not a mode"), std::string::npos) << bad.error();
  EXPECT_FALSE((*modes)->change_resolution("424242", 1280, 720).ok());

  kmr_common::log::ScopedCapture logs;
  auto set = (*modes)->change_resolution(name, 1280, 720);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(logs.count("Change resolution of '" + name + "' to (1280,720)"), 1u);
  monitors = (*backend)->monitors();
  ASSERT_TRUE(monitors.ok() && monitors->size() == 1u);
  EXPECT_EQ((*monitors)[0].width, 1280u);
  EXPECT_EQ((*monitors)[0].height, 720u);
  // And back: the original mode is restored the same way.
  ASSERT_TRUE((*modes)->change_resolution(name, 1920, 1080).ok());
  monitors = (*backend)->monitors();
  ASSERT_TRUE(monitors.ok() && monitors->size() == 1u);
  EXPECT_EQ((*monitors)[0].width, 1920u);
}

}  // namespace
}  // namespace platform
