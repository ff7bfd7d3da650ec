#include <gtest/gtest.h>

#include "platform/capture.hpp"
#include "platform/display_modes.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace platform {
namespace {

std::vector<std::string> texts(const std::vector<kmr::Resolution>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(std::to_string(r.width) + "x" + std::to_string(r.height));
  return out;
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

  auto bad = (*modes)->change_resolution(name, 1000, 700);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("is not a mode"), std::string::npos) << bad.error();
  EXPECT_FALSE((*modes)->change_resolution("424242", 1280, 720).ok());

  auto set = (*modes)->change_resolution(name, 1280, 720);
  ASSERT_TRUE(set.ok()) << set.error();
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
