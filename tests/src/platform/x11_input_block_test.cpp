// Blocking the local input on a real X server (Xvfb): its own keyboard and
// mouse go off and on again, read back through XInput; the XTEST devices that
// carry a peer's input stay on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/input_block.hpp"
#include "platform/restore_keeper.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace platform {
namespace {

// Started again as a server's input keeper, over the note the test names.
const bool kKeeperRole = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* note = std::getenv("VELTRANO_TEST_INPUT_NOTE");
  if (note == nullptr || cmdline.find(std::string("\0--input-keeper", 15)) == std::string::npos) return false;
  std::_Exit(run_input_keeper(note).ok() ? 0 : 1);
}();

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

// The owner dies with input blocked: its keeper switches the devices on and
// removes the owner's note of them, so a server started later switches on
// nothing that was switched off since. A released keeper leaves both.
TEST(InputBlockOnX, AKeeperWhoseOwnerDiedGivesTheDevicesBackAndRemovesTheNote) {
  auto xvfb = fakes::XvfbServer::start({});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  const std::string display = (*xvfb)->display();
  char tmpl[] = "/tmp/input-note-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path note = std::filesystem::path(tmpl) / "input_blocked";
  ::setenv("VELTRANO_TEST_INPUT_NOTE", note.c_str(), 1);
  for (const bool owner_died : {true, false}) {
    std::ofstream(note) << "6\n7\n";
    auto keeper = RestoreKeeper::start({"/proc/self/exe", "--input-keeper"}, display, "blocking input");
    ASSERT_TRUE(keeper.ok()) << keeper.error();
    auto blocker = make_input_blocker(display);
    ASSERT_TRUE(blocker.ok()) << blocker.error();
    ASSERT_TRUE((*blocker)->block().ok());
    ASSERT_FALSE((*xvfb)->input_devices()["Xvfb keyboard"]);
    if (!owner_died) (*keeper)->release();
    keeper->reset();  // waits for the keeper's end
    EXPECT_EQ((*xvfb)->input_devices()["Xvfb keyboard"], owner_died) << owner_died;
    EXPECT_EQ(std::filesystem::exists(note), !owner_died) << owner_died;
  }
  ::unsetenv("VELTRANO_TEST_INPUT_NOTE");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace platform
