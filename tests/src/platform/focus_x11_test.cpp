#include <gtest/gtest.h>

#include "platform/capture.hpp"
#include "platform/focus.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace platform {
namespace {

TEST(FocusOnX, WithoutAnActiveWindowThePointersMonitorHoldsTheFocus) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1600x600x24"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  auto& x = **xvfb;
  ASSERT_TRUE(x.run_client({"xrandr", "--setmonitor", "*left", "800/211x600/158+0+0", "screen"}).ok());
  ASSERT_TRUE(x.run_client({"xrandr", "--setmonitor", "right", "800/211x600/158+800+0", "none"}).ok());
  auto backend = make_display_backend(x.display());
  ASSERT_TRUE(backend.ok());
  auto listed = variz::CaptureDisplay::all((*backend)->monitors());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  std::vector<kmr::DisplayInfo> displays(2);
  displays[0].name = (*listed)[0].name();
  displays[1].name = (*listed)[1].name();
  auto focus = make_focus_locator(x.display());
  ASSERT_TRUE(focus.ok()) << focus.error();
  x.warp_pointer(1000, 300);
  EXPECT_EQ((*focus)->main_display_id(displays), 1u);
  x.warp_pointer(10, 10);
  EXPECT_EQ((*focus)->main_display_id(displays), 0u);
  EXPECT_FALSE((*focus)->main_display_id({displays[1]}));  // its monitor is not in the list
}

}  // namespace
}  // namespace platform
