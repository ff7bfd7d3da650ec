// The screen blackout of privacy mode: its rules over a fake display server
// (failures, added displays, the monitor), then the X11 one on Xvfb, where
// the ramps, the devices and injected input are read by real X clients.
#include "platform/privacy_blackout.hpp"

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include "tests/fakes/platform/fake_gamma_displays.hpp"
#include "tests/fakes/platform/x_recorder.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace platform {
namespace {

using std::chrono::milliseconds;

struct Rig {
  kmr_common::config::ManualClock clock;
  fakes::ManualTaskRunner runner{clock};
  fakes::FakeGammaDisplays x;
  ScreenBlackout blackout{x, runner, clock};
  int forced_off = 0;
  Rig() {
    x.add(1, "DP-1");
    x.add(2, "HDMI-1", 1024);
    blackout.on_forced_off([this] { ++forced_off; });
  }
};

TEST(ScreenBlackout, OnZeroesEveryDisplayAndTheInputOffRestoresBoth) {
  Rig r;
  ASSERT_TRUE(r.blackout.set_privacy_mode(true).ok());
  EXPECT_TRUE(r.x.black(1) && r.x.black(2));
  EXPECT_FALSE(r.x.input_enabled);
  const int reads = r.x.reads;
  ASSERT_TRUE(r.blackout.set_privacy_mode(true).ok());
  EXPECT_EQ(r.x.reads, reads) << "on twice reads no ramp again";
  ASSERT_TRUE(r.blackout.set_privacy_mode(false).ok());
  EXPECT_EQ(r.x.displays[1].ramp, fakes::FakeGammaDisplays::identity());
  EXPECT_EQ(r.x.displays[2].ramp, fakes::FakeGammaDisplays::identity(1024));
  EXPECT_TRUE(r.x.input_enabled);
}

// Privacy needs every display black: one that cannot be hidden fails the
// turn-on and the others get their own ramps back.
TEST(ScreenBlackout, ADisplayThatCannotBeHiddenFailsTheTurnOnAndRestoresTheRest) {
  const std::vector<std::pair<const char*, std::function<void(fakes::FakeGammaDisplays&)>>> cases{
      {"no name", [](auto& x) { x.displays[2].key.clear(); }},
      {"unreadable ramp", [](auto& x) { x.displays[2].unreadable = true; }},
      {"zero-size ramp", [](auto& x) { x.displays[2].size = 0; }},
  };
  for (const auto& [name, spoil] : cases) {
    Rig r;
    spoil(r.x);
    EXPECT_FALSE(r.blackout.set_privacy_mode(true).ok()) << name;
    EXPECT_FALSE(r.blackout.is_on()) << name;
    EXPECT_EQ(r.x.displays[1].ramp, fakes::FakeGammaDisplays::identity()) << name;
    EXPECT_TRUE(r.x.input_enabled) << name;
  }
}

TEST(ScreenBlackout, AnAddedDisplayGoesBlackAndTheMonitorWatchesFiveSeconds) {
  Rig r;
  ASSERT_TRUE(r.blackout.set_privacy_mode(true).ok());
  r.x.add(3, "DP-2");
  r.blackout.display_changed(3, DisplayChange::kAdded);
  EXPECT_TRUE(r.x.black(3));

  // A mode change: someone puts a ramp back between two ticks.
  r.runner.advance(milliseconds(5000));  // the first watch ends
  EXPECT_EQ(r.runner.pending(), 0u);
  r.blackout.display_changed(1, DisplayChange::kModeChanged);
  r.runner.advance(milliseconds(50));
  r.x.displays[2].ramp = fakes::FakeGammaDisplays::identity(1024);
  r.runner.advance(milliseconds(149));
  EXPECT_FALSE(r.x.black(2)) << "not before the tick";
  r.runner.advance(milliseconds(1));
  EXPECT_TRUE(r.x.black(2)) << "zeroed at the next 200 ms tick";
  r.runner.advance(milliseconds(4800));
  r.x.displays[2].ramp = fakes::FakeGammaDisplays::identity(1024);
  r.runner.advance(milliseconds(1000));
  EXPECT_FALSE(r.x.black(2)) << "after 5 s nobody watches";
  EXPECT_EQ(r.runner.pending(), 0u);

  ASSERT_TRUE(r.blackout.set_privacy_mode(false).ok());
  EXPECT_EQ(r.x.displays[3].ramp, fakes::FakeGammaDisplays::identity());
}

// An added display that cannot be hidden ends privacy mode once, off the
// caller's path, and the owner hears of it so the holder is freed.
TEST(ScreenBlackout, AnAddedDisplayThatCannotBeHiddenEndsItOnce) {
  Rig r;
  ASSERT_TRUE(r.blackout.set_privacy_mode(true).ok());
  r.x.add(3, "DP-2");
  r.x.displays[3].size = 0;
  r.x.add(4, "");
  r.blackout.display_changed(3, DisplayChange::kAdded);
  r.blackout.display_changed(4, DisplayChange::kAdded);
  EXPECT_TRUE(r.blackout.is_on()) << "deferred";
  r.runner.advance(milliseconds(0));
  EXPECT_FALSE(r.blackout.is_on());
  EXPECT_EQ(r.forced_off, 1);
  EXPECT_EQ(r.x.displays[1].ramp, fakes::FakeGammaDisplays::identity());
  EXPECT_TRUE(r.x.input_enabled);
  // A stale tick of that session does nothing to the next one.
  ASSERT_TRUE(r.blackout.set_privacy_mode(false).ok());
}

TEST(ScreenBlackoutOnX, OnZeroesTheRampAndTurnsTheServersDevicesOffWhileXtestPasses) {
  auto xvfb = fakes::XvfbServer::start({});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  const std::string display = (*xvfb)->display();
  const auto before = (*xvfb)->gamma_ramps();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0].size(), 768u) << "256-entry ramps";
  auto rec = fakes::XRecorder::start(display);
  ASSERT_TRUE(rec.ok()) << rec.error();
  auto blackout = make_privacy_blackout(display);
  ASSERT_TRUE(blackout.ok()) << blackout.error();

  ASSERT_TRUE((*blackout)->set_privacy_mode(true).ok());
  EXPECT_EQ((*xvfb)->gamma_ramps(), std::vector<std::vector<uint16_t>>{std::vector<uint16_t>(768, 0)});
  auto devices = (*xvfb)->input_devices();
  EXPECT_FALSE(devices["Xvfb keyboard"]);
  EXPECT_FALSE(devices["Xvfb mouse"]);
  EXPECT_TRUE(devices["Virtual core XTEST keyboard"]);
  // XTest input still reaches a client.
  xcb_connection_t* c = (*rec)->connection();
  for (uint8_t type : {uint8_t{XCB_KEY_PRESS}, uint8_t{XCB_KEY_RELEASE}}) {
    xcb_test_fake_input(c, type, 38, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  for (uint8_t type : {uint8_t{XCB_BUTTON_PRESS}, uint8_t{XCB_BUTTON_RELEASE}}) {
    xcb_test_fake_input(c, type, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  xcb_flush(c);
  ASSERT_TRUE((*rec)->wait(4).ok());
  std::vector<std::string> got;
  for (const auto& e : (*rec)->take()) got.push_back(e.str().substr(0, e.str().find(' ', e.str().find(' ') + 1)));
  EXPECT_EQ(got, (std::vector<std::string>{"key 38", "key 38", "button 1", "button 1"}));

  ASSERT_TRUE((*blackout)->set_privacy_mode(false).ok());
  EXPECT_EQ((*xvfb)->gamma_ramps(), before);
  devices = (*xvfb)->input_devices();
  EXPECT_TRUE(devices["Xvfb keyboard"]);
  EXPECT_TRUE(devices["Xvfb mouse"]);

  EXPECT_FALSE(make_privacy_blackout(":65000").ok());
}

}  // namespace
// Without a keeper that comes up, privacy mode does not go on: a dead
// server would leave the screen black and the input off for good.
TEST(ScreenBlackoutOnX, ATurnOnWhoseKeeperDoesNotComeUpFailsAndChangesNothing) {
  auto xvfb = fakes::XvfbServer::start({});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  const std::string display = (*xvfb)->display();
  const auto before = (*xvfb)->gamma_ramps();
  struct Case {
    std::vector<std::string> keeper;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"/nonexistent/keeper"}, "privacy mode: its keeper did not start: No such file or directory"},
      {{"/bin/false"}, "privacy mode: its keeper did not come up"},
      {{"/bin/sh", "-c", "read d; echo \"no X here\""}, "privacy mode: its keeper did not come up: no X here"},
  };
  for (const auto& c : cases) {
    auto blackout = make_privacy_blackout(display, kmr_common::config::process_clock(), c.keeper);
    ASSERT_TRUE(blackout.ok()) << blackout.error();
    auto st = (*blackout)->set_privacy_mode(true);
    ASSERT_FALSE(st.ok()) << c.keeper[0];
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ((*xvfb)->gamma_ramps(), before) << c.keeper[0];
    EXPECT_TRUE((*xvfb)->input_devices()["Xvfb keyboard"]) << c.keeper[0];
  }
}

}  // namespace platform
