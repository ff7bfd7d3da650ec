// The host executable as a person meets it, on an X screen with a window
// manager (openbox): the home window's close through the window manager
// ends the process and the next start shows a window again; keys typed
// through the X server (XTest) land in the remote-ID field and in the
// password dialog of the connection, whose Enter logs in to a peer
// `veltrano --server` of uid 65534; at scale 2 on 1600x900 every window opens
// inside the screen.
#include "tests/ui/first_hour_fixture.hpp"

namespace {

using namespace first_hour;

// Closing the home window through the window manager ends the process with a
// background server still running; the next start shows the home window, and
// so does a link. The server's tray, on a desktop without a tray host, says so once.
TEST_F(FirstHour, QuitMeansQuitAndTheNextStartShowsAWindow) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  spawn(home_, desk.display(), {"--server"});
  ASSERT_TRUE(until([&] { return !processesOf(home_, "--tray").empty(); })) << logsOf(home_);
  for (const std::vector<std::string>& start : {std::vector<std::string>{}, {"veltrano://"}}) {
    const pid_t ui = spawn(home_, desk.display(), start);
    // A person looks once the window stands still, then closes it.
    const std::optional<Desk::Win> home = desk.settled(isHome);
    ASSERT_TRUE(home) << start.size() << logsOf(home_);
    const auto closed = Clock::now();
    desk.close(home->id);
    EXPECT_EQ(waitExit(ui, 10s), 0) << logsOf(home_);
    EXPECT_LT(Clock::now() - closed, 5s);
    EXPECT_FALSE(desk.window(isHome).has_value());
  }
  EXPECT_EQ(processesOf(home_, "--tray").size(), 1u);
  EXPECT_NE(logsOf(home_).find("Failed to create tray icon: no system tray on this display"), std::string::npos)
      << logsOf(home_);
}

// From a fresh start, Tab then digits go to the remote-ID field; Enter
// connects, the password dialog has the keys, and its Enter logs in. After a
// restart, digits typed at once go to the field as well.
TEST_F(FirstHour, TypingGoesWhereAPersonExpects) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  ASSERT_NO_FATAL_FAILURE(startPeer());
  spawn(home_, desk.display(), {"--server"});
  for (bool tabFirst : {true, false}) {
    const pid_t ui = spawn(home_, desk.display(), {});
    // The page is laid out and the window has the keys.
    ASSERT_TRUE(desk.settled(isHome)) << logsOf(home_);
    ASSERT_TRUE(until([&] { return isHome(desk.keysGoTo()); })) << desk.keysGoTo();
    if (tabFirst) desk.press(Desk::kTab);
    desk.type(address());
    desk.press(Desk::kReturn);
    std::optional<Desk::Win> remote;
    // Titled with the address as typed: no key lost, none added to an earlier ID.
    ASSERT_TRUE(until([&] { return (remote = sessionWindow(desk, address())).has_value(); }))
        << tabFirst << logsOf(home_);
    if (tabFirst) {
      // The dialog comes once the peer asks for the password.
      // A person reads it once it stands still, in the window that has the keys.
      ASSERT_TRUE(desk.settled([&] {
        remote = sessionWindow(desk, address());
        return remote && dialogButton(desk, *remote) ? remote : std::nullopt;
      }));
      ASSERT_TRUE(until([&] { return (remote = sessionWindow(desk, address())) && desk.keysGoTo() == remote->title; }))
          << desk.keysGoTo();
      desk.type(peerPassword_);
      desk.press(Desk::kReturn);
      EXPECT_TRUE(until([&] { return !processesOf(peerHome_, "--cm").empty(); }, 30s))
          << logsOf(home_) << logsOf(peerHome_);
    }
    desk.close(remote->id);
    EXPECT_TRUE(until([&] { return !sessionWindow(desk, address()); })) << logsOf(home_);
    if (auto h = desk.window(isHome)) desk.close(h->id);
    EXPECT_EQ(waitExit(ui, 15s), 0) << logsOf(home_);
  }
}

// At scale 2 on a 1600x900 screen, the home window and a session window
// open inside the screen.
TEST_F(FirstHour, AtScaleTwoEveryWindowOpensInsideTheScreen) {
  Desk desk("1600x900x24");
  ASSERT_EQ(desk.error(), "");
  ASSERT_NO_FATAL_FAILURE(startPeer());
  ::setenv("QT_SCALE_FACTOR", "2", 1);
  spawn(home_, desk.display(), {"--server"});
  spawn(home_, desk.display(), {});
  ::unsetenv("QT_SCALE_FACTOR");
  std::optional<Desk::Win> home = desk.settled(isHome);  // the frame settles
  ASSERT_TRUE(home) << logsOf(home_);
  auto inside = [](const Desk::Win& w) {
    return w.x >= 0 && w.y >= 0 && w.x + w.width <= 1600 && w.y + w.height <= 900;
  };
  EXPECT_TRUE(inside(*home)) << home->x << "," << home->y << " " << home->width << "x" << home->height;
  ::setenv("QT_SCALE_FACTOR", "2", 1);
  spawn(home_, desk.display(), {"--connect", address()});
  ::unsetenv("QT_SCALE_FACTOR");
  // The home window comes up to ask before the session opens; OK opens it.
  std::optional<Desk::Win> asking;
  std::optional<Spot> ok;
  ASSERT_TRUE(until([&] { return (asking = desk.window(isHome)) && (ok = dialogButton(desk, *asking)); }))
      << logsOf(home_);
  desk.click(ok->first, ok->second);
  // The session window settles once the peer asks for the password.
  ASSERT_TRUE(desk.settled([&] {
    std::optional<Desk::Win> remote = sessionWindow(desk, address());
    return remote && dialogButton(desk, *remote) ? remote : std::nullopt;
  })) << logsOf(home_);
  for (const Desk::Win& w : desk.windows()) {
    EXPECT_TRUE(inside(w)) << w.title << " " << w.x << "," << w.y << " " << w.width << "x" << w.height;
  }
}

}  // namespace
