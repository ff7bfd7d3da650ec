// The host executable as a person meets it, on an X screen with a window
// manager (openbox): the home window's close through the window manager
// ends the process and the next start shows a window again; keys typed
// through the X server (XTest) land in the remote-ID field and in the
// password dialog of the connection, whose Enter logs in to a peer
// `veltrano --server` of uid 65534; at scale 2 on 1600x900 every window opens
// inside the screen.
#include "tests/support/program_copies.hpp"
#include "tests/fakes/platform/x_tray_host.hpp"
#include "tests/ui/first_hour_fixture.hpp"

namespace {

using namespace first_hour;

// Closing the home window through the window manager ends the process with a
// background server still running; the next start shows the home window, and
// so does a link. The server's tray, on a desktop without a tray host, says so in
// one info line.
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
  EXPECT_NE(logsOf(home_).find("INFO [vuzadozedid::tray:"), std::string::npos) << logsOf(home_);
  EXPECT_NE(logsOf(home_).find("No tray host on this display yet"), std::string::npos) << logsOf(home_);
  EXPECT_EQ(logsOf(home_).find("ERROR [vuzadozedid::tray:"), std::string::npos) << logsOf(home_);
}

// From a fresh start, Tab then digits go to the remote-ID field; Enter
// connects, the password dialog has the keys, and the password, Tab and
// Enter log in. After a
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
        return remote && passwordDialogOk(desk, *remote) ? remote : std::nullopt;
      }));
      ASSERT_TRUE(until([&] { return (remote = sessionWindow(desk, address())) && desk.keysGoTo() == remote->title; }))
          << desk.keysGoTo();
      desk.type(peerPassword_);
      // Tab goes to "Remember password", which has no use for Enter: the login starts.
      desk.press(Desk::kTab);
      desk.press(Desk::kReturn);
      EXPECT_TRUE(until([&] { return !processesOf(peerHome_, "--cm").empty(); }, 30s))
          << logsOf(home_) << logsOf(peerHome_);
      // Logged in: the peer's information came (its manager starts on the
      // first login request already, password or not).
      EXPECT_TRUE(until([&] { return logsOf(home_).find("handle_peer_info") != std::string::npos; }))
          << logsOf(home_) << logsOf(peerHome_);
    }
    desk.close(remote->id);
    EXPECT_TRUE(until([&] { return !sessionWindow(desk, address()); })) << logsOf(home_);
    if (auto h = desk.window(isHome)) desk.close(h->id);
    EXPECT_EQ(waitExit(ui, 15s), 0) << logsOf(home_);
  }
}

// A tray host that starts after the server gets the server's icon, docked
// once. Its menu's "Stop service", on a server not installed as a unit, ends
// the server, and the tray with it.
TEST_F(FirstHour, ATrayHostStartedLaterShowsTheIconAndStopServiceEndsTheServer) {
  Desk desk("1280x800x24");
  ASSERT_EQ(desk.error(), "");
  const pid_t server = spawn(home_, desk.display(), {"--server"});
  ASSERT_TRUE(until([&] { return logsOf(home_).find("No tray host on this display yet") != std::string::npos; }))
      << logsOf(home_);
  fakes::XTrayHost host(desk.display());
  ASSERT_TRUE(host.ok());
  // Once the tray has looked for a host again: an icon made before would be docked a second time then.
  ASSERT_TRUE(until([&] {
    return host.docked() >= 1 && logsOf(home_).find("a tray host appeared") != std::string::npos;
  })) << logsOf(home_);
  ASSERT_TRUE(desk.changesAndSettles({}, 0, 0, fakes::XTrayHost::kSize, fakes::XTrayHost::kSize));
  // The icon's menu, by a right click on it: "Open", then "Stop service".
  const size_t before = desk.popups().size();
  desk.move(fakes::XTrayHost::kSize / 2, fakes::XTrayHost::kSize / 2);
  desk.button(true, 3);
  desk.button(false, 3);
  std::optional<Desk::Win> menu;
  ASSERT_TRUE(until([&] {
    const auto shown = desk.popups();
    for (const Desk::Win& p : shown)
      if (shown.size() > before && p.x > 0 && p.height > 20) menu = p;
    return menu && desk.changesAndSettles({}, menu->x, menu->y, menu->width, menu->height);
  })) << "no menu at the icon";
  // The tray asked for its menu after any dock request of its own: each has reached the host by now.
  host.settle();
  EXPECT_EQ(host.docked(), 1);
  desk.click(menu->x + menu->width / 2, menu->y + menu->height * 3 / 4);
  EXPECT_NE(waitExit(server, 20s), -1) << logsOf(home_);
  EXPECT_TRUE(until([&] { return processesOf(home_, "--tray").empty(); })) << logsOf(home_);
  EXPECT_NE(logsOf(home_).find("Receive close message"), std::string::npos) << logsOf(home_);
}

