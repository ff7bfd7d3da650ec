// A session through the windows as two people have it: person A (root) on an
// X screen with openbox, driving the real program by XTest, and a peer
// `veltrano --server` of uid 65534 on a screen of its own with a program that
// records what arrives there (and, for camera tabs, a fake camera device). A
// line typed into the remote window reaches that program, chat lines go both
// ways, a tab (of the screen or of the camera) moved to a window of its own
// and a display opened as one keep the running session, and a session window
// closed in any way leaves the home window and its process alive.
#include "tests/fakes/platform/fake_v4l2_device.hpp"
#include "tests/fakes/platform/x_recorder.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "tests/ui/first_hour_fixture.hpp"

#include <array>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace first_hour;

// Lines of a log that match `pattern`.
size_t count(const std::string& text, const char* pattern) {
  const std::regex re(pattern);
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class SessionWindow : public FirstHour {
 protected:
  // After `--connect`: the home window's question answered with OK, then the
  // session window once the peer's picture stands in it.
  std::optional<Desk::Win> confirmedConnectWindow(Desk& desk) {
    std::optional<Desk::Win> asking, w;
    std::optional<Spot> ok;
    EXPECT_TRUE(until([&] { return (asking = desk.window(isHome)) && (ok = dialogButton(desk, *asking)); }))
        << logsOf(home_);
    if (!ok) return std::nullopt;
    desk.click(ok->first, ok->second);
    EXPECT_TRUE(until([&] { return (w = sessionWindow(desk, address())) && toolbarClose(desk, *w); }))
        << logsOf(home_) << logsOf(peerHome_);
    if (!w) return std::nullopt;
    w = desk.settled([&] { return sessionWindow(desk, address()); });
    EXPECT_TRUE(w);
    return w;
  }
  // The OpenSSL libraries the process maps, by file name.
  static std::string mappedTls(pid_t pid) {
    std::istringstream maps(readAll("/proc/" + std::to_string(pid) + "/maps"));
    std::set<std::string> found;
    for (std::string line; std::getline(maps, line);) {
      const std::string file = line.substr(line.rfind('/') + 1);
      if (file.starts_with("libssl.so") || file.starts_with("libcrypto.so")) found.insert(file);
    }
    std::string out;
    for (const auto& f : found) out += f + " ";
    return out;
  }
  // How the typed address is opened from the home window: Enter when none.
  using Open = std::function<void(const Desk::Win& home)>;
  // From the home window: the address typed over whatever the field holds,
  // opened by `open`, and once the session window asks, the password and
  // Enter. The session window once the toolbar shows.
  // `beforeTyping` gets the window and the dialog's OK once the dialog has the keys.
  std::optional<Desk::Win> connect(Desk& desk, bool withPassword = true, const std::string& to = {},
                                   const std::function<void(const Desk::Win&, Spot)>& beforeTyping = {},
                                   const Open& open = {}) {
    const std::string peer = to.empty() ? address() : to;
    std::optional<Desk::Win> home = desk.window(isHome), w;
    if (!home) {
      ADD_FAILURE() << "no home window";
      return std::nullopt;
    }
    desk.click(home->x + home->width / 2 + 100, home->y + 98);  // into the remote-ID field
    // Keys go where the X focus is; the window manager hands it over on the click.
    if (!until([&] { return isHome(desk.keysGoTo()); })) {
      ADD_FAILURE() << "the home window has no keys: they go to '" << desk.keysGoTo() << "'";
      return std::nullopt;
    }
    desk.press('a', Desk::kControl);
    desk.type(peer);
    if (open) {
      open(*home);
    } else {
      desk.press(Desk::kReturn);
    }
    const bool asked = until([&] { return (w = sessionWindow(desk, peer)) && dialogButton(desk, *w); });
    if (!asked) {
      ADD_FAILURE() << "no dialog in a window for " << peer << logsOf(home_) << logsOf(peerHome_);
      return std::nullopt;
    }
    if (!withPassword) return w;
    // A person reads the password dialog once it stands still, and types into its window.
    const auto dialogShown = [&] {
      std::optional<Desk::Win> now = sessionWindow(desk, peer);
      return now && passwordDialogOk(desk, *now) ? now : std::nullopt;
    };
    if (!desk.settled(dialogShown) ||
        !until([&] { return (w = sessionWindow(desk, peer)) && desk.keysGoTo() == w->title; })) {
      ADD_FAILURE() << "the dialog of " << peer << " has no keys: they go to '" << desk.keysGoTo() << "'";
      return std::nullopt;
    }
    if (beforeTyping) {
      const std::optional<Spot> ok = passwordDialogOk(desk, *w);
      if (!ok) {
        ADD_FAILURE() << "no OK in the dialog of " << peer;
        return std::nullopt;
      }
      beforeTyping(*w, *ok);
    }
    desk.type(peerPassword_);
    desk.press(Desk::kReturn);
    if (!until([&] { return (w = sessionWindow(desk, peer)) && toolbarClose(desk, *w); })) {
      ADD_FAILURE() << "no toolbar" << logsOf(home_) << logsOf(peerHome_);
      return std::nullopt;
    }
    return w;
  }
  // The connection manager's window on the peer's screen, and whether it is the top one.
  std::optional<fakes::XvfbServer::Window> cmWindow(bool* onTop = nullptr) {
    const auto all = peerScreen_->windows();
    for (size_t i = 0; i < all.size(); ++i) {
      if (!all[i].title.ends_with(" - Veltrano")) continue;
      if (onTop != nullptr) *onTop = i + 1 == all.size();
      return all[i];
    }
    return std::nullopt;
  }
  // The UI process runs, its home window is shown and no session window is
  // left; the session is over for the peer too: its connection manager goes.
  void expectOnlyHome(Desk& desk, pid_t ui, const std::string& way) {
    EXPECT_TRUE(until([&] { return !sessionWindow(desk, address()) && !sessionWindow(desk, refused()); }, 15s))
        << way << logsOf(home_);
    EXPECT_TRUE(until([&] { return !cmWindow(); }, 15s)) << way << logsOf(peerHome_);
    EXPECT_TRUE(desk.window(isHome).has_value()) << way;
    int st = 0;
    EXPECT_EQ(::waitpid(ui, &st, WNOHANG), 0) << way << " ended with " << st << logsOf(home_);
  }
  // A recorder of what reaches the peer's screen.
  void recordPeer(std::unique_ptr<fakes::XRecorder>& rec) {
    auto r = fakes::XRecorder::start(peerScreen_->display());
    ASSERT_TRUE(r.ok()) << r.error();
    rec = std::move(r).value();
  }
  // A's server and UI on `desk`, until the home page is laid out.
  void startHome(Desk& desk, pid_t* ui = nullptr) {
    spawn(home_, desk.display(), {"--server"});
    const pid_t started = spawn(home_, desk.display(), {});
    if (ui != nullptr) *ui = started;
    ASSERT_TRUE(desk.settled(isHome)) << logsOf(home_);
  }
  std::string refused() const { return "127.0.0.1:" + std::to_string(closedPort_); }
  // The peer by its second loopback address: another tab of the same peer.
  std::string otherAddress() const { return "127.0.0.2:" + std::to_string(peerPort_); }
  // Session windows of `to`, by their titles.
  static std::vector<Desk::Win> sessionWindows(Desk& desk, const std::string& to) {
    std::vector<Desk::Win> out;
    for (const Desk::Win& w : desk.windows())
      if (w.title.starts_with(to + " - ") || w.title.starts_with(to + "@")) out.push_back(w);
    return out;
  }
  static constexpr uint32_t kPinGrey = 0x424242, kPinnedBlue = 0x2c8cff;
  // The dark pixels (text) in a rectangle of a screen.
  static size_t darkIn(Desk& d, int x, int y, int width, int height) {
    size_t n = 0;
    for (uint32_t p : d.pixels(x, y, width, height)) n += (p >> 16 & 0xff) < 0x60 && (p >> 8 & 0xff) < 0x60;
    return n;
  }
  // What the chat's message list draws: dark text, or the fill of an own
  // (accent) or a peer's (blue-grey) bubble.
  static size_t chatInkIn(Desk& d, int x, int y, int width, int height) {
    size_t n = 0;
    for (uint32_t p : d.pixels(x, y, width, height)) {
      const uint32_t rgb = p & 0xffffff;
      n += ((p >> 16 & 0xff) < 0x60 && (p >> 8 & 0xff) < 0x60) || rgb == 0x0071ff || rgb == 0x607d8b;
    }
    return n;
  }
  // The connections the peer has taken so far, by its log.
  size_t connections() { return count(logsOf(peerHome_), "Connection opened from"); }
  static constexpr uint32_t kPeerCmBlue = 0x0b70e7;  // as the peer's picture shows it
  // A click into a session window's picture reaches the peer's recorder at a
  // place of its screen; then a typed line arrives there whole.
  void typeIntoPicture(Desk& desk, fakes::XRecorder& rec, const Desk::Win& w, const std::string& line) {
    // Once the window shows the peer's connection manager and holds still, as a person looks before clicking.
    ASSERT_TRUE(desk.settled([&]() -> std::optional<Desk::Win> {
      const bool picture = desk.find(kPeerCmBlue, w.x + w.width / 2, w.y + 60, w.width / 2, w.height - 60, 24).has_value();
      return picture ? std::optional<Desk::Win>(w) : std::nullopt;
    })) << "no picture of the peer";
    desk.click(w.x + w.width / 3, w.y + w.height / 2);
    ASSERT_TRUE(rec.wait(2, 15s).ok()) << logsOf(home_) << logsOf(peerHome_);
    rec.take();
    desk.type(line);
    desk.press(Desk::kReturn);
    ASSERT_TRUE(rec.wait(2 * (line.size() + 1), 15s).ok()) << logsOf(home_) << logsOf(peerHome_);
    std::string typed;
    for (const auto& e : rec.take()) {
      if (e.kind == fakes::XRecorder::Event::Kind::kKeyDown) typed += e.text;
    }
    EXPECT_EQ(typed, line + "\r");
  }
  // The window `id` once it is where `there` says and holds its place
  // between two looks a frame apart (a camera's picture never holds still).
  static std::optional<Desk::Win> placed(Desk& desk, xcb_window_t id, const std::function<bool(const Desk::Win&)>& there) {
    const auto place = [](const Desk::Win& v) { return std::array<int, 4>{v.x, v.y, v.width, v.height}; };
    std::optional<Desk::Win> now, last;
    const bool held = until(
        [&] {
          now.reset();
          for (const Desk::Win& w : desk.windows())
            if (w.id == id) now = w;
          const bool same = now && last && there(*now) && place(*now) == place(*last);
          last = now;
          return same;
        },
        30s, Desk::kFrame);
    return held ? now : std::nullopt;
  }
  // Two tabs of the peer in one window, opened by `open` at its two
  // addresses; then "Move tab to new window" from the first tab's
  // right-click menu takes it to a window of its own, with the toolbar,
  // asking nothing, and leaves the first window with the other tab alone.
  // The two windows end side by side, so that each shows only its own
  // pixels (a window not painted yet shows what lay under it); the desk
  // must be wide enough for both.
  struct Moved {
    Desk::Win window, first;
  };
  void moveFirstOfTwoTabs(Desk& desk, const Open& open, std::optional<Moved>& out) {
    std::optional<Desk::Win> first = connect(desk, true, {}, {}, open);
    ASSERT_TRUE(first);
    // The home window in front again, as its task bar entry brings it, and
    // a person looks until it shows before clicking into it.
    desk.activate(desk.window(isHome)->id);
    ASSERT_TRUE(until([&] { return isHome(desk.keysGoTo()); })) << "keys go to '" << desk.keysGoTo() << "'";
    ASSERT_TRUE(desk.settled(isHome)) << "the home window does not come up";
    std::optional<Desk::Win> both = connect(desk, true, otherAddress(), {}, open);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->id, first->id) << "the second session opened no tab of the first window";
    ASSERT_TRUE(until([&] { return connections() == 2; })) << logsOf(peerHome_);
    desk.moveWindow(both->id, 10, both->y);
    ASSERT_TRUE(both = placed(desk, both->id, [](const Desk::Win& w) { return w.x <= 20; }));
    // The second tab's label, right of the first one's.
    const auto secondLabel = [&] { return darkIn(desk, both->x + 210, both->y + 8, 130, 22); };
    ASSERT_TRUE(until([&] { return secondLabel() > 20; })) << "no second tab";

    // The first tab's menu, by the right button on its label, and its second entry.
    const auto menuArea = [&] { return desk.pixels(both->x + 40, both->y + 20, 220, 130); };
    const std::vector<uint32_t> before = menuArea();
    desk.click(both->x + 60, both->y + 18, 3);
    ASSERT_TRUE(desk.changesAndSettles(before, both->x + 40, both->y + 20, 220, 130)) << "no tab menu";
    desk.press(Desk::kDown);
    desk.press(Desk::kDown);
    desk.press(Desk::kReturn);

    std::vector<Desk::Win> all;
    ASSERT_TRUE(until([&] {
      all = sessionWindows(desk, address());
      return all.size() == 1 && all[0].id != both->id;
    })) << logsOf(home_);
    desk.moveWindow(all[0].id, both->x + both->width + 30, both->y);
    const std::optional<Desk::Win> w =
        placed(desk, all[0].id, [&](const Desk::Win& m) { return m.x >= both->x + both->width; });
    ASSERT_TRUE(w) << "the moved window stays over the first one";
    ASSERT_TRUE(until([&] { return toolbarClose(desk, *w).has_value(); })) << "no toolbar" << logsOf(home_);
    EXPECT_FALSE(dialogButton(desk, *w)) << "the moved tab asks something";
    // The first window: the other tab alone, its title and its tab strip.
    const std::optional<Desk::Win> left = sessionWindow(desk, otherAddress());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->id, both->id);
    EXPECT_TRUE(until([&] { return secondLabel() == 0; })) << "the first window keeps the moved tab";
    out = Moved{*w, *left};
  }
};

