#include <gtest/gtest.h>

#include "platform/power.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace platform {
namespace {

// The test server has no DPMS: asking for it anyway would cut the connection.
TEST(PowerOnX, WakingADisplayWithoutDpmsSucceeds) {
  auto xvfb = fakes::XvfbServer::start({});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  auto woken = wake_display((*xvfb)->display());
  EXPECT_TRUE(woken.ok()) << woken.error();
  auto gone = wake_display(":65000");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("cannot reach the X server"), std::string::npos) << gone.error();
}

}  // namespace
}  // namespace platform