// Back on Home after Settings, typed keys go to the remote-ID field. In the
// proxy dialog, after a click on its title, the server, Tab, the user name,
// Tab, the password and Enter store all three and close the dialog.
TEST_F(FirstHour, KeysAfterSettingsAndInTheProxyDialogGoWhereAPersonExpects) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  spawn(home_, desk.display(), {"--server"});
  spawn(home_, desk.display(), {});
  std::optional<Desk::Win> w = desk.settled(isHome);
  ASSERT_TRUE(w) << logsOf(home_);
  ASSERT_TRUE(until([&] { return isHome(desk.keysGoTo()); })) << desk.keysGoTo();
  const auto clickAndSettle = [&](int x, int y) {
    const auto before = desk.pixels(w->x, w->y, w->width, w->height);
    desk.click(w->x + x, w->y + y);
    return desk.changesAndSettles(before, w->x, w->y, w->width, w->height);
  };
  desk.click(w->x + 210, w->y + 151);
  ASSERT_TRUE(settingsEntryChosen(desk, *w, 72)) << "no Settings from the ID's menu";
  const std::vector<uint32_t> general = settingsPage(desk, *w);
  desk.click(w->x + 53, w->y + 128);
  ASSERT_TRUE(settingsEntryChosen(desk, *w, 128, general)) << "no Network page";
  ASSERT_TRUE(clickAndSettle((100 + w->width - 15) / 2, 128)) << "no proxy dialog";
  std::optional<Spot> ok;
  ASSERT_TRUE(until([&] { return (ok = dialogButton(desk, *w)).has_value(); }));
  desk.click(ok->first - 58, ok->second - 240);  // its title
  desk.type("127.0.0.1:1080");
  desk.press(Desk::kTab);
  desk.type("alice");
  desk.press(Desk::kTab);
  desk.type("pw-" + std::to_string(::getpid()));
  desk.press(Desk::kReturn);
  const fs::path cfg = home_ / ".config/com.dovrent.Veltrano/Veltrano2.toml";
  EXPECT_TRUE(until([&] {
    const std::string t = readAll(cfg);
    return t.find("proxy = '127.0.0.1:1080'") != std::string::npos && t.find("username = 'alice'") != std::string::npos &&
           t.find("\npassword = '00") != std::string::npos;
  })) << readAll(cfg);
  EXPECT_EQ(readAll(cfg).find("pw-" + std::to_string(::getpid())), std::string::npos);  // never in clear
  EXPECT_TRUE(until([&] { return !dialogButton(desk, *w); })) << "the proxy dialog stays";
  // Home, then keys: they reach the field, whose Enter opens a session to what was typed.
  ASSERT_TRUE(clickAndPageSettles(desk, *w, 32, 18)) << "no Home";
  desk.type(address());
  desk.press(Desk::kReturn);
  EXPECT_TRUE(until([&] { return sessionWindow(desk, address()).has_value(); }))
      << "the keys after Settings did not reach the remote-ID field" << logsOf(home_);
}