// Clicked into the peer's picture, a typed line reaches the program there, in
// the default keyboard mode, with a debug line per key event on both sides.
// A chat line from A's panel opens the peer's connection-manager chat and
// brings that window to the front; a line typed there shows in A's panel,
// which leaves the toolbar's ✕ in reach: it ends the session, the home
// window stays.
TEST_F(SessionWindow, KeysAndChatReachThePeerAndTheToolbarStaysInReach) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  ASSERT_NO_FATAL_FAILURE(startPeer());
  ASSERT_TRUE(peerScreen_->run_client({"setxkbmap", "us"}).ok());
  std::unique_ptr<fakes::XRecorder> rec;
  ASSERT_NO_FATAL_FAILURE(recordPeer(rec));
  pid_t ui = 0;
  ASSERT_NO_FATAL_FAILURE(startHome(desk, &ui));
  std::optional<Desk::Win> w = connect(desk);
  ASSERT_TRUE(w);
  ASSERT_TRUE(until([&] { return cmWindow().has_value(); })) << logsOf(peerHome_);

  // Into the middle of the picture, left of the connection manager's window,
  // once the picture shows that window (it takes the peer's keys as it shows).
  const std::string line = "echo hi-from-a";
  ASSERT_NO_FATAL_FAILURE(typeIntoPicture(desk, *rec, *w, line));
  const size_t keys = 2 * (line.size() + 1);
  // Mode 1: the map mode, the default.
  const char* served = R"(DEBUG \[[a-z:_]+:\d+\] key event: mode 1 )";
  const char* sent = R"(DEBUG \[[a-z:_]+:\d+\] window key event: 0x)";
  EXPECT_TRUE(until([&] { return count(logsOf(peerHome_), served) >= keys; }, 10s)) << logsOf(peerHome_);
  EXPECT_TRUE(until([&] { return count(logsOf(home_), sent) >= keys; }, 10s)) << logsOf(home_);
  EXPECT_EQ(logsOf(home_).find("hi-from"), std::string::npos);  // kinds of keys, never their text
  EXPECT_EQ(logsOf(peerHome_).find("hi-from"), std::string::npos);

  // The peer's own program over its connection manager, as after the click.
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(rec->connection(), rec->window(), XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(rec->connection());
  bool onTop = true;
  ASSERT_TRUE(until([&] { return cmWindow(&onTop) && !onTop; }, 10s));
  // The chat button sits two left of ✕ (the recording button between them);
  // its menu's first entry is "Text chat".
  const std::optional<Spot> close = toolbarClose(desk, *w);
  ASSERT_TRUE(close);
  // The menu opens below the button, the chat panel below the toolbar.
  const auto below = [&](int left, int top, int width, int height) {
    return std::array<int, 4>{close->first + left, close->second + top, width, height};
  };
  const auto menu = below(-120, 15, 160, 60), panel = below(-75, 45, 220, 250);
  const auto shows = [&](const std::array<int, 4>& at) { return desk.pixels(at[0], at[1], at[2], at[3]); };
  const auto opens = [&](const std::vector<uint32_t>& before, const std::array<int, 4>& at) {
    return desk.changesAndSettles(before, at[0], at[1], at[2], at[3]);
  };
  std::vector<uint32_t> before = shows(menu);
  desk.click(close->first - 72, close->second);
  ASSERT_TRUE(opens(before, menu)) << "no chat menu";
  before = shows(panel);
  desk.click(close->first - 46, close->second + 39);
  ASSERT_TRUE(opens(before, panel)) << "no chat panel";
  desk.type("hello from a");
  desk.press(Desk::kReturn);
  // The window widens by its chat page, whose message list has the line.
  Desk peerHands(*peerScreen_);
  std::optional<fakes::XvfbServer::Window> cm;
  EXPECT_TRUE(until([&] {
    return (cm = cmWindow(&onTop)) && onTop && cm->geometry.width >= 600 &&
           darkIn(peerHands, cm->geometry.x + 12, cm->geometry.y + 42, 370, 100) > 50;
  }, 15s)) << (cm ? cm->geometry.width : -1) << " on top " << onTop << logsOf(peerHome_);

  // Line from the peer: typed into its chat's input, below the message list.
  // Inside the panel's message list, below its title: the picture behind the panel changes meanwhile.
  // Its count holds A's own line first: drawn late on a loaded machine, it
  // would pass for the peer's answer, and ✕ would end the session before the
  // answer reached the peer's server, which then keeps its manager's window
  // for the unanswered chat.
  const auto listDark = [&] { return chatInkIn(desk, close->first - 75, close->second + 100, 220, 200); };
  size_t dark = 0;
  ASSERT_TRUE(until(
      [&] {
        const size_t now = listDark();
        const bool still = now > 50 && now == dark;
        dark = now;
        return still;
      },
      15s, Desk::kFrame))
      << "A's own line is not in its chat: " << dark;
  ASSERT_TRUE(cm);
  // The peer's hands click its input once the widened window holds still.
  std::vector<uint32_t> lastPx;
  ASSERT_TRUE(until(
      [&] {
        const auto now = cmWindow();
        if (!now) return false;
        std::vector<uint32_t> px = peerHands.pixels(now->geometry.x, now->geometry.y, now->geometry.width,
                                                    now->geometry.height);
        const bool still = now->geometry.x == cm->geometry.x && now->geometry.y == cm->geometry.y &&
                           now->geometry.width == cm->geometry.width && now->geometry.height == cm->geometry.height &&
                           !px.empty() && px == lastPx;
        cm = now;
        lastPx = std::move(px);
        return still;
      },
      15s, Desk::kFrame));
  peerHands.click(cm->geometry.x + 183, cm->geometry.y + cm->geometry.height - 21);
  ASSERT_TRUE(until([&] { return peerHands.keysGoTo() == cm->title; })) << peerHands.keysGoTo();
  peerHands.type("hello from b");
  peerHands.press(Desk::kReturn);
  // The answer in A's list: the peer's server had it before A did.
  EXPECT_TRUE(until([&] { return listDark() > dark + 50; }, 15s)) << dark << logsOf(peerHome_);

  // The open chat leaves ✕ where it was, and it takes the click.
  const std::optional<Spot> stillThere = toolbarClose(desk, *w);
  ASSERT_TRUE(stillThere);
  EXPECT_LE(std::abs(stillThere->first - close->first) + std::abs(stillThere->second - close->second), 2);
  desk.click(stillThere->first, stillThere->second);
  expectOnlyHome(desk, ui, "toolbar");
}

