// Blocking the local input on a real X server (Xvfb): its own keyboard and
// mouse go off and on again, read back through XInput; the XTEST devices that
// carry a peer's input stay on.
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "platform/input_block.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace platform {
namespace {

TEST(InputBlockOnX, TheServersOwnDevicesGoOffAndOnAndXtestStaysOn) {
  auto xvfb = fakes::XvfbServer::start({});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  const std::string display = (*xvfb)->display();
  const std::map<std::string, bool> all_on{{"Virtual core XTEST keyboard", true}, {"Virtual core XTEST pointer", true},
                                           {"Virtual core keyboard", true},       {"Virtual core pointer", true},
                                           {"Xvfb keyboard", true},               {"Xvfb mouse", true}};
  ASSERT_EQ((*xvfb)->input_devices(), all_on);
  auto off = all_on;
  off["Xvfb keyboard"] = off["Xvfb mouse"] = false;
  {
    auto blocker = make_input_blocker(display);
    ASSERT_TRUE(blocker.ok()) << blocker.error();
    ASSERT_TRUE((*blocker)->block().ok());
    EXPECT_EQ((*xvfb)->input_devices(), off);
    ASSERT_TRUE((*blocker)->block().ok());  // twice: still off, and on again with one unblock
    ASSERT_TRUE((*blocker)->unblock().ok());
    EXPECT_EQ((*xvfb)->input_devices(), all_on);
    ASSERT_TRUE((*blocker)->block().ok());
    EXPECT_EQ((*xvfb)->input_devices(), off);
  }
  EXPECT_EQ((*xvfb)->input_devices(), all_on) << "a blocker that goes gives the input back";

  auto none = make_input_blocker(":65000");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("not available on this machine"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace platform