// An installed program (the executable in <root>/bin) of a user who is not
// root, without pkexec: "Unlock Security Settings" and the home window's
// "Install" say why in the window, and the log has it.
TEST_F(FirstHour, ButtonsThatCannotWorkSayWhy) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  const fs::path root = tempDir("first_hour_installed"), bin = root / "bin", path = root / "path";
  fs::create_directories(path);
  fs::create_directories(bin);
  // The program with the build's libraries and modules beside it ($ORIGIN):
  // uid 65534 cannot load them from a checkout in a private folder.
  marivolte::testing::ProgramCopies copies(marivolte::testing::ProgramCopies::Programs{{"veltrano", VELTRANO_EXE}});
  ASSERT_TRUE(copies.ok()) << copies.error();
  for (const auto& e : fs::directory_iterator(fs::path(copies.path("veltrano")).parent_path()))
    fs::copy_file(e.path(), bin / e.path().filename());
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // Every program of the system but pkexec.
  for (const auto& e : fs::directory_iterator("/usr/bin"))
    if (e.path().filename() != "pkexec") fs::create_symlink(e.path(), path / e.path().filename());
  for (const auto& p : fs::recursive_directory_iterator(home_)) (void)::chown(p.path().c_str(), 65534, 65534);
  (void)::chown(home_.c_str(), 65534, 65534);
  const char* was = std::getenv("PATH");
  const std::string keep = was != nullptr ? was : "";
  ::setenv("PATH", path.c_str(), 1);
  children_.push_back(marivolte::e2e::spawn_process({.exe = (bin / "veltrano").string(), .args = {}, .home = home_,
                                                     .display = desk.display(), .uid = 65534, .netns_path = {}}));
  ::setenv("PATH", keep.c_str(), 1);
  std::optional<Desk::Win> w = desk.settled(isHome);
  ASSERT_TRUE(w) << logsOf(home_);
  const auto clickAndSettle = [&](int x, int y) {
    const auto before = desk.pixels(w->x, w->y, w->width, w->height);
    desk.click(w->x + x, w->y + y);
    return desk.changesAndSettles(before, w->x, w->y, w->width, w->height);
  };
  const auto box = [&](const char* logged) {
    EXPECT_TRUE(until([&] { return logsOf(home_).find(logged) != std::string::npos; })) << logged << logsOf(home_);
    std::optional<Spot> ok;
    EXPECT_TRUE(until([&] { return (ok = dialogButton(desk, *w)).has_value(); })) << "no box saying " << logged;
    if (ok) desk.click(ok->first, ok->second);
    EXPECT_TRUE(until([&] { return !dialogButton(desk, *w); })) << "the box stays";
  };
  ASSERT_TRUE(clickAndSettle(122, 355)) << "no Install card";
  box("cannot install the service: ");
  desk.click(w->x + 210, w->y + 151);
  ASSERT_TRUE(settingsEntryChosen(desk, *w, 72)) << "no Settings from the ID's menu";
  const std::vector<uint32_t> general = settingsPage(desk, *w);
  desk.click(w->x + 53, w->y + 100);
  ASSERT_TRUE(settingsEntryChosen(desk, *w, 100, general)) << "no Security page";
  ASSERT_TRUE(clickAndSettle((100 + w->width - 15) / 2, 62)) << "the unlock button shows nothing";
  box("pkexec is not installed: install the package pkexec");
  std::error_code ec;
  fs::remove_all(root, ec);
}

// `veltrano --connect` with no home window yet starts one that asks first;
// the question has the keys as soon as it shows: Escape cancels it and
// Enter opens the session, no click needed.
TEST_F(FirstHour, AFreshStartsQuestionTakesEscapeAndEnterWithoutAClick) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  ASSERT_NO_FATAL_FAILURE(startPeer());
  spawn(home_, desk.display(), {"--server"});
  for (const uint32_t key : {Desk::kEscape, Desk::kReturn}) {
    const pid_t ui = spawn(home_, desk.display(), {"--connect", address()});
    std::optional<Desk::Win> asking;
    ASSERT_TRUE(desk.settled([&] {
      asking = desk.window(isHome);
      return asking && dialogButton(desk, *asking) ? asking : std::nullopt;
    })) << key << logsOf(home_);
    ASSERT_TRUE(until([&] { return isHome(desk.keysGoTo()); })) << desk.keysGoTo();
    desk.press(key);
    if (key == Desk::kEscape) {
      EXPECT_TRUE(until([&] { return !dialogButton(desk, *asking); })) << "Escape left the question";
      // The home window stays for the person, and no session opened.
      ASSERT_TRUE(desk.window(isHome));
      EXPECT_FALSE(sessionWindow(desk, address())) << logsOf(home_);
      desk.close(asking->id);
    } else {
      // The session window, once the peer asks for the password and it holds still.
      std::optional<Desk::Win> remote;
      ASSERT_TRUE(desk.settled([&] {
        remote = sessionWindow(desk, address());
        return remote && passwordDialogOk(desk, *remote) ? remote : std::nullopt;
      })) << "Enter did not open the session" << logsOf(home_);
      desk.close(remote->id);
      EXPECT_TRUE(until([&] { return !sessionWindow(desk, address()); })) << logsOf(home_);
      if (auto h = desk.window(isHome)) desk.close(h->id);
    }
    EXPECT_EQ(waitExit(ui, 15s), 0) << key << logsOf(home_);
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
  // The home window comes up to ask before the session opens. Handed over
  // by a second start, the question comes from outside: it takes no Enter,
  // and its OK only once shown a while; then Tab to OK and Space open it.
  std::optional<Desk::Win> asking;
  ASSERT_TRUE(desk.settled([&] {
    asking = desk.window(isHome);
    return asking && dialogButton(desk, *asking) ? asking : std::nullopt;
  })) << logsOf(home_);
  ASSERT_TRUE(until([&] { return isHome(desk.keysGoTo()); })) << desk.keysGoTo();
  desk.press(Desk::kReturn);
  ASSERT_TRUE(until([&] {
    return logsOf(home_).find("the question about a linked session takes its answer now") != std::string::npos;
  })) << logsOf(home_);
  desk.press(Desk::kTab);
  desk.press(Desk::kSpace);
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