// A peer's screen larger than the window, in the default view, where the
// picture pans with the pointer. Clicks on the password dialog's title, its
// text and its empty space leave the keys in its field: the password typed
// then logs in. Then one jump of the pointer onto a mark of the picture and
// a click, for several marks: the peer's real pointer is at the point that
// the panned picture shows under A's pointer, within 2 px. One jump onto the
// toolbar's ✕ and a click end the session.
TEST_F(SessionWindow, DialogClicksKeepTheKeysAndOneJumpLandsOnAPanningPicture) {
  Desk desk("1024x768x24");
  ASSERT_EQ(desk.error(), "");
  ASSERT_NO_FATAL_FAILURE(startPeer());  // 1280x720, larger than any window on A's screen
  pid_t ui = 0;
  ASSERT_NO_FATAL_FAILURE(startHome(desk, &ui));
  std::optional<Desk::Win> w = connect(desk, true, {}, [&](const Desk::Win&, Spot ok) {
    // The title, the text, the empty space left of the buttons.
    for (const Spot& at : {Spot{-147, -184}, Spot{-90, -137}, Spot{-200, -30}})
      desk.click(ok.first + at.first, ok.second + at.second);
  });
  ASSERT_TRUE(w) << "the password typed after the clicks did not log in";
  ASSERT_TRUE(until([&] { return cmWindow().has_value(); })) << logsOf(peerHome_);
  // The toolbar pinned first, by its grey first button: left unpinned it folds
  // away a while after the pointer came onto the picture, and the last jump
  // would meet it folding.
  std::optional<Spot> close = toolbarClose(desk, *w);
  ASSERT_TRUE(close);
  const std::optional<Spot> pin = desk.find(kPinGrey, close->first - 400, close->second - 14, 400, 28, 4);
  ASSERT_TRUE(pin);
  desk.click(pin->first, pin->second);
  ASSERT_TRUE(until([&] {
    return desk.find(kPinnedBlue, pin->first - 14, pin->second - 14, 28, 28, 4) ||
           desk.find(kDialogButton, pin->first - 14, pin->second - 14, 28, 28, 4);  // the pin's hover blue
  })) << "the toolbar is not pinned";
  Desk peerHands(*peerScreen_);
  platform::testing::XPainter painter(peerScreen_->display());
  ASSERT_TRUE(painter.ok());
  constexpr uint32_t kGreen = 0x00ff00;
  // The mark where A's window shows it, once it holds still; none while it is out of sight.
  const auto shownMark = [&]() -> std::optional<Spot> {
    std::optional<Spot> last, now;
    const bool still = until(
        [&] {
          now = desk.find(kGreen, w->x, w->y + 40, w->width, w->height - 40, 70);
          const bool same = now && last && *now == *last;
          last = now;
          return same;
        },
        3s, Desk::kFrame);
    return still ? now : std::nullopt;
  };
  const std::optional<fakes::XvfbServer::Window> cm = cmWindow();
  ASSERT_TRUE(cm);
  int checked = 0, unseen = 0, panned = 0;
  for (const Spot& p : {Spot{330, 220}, Spot{420, 520}, Spot{640, 360}, Spot{560, 250}, Spot{300, 420}, Spot{760, 500}}) {
    SCOPED_TRACE("peer " + std::to_string(p.first) + "," + std::to_string(p.second));
    const auto& g = cm->geometry;
    if (p.first + 8 >= g.x && p.first - 8 <= g.x + g.width && p.second + 8 >= g.y && p.second - 8 <= g.y + g.height)
      continue;  // under the connection manager's window
    painter.fill(0, 0, 1280, 720, 0x000000);
    painter.fill(static_cast<int16_t>(p.first - 6), static_cast<int16_t>(p.second - 6), 13, 13, kGreen);
    const std::optional<Spot> at = shownMark();
    if (!at) {
      ++unseen;  // panned out of sight by the last move
      continue;
    }
    desk.move(at->first, at->second);  // one jump, as a hand makes it
    desk.button(true);
    desk.button(false);
    std::optional<Spot> now = shownMark();
    if (!now) {
      ++unseen;  // the pan took it out of the window
      continue;
    }
    // The point under A's pointer: the mark's, shifted by how far the picture
    // moved it away. Read again while waiting: on a loaded machine a picture
    // that held still for one look may still be panning.
    Spot want, got;
    EXPECT_TRUE(until(
        [&] {
          if (auto seen = desk.find(kGreen, w->x, w->y + 40, w->width, w->height - 40, 70)) now = seen;
          want = {p.first + at->first - now->first, p.second + at->second - now->second};
          got = peerHands.pointer();
          return std::abs(got.first - want.first) <= 2 && std::abs(got.second - want.second) <= 2;
        },
        10s))
        << "B's pointer at " << got.first << "," << got.second << " for " << want.first << "," << want.second
        << "; the mark was shown at " << at->first << "," << at->second << ", then at " << now->first << ","
        << now->second;
    panned += std::abs(at->first - now->first) + std::abs(at->second - now->second) > 3;
    ++checked;
  }
  EXPECT_GE(panned, 2) << "the picture did not pan with the pointer";
  EXPECT_GE(checked, 3) << unseen << " marks went out of sight after the jump; the window at " << w->x << ","
                        << w->y << " " << w->width << "x" << w->height << ", the connection manager at "
                        << cm->geometry.x << "," << cm->geometry.y << " " << cm->geometry.width << "x"
                        << cm->geometry.height;
  // One jump onto the toolbar's ✕, wherever the pointer was, takes the click.
  painter.fill(0, 0, 1280, 720, 0x000000);
  ASSERT_TRUE(until([&] { return (close = toolbarClose(desk, *w)).has_value(); })) << "the pinned toolbar went";
  desk.move(w->x + 40, w->y + w->height - 40);
  desk.click(close->first, close->second);
  expectOnlyHome(desk, ui, "one jump onto the toolbar's close");
}

// The session window goes by its own close control, by the window manager's
// close, by the peer's end, and after the OK of an error box (a peer that
// cannot be reached); each time the home window and its process stay.
TEST_F(SessionWindow, ClosingASessionWindowAnyWayLeavesTheHomeWindow) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  ASSERT_NO_FATAL_FAILURE(startPeer());
  pid_t ui = 0;
  ASSERT_NO_FATAL_FAILURE(startHome(desk, &ui));
  Desk peerHands(*peerScreen_);
  struct Way {
    const char* name;
    std::function<void(const Desk::Win&)> close;
  };
  const std::vector<Way> ways = {
      {"own close control",
       [&](const Desk::Win& w) {
         // Close is the bar's last button at the right; it turns red under the pointer.
         desk.move(w.x + w.width - 25, w.y + 18);
         std::optional<std::pair<int, int>> button;
         ASSERT_TRUE(until([&] { return (button = desk.find(kWindowCloseHover, w.x + w.width - 60, w.y, 60, 45, 6)).has_value(); }));
         desk.click(button->first, button->second);
       }},
      {"window manager", [&](const Desk::Win& w) { desk.close(w.id); }},
      {"peer's end",
       [&](const Desk::Win& w) {
         std::optional<fakes::XvfbServer::Window> cm;
         ASSERT_TRUE(until([&] { return (cm = cmWindow()).has_value(); })) << logsOf(peerHome_);
         // The peer reads its card once it stands still.
         ASSERT_TRUE(peerHands.changesAndSettles({}, cm->geometry.x, cm->geometry.y, cm->geometry.width,
                                                 cm->geometry.height));
         peerHands.click(cm->geometry.x + cm->geometry.width - 150, cm->geometry.y + cm->geometry.height - 22);
         // A's window may say the peer ended it; its OK closes the window.
         std::optional<Spot> ok;
         // Its OK once the box stands still, unless the window goes first.
         std::vector<uint32_t> last;
         const bool boxOrGone = until(
             [&] {
               if (!sessionWindow(desk, address())) return true;
               std::vector<uint32_t> px;
               if ((ok = dialogButton(desk, w))) px = desk.pixels(w.x, w.y, w.width, w.height);
               const bool still = ok && !px.empty() && px == last;
               last = std::move(px);
               return still;
             },
             15s, Desk::kFrame);
         if (boxOrGone && ok && sessionWindow(desk, address())) desk.click(ok->first, ok->second);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::optional<Desk::Win> w = connect(desk);
    ASSERT_TRUE(w);
    ASSERT_NO_FATAL_FAILURE(way.close(*w));
    expectOnlyHome(desk, ui, way.name);
  }
  // Nothing listens at the refused address: a "Connection Error" box, whose
  // OK a person clicks.
  const std::optional<Desk::Win> failed = connect(desk, false, refused());
  ASSERT_TRUE(failed);
  const auto ok = dialogButton(desk, *failed);
  ASSERT_TRUE(ok);
  desk.click(ok->first, ok->second);
  expectOnlyHome(desk, ui, "error box");
}

// Two tabs of one peer in one window; "Move tab to new window" from the first
// tab's right-click menu takes its running session to a window of its own:
// no second login and no password asked, the peer's picture with the toolbar
// in the new window, typed keys reach the peer from there, and the first
// window keeps only the other tab.
TEST_F(SessionWindow, MovingATabTakesItsRunningSessionToAWindowOfItsOwn) {
  Desk desk("2800x1080x24");  // room for the two windows side by side
  ASSERT_EQ(desk.error(), "");
  writeOptions(home_, {{"custom-rendezvous-server", "127.0.0.1:" + std::to_string(closedPort_)},
                       {"enable-open-new-connections-in-tabs", "Y"}});
  ASSERT_NO_FATAL_FAILURE(startPeer());
  ASSERT_TRUE(peerScreen_->run_client({"setxkbmap", "us"}).ok());
  std::unique_ptr<fakes::XRecorder> rec;
  ASSERT_NO_FATAL_FAILURE(recordPeer(rec));
  ASSERT_NO_FATAL_FAILURE(startHome(desk));
  std::optional<Moved> moved;
  ASSERT_NO_FATAL_FAILURE(moveFirstOfTwoTabs(desk, {}, moved));
  ASSERT_NO_FATAL_FAILURE(typeIntoPicture(desk, *rec, moved->window, "echo moved"));
  EXPECT_EQ(connections(), 2u) << logsOf(peerHome_);
  const std::string log = logsOf(home_);
  EXPECT_EQ(log.find("Unreachable"), std::string::npos) << log;
  EXPECT_NE(log.find("[Remote Page] call get_cached_session_data"), std::string::npos) << log;
}

// The same for two camera tabs of a peer whose server has a camera (the fake
// device), opened from the home window's "⋯" menu: the moved tab's window
// shows the camera's picture, still moving, with the toolbar, the first
// window the other tab's, and the peer took no further login.
TEST_F(SessionWindow, MovingACameraTabTakesItsRunningSessionToAWindowOfItsOwn) {
  namespace cam = fakes::fake_v4l2;
  Desk desk("2800x1080x24");
  ASSERT_EQ(desk.error(), "");
  writeOptions(home_, {{"custom-rendezvous-server", "127.0.0.1:" + std::to_string(closedPort_)},
                       {"enable-open-new-connections-in-tabs", "Y"}});
  ASSERT_NO_FATAL_FAILURE(startPeer({}, {FAKE_V4L2_DEVICE}));
  ASSERT_NO_FATAL_FAILURE(startHome(desk));
  // The "⋯" button right below the end of the remote-ID field, and its menu's "View camera".
  const Open viewCamera = [&](const Desk::Win& home) {
    const int x = home.x + home.width - 40, y = home.y + 140;
    const std::vector<uint32_t> before = desk.pixels(x - 200, y + 14, 200, 200);
    desk.click(x, y);
    ASSERT_TRUE(desk.changesAndSettles(before, x - 200, y + 14, 200, 200)) << "no menu";
    desk.click(x - 57, y + 52);  // its second entry
  };
  std::optional<Moved> moved;
  ASSERT_NO_FATAL_FAILURE(moveFirstOfTwoTabs(desk, viewCamera, moved));
  // The camera's colour in the middle of each window, where its picture is.
  const auto camera = [](uint32_t p) {
    for (int sh : {0, 8, 16})
      if (std::abs(int(p >> sh & 0xff) - int(cam::kColour >> sh & 0xff)) > 24) return false;
    return true;
  };
  for (const Desk::Win& w : {moved->window, moved->first}) {
    SCOPED_TRACE(w.title);
    EXPECT_TRUE(until([&] {
      const std::vector<uint32_t> px = desk.pixels(w.x + w.width / 2 - 10, w.y + w.height / 2 - 10, 20, 20);
      return !px.empty() && std::all_of(px.begin(), px.end(), camera);
    }, 15s)) << logsOf(home_) << logsOf(peerHome_);
  }
  // Its bar moves along the strip below the colour: the video goes on.
  const Desk::Win& w = moved->window;
  const std::vector<uint32_t> column = desk.pixels(w.x + w.width / 2, w.y, 1, w.height);
  size_t below = static_cast<size_t>(w.height / 2);
  while (below < column.size() && camera(column[below])) ++below;
  ASSERT_LT(below + 24, column.size()) << "no strip below the camera's colour";
  const int stripY = w.y + static_cast<int>(below) + 8;
  const std::vector<uint32_t> strip = desk.pixels(w.x, stripY, w.width, 12);
  EXPECT_TRUE(until([&] { return desk.pixels(w.x, stripY, w.width, 12) != strip; }, 15s))
      << "the moved window's picture stands still";
  EXPECT_EQ(connections(), 2u) << logsOf(peerHome_);
  const std::string log = logsOf(home_);
  EXPECT_EQ(log.find("Unreachable"), std::string::npos) << log;
  EXPECT_NE(log.find("[View Camera Page] call get_cached_session_data"), std::string::npos) << log;
}

// A peer with two displays side by side, its displays opened as windows of
// their own ("Show displays as individual windows" on): from the first
// window's monitor menu the second display opens in a second window. Each
// has the toolbar with the monitor menu, whose picture shades the window's
// own display, and a click lands on the peer where it points in each.
TEST_F(SessionWindow, EachDisplayInAWindowOfItsOwnHasItsMenusAndItsPointer) {
  Desk desk("2700x1080x24");  // room for the two windows side by side
  ASSERT_EQ(desk.error(), "");
  std::ofstream(home_ / ".config/com.dovrent.Veltrano/Veltrano_default.toml")
      << "[options]\n'displays_as_individual_windows' = 'Y'\n";
  ASSERT_NO_FATAL_FAILURE(startPeer({"640/169x720/190+0+0", "640/169x720/190+640+0"}));
  // A mark of its own low on each display, drawn before the recorder's window
  // (it has no background of its own) covers the screen: a window shows its
  // display once the mark is in it, where a black display would look the
  // same before its first picture as after.
  constexpr std::array<uint32_t, 2> kMark = {0x00ff00, 0xff00ff};
  {
    platform::testing::XPainter painter(peerScreen_->display());
    ASSERT_TRUE(painter.ok());
    for (int16_t d = 0; d < 2; ++d) painter.fill(static_cast<int16_t>(640 * d + 60), 600, 100, 80, kMark[d]);
  }
  std::unique_ptr<fakes::XRecorder> rec;
  ASSERT_NO_FATAL_FAILURE(recordPeer(rec));
  ASSERT_NO_FATAL_FAILURE(startHome(desk));
  std::optional<Desk::Win> first = connect(desk);
  ASSERT_TRUE(first);
  first = desk.settled([&] { return sessionWindow(desk, address()); });
  ASSERT_TRUE(first);
  // The monitor menu's button follows the pin, the toolbar's grey first button.
  const std::optional<Spot> close = toolbarClose(desk, *first);
  ASSERT_TRUE(close);
  const std::optional<Spot> pin = desk.find(kPinGrey, close->first - 400, close->second - 14, 400, 28, 4);
  ASSERT_TRUE(pin);
  const std::vector<uint32_t> before = desk.pixels(pin->first, pin->second + 16, 160, 120);
  desk.click(pin->first + 45, pin->second);
  ASSERT_TRUE(desk.changesAndSettles(before, pin->first, pin->second + 16, 160, 120)) << "no monitor menu";
  // Its second screen, below the button.
  desk.click(pin->first + 142, pin->second + 57);
  std::vector<Desk::Win> windows;
  ASSERT_TRUE(until([&] {
    windows = sessionWindows(desk, address());
    return windows.size() == 2 && toolbarClose(desk, windows[0]) && toolbarClose(desk, windows[1]);
  })) << logsOf(home_);
  std::optional<Desk::Win> second;
  for (const Desk::Win& w : windows)
    if (w.id != first->id) second = w;
  ASSERT_TRUE(second);
  const auto where = [&](xcb_window_t id) {
    return desk.settled([&]() -> std::optional<Desk::Win> {
      for (const Desk::Win& w : sessionWindows(desk, address()))
        if (w.id == id) return w;
      return std::nullopt;
    });
  };
  desk.moveWindow(first->id, 10, first->y);
  desk.moveWindow(second->id, 10 + first->width + 30, first->y);
  first = where(first->id);
  second = where(second->id);
  ASSERT_TRUE(first && second);
  ASSERT_GE(second->x, first->x + first->width) << "the windows overlap";
  struct Shown {
    Desk::Win window;
    int display;
  };
  for (const Shown& s : {Shown{*first, 0}, Shown{*second, 1}}) {
    SCOPED_TRACE(s.display);
    // The monitor menu's picture: both displays, this window's own shaded
    // (looked at beside the number drawn on each). A moved window is drawn
    // again at its new place a moment later; until then the part another
    // window covered shows that window's toolbar.
    std::string seen = "no toolbar";
    const auto shadesItsOwn = [&] {
      const std::optional<Spot> x = toolbarClose(desk, s.window);
      const std::optional<Spot> grey =
          x ? desk.find(kPinGrey, x->first - 400, x->second - 14, 400, 28, 4) : std::nullopt;
      if (!grey) return false;
      bool right = true;
      seen.clear();
      for (int d = 0; d < 2; ++d) {
        const std::vector<uint32_t> px = desk.pixels(grey->first + 28 + 23 * d - 2, grey->second - 9, 4, 4);
        const bool white = !px.empty() && (px[5] & 0xffffff) == 0xffffff;
        right = right && !px.empty() && white == (d != s.display);
        seen += " display " + std::to_string(d) + (white ? ": white" : ": shaded");
      }
      return right;
    };
    EXPECT_TRUE(until(shadesItsOwn)) << seen;
    // Clicked once the window shows its display's picture, as a person looks before clicking.
    const int top = s.window.y + 34, bottom = s.window.y + s.window.height - 4;
    const auto marks = [&] {
      std::array<bool, 2> in{};
      for (int d = 0; d < 2; ++d)
        in[d] = desk.find(kMark[d], s.window.x, top, s.window.width, bottom - top, 48).has_value();
      return in;
    };
    ASSERT_TRUE(desk.settled([&]() -> std::optional<Desk::Win> {
      const std::array<bool, 2> in = marks();
      return in[s.display] && !in[1 - s.display] ? std::optional<Desk::Win>(s.window) : std::nullopt;
    })) << "the window shows not only its display's mark: " << marks()[0] << marks()[1] << logsOf(home_);
    // Three quarters down the middle of the picture: that point of the display on the peer.
    rec->take();
    desk.click(s.window.x + s.window.width / 2, top + (bottom - top) * 3 / 4);
    ASSERT_TRUE(rec->wait(2, 10s).ok()) << logsOf(home_);
    const auto events = rec->take();
    ASSERT_FALSE(events.empty());
    EXPECT_NEAR(events[0].x, 640 * s.display + 320, 30);
    EXPECT_NEAR(events[0].y, 540, 30);
  }
  EXPECT_EQ(connections(), 1u) << logsOf(peerHome_);
}

// A session over a direct connection makes no TLS connection: the window's
// process maps no OpenSSL, which opens on the first TLS use.
TEST_F(SessionWindow, ADirectSessionsWindowMapsNoTlsLibrary) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  ASSERT_NO_FATAL_FAILURE(startPeer());
  const pid_t ui = spawn(home_, desk.display(), {"--connect", address(), "--password", peerPassword_});
  ASSERT_TRUE(confirmedConnectWindow(desk));
  EXPECT_EQ(mappedTls(ui), "");
}

// A window opened by `--connect` is the whole process: closing it mid-session
// ends the process with status 0, not in a crash while the session winds down.
TEST_F(SessionWindow, ClosingAConnectWindowEndsItsProcessCleanly) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  ASSERT_NO_FATAL_FAILURE(startPeer());
  const pid_t ui = spawn(home_, desk.display(), {"--connect", address(), "--password", peerPassword_});
  // Closed once the peer's picture stands in it: every part of the session runs.
  const std::optional<Desk::Win> w = confirmedConnectWindow(desk);
  ASSERT_TRUE(w);
  // The window manager's close key, where the keys go.
  ASSERT_TRUE(until([&] { return desk.keysGoTo() == w->title; })) << desk.keysGoTo();
  desk.press(0xffc1, 0xffe9);  // Alt+F4
  int st = -1;
  ASSERT_TRUE(until([&] { return ::waitpid(ui, &st, WNOHANG) == ui; }, 30s)) << logsOf(home_);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
      << (WIFSIGNALED(st) ? "killed by signal " + std::to_string(WTERMSIG(st)) : "status " + std::to_string(st))
      << logsOf(home_);
}

}  // namespace
