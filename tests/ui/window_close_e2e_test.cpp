// Every kind of window the program shows, closed the way a window manager
// closes it (openbox, driven through XTest): its close request or its close
// key, on a window with a dialog over it, during "Connecting...", twice in a
// row, with two tabs that ask first, and on a window that minimised itself
// before it took a key. A session window goes and its session ends on the
// peer; the peer's connection manager goes, ends its sessions and its process;
// the home window, closed last, ends the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "tests/fakes/platform/fake_v4l2_device.hpp"
#include "tests/ui/first_hour_fixture.hpp"

namespace {

using namespace first_hour;

size_t count(const std::string& text, const char* pattern) {
  const std::regex re(pattern);
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// A peer that takes the connection and never says a word: the session window
// stays at "Connecting...".
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      ADD_FAILURE() << "no silent peer: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class WindowClose : public FirstHour {
 protected:
  // What the home window opens for an address: Enter in the field, or an
  // entry of the menu beside the Connect button.
  enum class Open { remote, fileTransfer, camera, terminal, tunnel };
  // The peer's sessions so far, opened and ended, by its log.
  size_t opened() { return count(logsOf(peerHome_), "Connection opened from"); }
  size_t ended() { return count(logsOf(peerHome_), "Connection closed: "); }

  // From the home window: the address typed over what the field holds, then
  // the way to open it. The new window once it shows.
  std::optional<Desk::Win> open(Desk& desk, Open how, const std::string& to) {
    const std::optional<Desk::Win> home = desk.window(isHome);
    if (!home) {
      ADD_FAILURE() << "no home window";
      return std::nullopt;
    }
    desk.activate(home->id);
    desk.click(home->x + home->width / 2 + 100, home->y + 98);  // into the remote-ID field
    if (!until([&] { return isHome(desk.keysGoTo()); })) {
      ADD_FAILURE() << "the home window has no keys: they go to '" << desk.keysGoTo() << "'";
      return std::nullopt;
    }
    desk.press('a', Desk::kControl);
    desk.type(to);
    desk.press(Desk::kEscape);  // the list of known peers under the field goes
    if (how == Open::remote) {
      desk.press(Desk::kReturn);
    } else {
      // "⋯" right of Connect; its menu: Transfer file, View camera, Terminal, TCP tunneling.
      const int menuX = home->x + home->width - 160, menuY = home->y + 150;
      const auto before = desk.pixels(menuX, menuY, 160, 130);
      desk.click(home->x + home->width - 41, home->y + 140);
      if (!desk.changesAndSettles(before, menuX, menuY, 160, 130)) {
        ADD_FAILURE() << "no menu beside Connect";
        return std::nullopt;
      }
      desk.click(home->x + home->width - 100, home->y + 171 + 20 * (static_cast<int>(how) - 1));
    }
    std::optional<Desk::Win> w;
    if (!until([&] { return (w = desk.window([&](const std::string& t) { return t.starts_with(to); })).has_value(); }))
      ADD_FAILURE() << "no window for " << to << logsOf(home_);
    return w;
  }
  // The password, once the window's password dialog stands still and has
  // the keys. Only the dialog is looked at: a page behind it may move.
  bool logIn(Desk& desk, const Desk::Win& w) {
    const auto asking = [&]() -> std::optional<Desk::Win> {
      const std::optional<Desk::Win> now = byId(desk, w.id);
      const std::optional<Spot> ok = now ? passwordDialogOk(desk, *now) : std::nullopt;
      if (!ok) return std::nullopt;
      return Desk::Win{w.id, now->title, ok->first - 120, ok->second - 60, 160, 80};
    };
    std::optional<Desk::Win> now;
    if (!desk.settled(asking) || !until([&] { return (now = byId(desk, w.id)) && desk.keysGoTo() == now->title; })) {
      ADD_FAILURE() << "no password dialog with the keys in " << w.title << ": keys go to '" << desk.keysGoTo() << "'";
      return false;
    }
    desk.type(peerPassword_);
    desk.press(Desk::kReturn);
    return true;
  }
  static std::optional<Desk::Win> byId(Desk& desk, xcb_window_t id) {
    for (const Desk::Win& w : desk.windows())
      if (w.id == id) return w;
    return std::nullopt;
  }
  // The window manager's close key, in the window once it has the keys.
  static void closeKey(Desk& desk, const Desk::Win& w) {
    std::optional<Desk::Win> now;
    ASSERT_TRUE(until([&] { return (now = byId(desk, w.id)) && desk.keysGoTo() == now->title; }))
        << "keys go to '" << desk.keysGoTo() << "'";
    desk.press(Desk::kF4, Desk::kAlt);
  }
  // The connection manager's window on the peer's screen.
  static std::optional<Desk::Win> cmWindow(Desk& peer) {
    return peer.window([](const std::string& t) { return t.ends_with(" - Veltrano"); });
  }
};

TEST_F(WindowClose, EveryKindOfWindowGoesByTheWindowManagersClose) {
  Desk desk("1920x1080x24");
  ASSERT_EQ(desk.error(), "");
  ASSERT_NO_FATAL_FAILURE(startPeer({}, {FAKE_V4L2_DEVICE}));  // a peer with a camera
  Desk peer(*peerScreen_, true);
  ASSERT_EQ(peer.error(), "");
  SilentPeer silent;
  spawn(home_, desk.display(), {"--server"});
  const pid_t ui = spawn(home_, desk.display(), {});
  ASSERT_TRUE(desk.settled(isHome)) << logsOf(home_);

  enum class Close { request, key, twice };
  struct Case {
    const char* name;
    Open how;
    bool silentPeer;
    // The peer gets a connection as the window opens (a tunnel window alone
    // opens none); the password goes into its dialog.
    bool peerConnects;
    bool logIn;
    // The window is as the case wants it when it is closed.
    std::function<bool(const Desk::Win&)> ready;
    Close way;
  };
  const auto toolbar = [&](const Desk::Win& w) { return toolbarClose(desk, w).has_value(); };
  const auto dialog = [&](const Desk::Win& w) { return dialogButton(desk, w).has_value(); };
  const auto noDialog = [&](const Desk::Win& w) { return !dialog(w); };
  const auto still = [&](const Desk::Win& w) { return desk.settled([&] { return byId(desk, w.id); }).has_value(); };
  const auto cameraPicture = [&](const Desk::Win& w) {
    const std::optional<Spot> at = desk.find(fakes::fake_v4l2::kColour, w.x + w.width / 2 - 10, w.y + w.height / 2 - 10, 20, 20, 24);
    return at.has_value();
  };
  const std::vector<Case> cases = {
      {"remote desktop", Open::remote, false, true, true, toolbar, Close::request},
      {"remote desktop by its close key", Open::remote, false, true, true, toolbar, Close::key},
      {"remote desktop closed twice at once", Open::remote, false, true, true, toolbar, Close::twice},
      {"remote desktop asking for the password", Open::remote, false, true, false, dialog, Close::key},
      {"remote desktop at Connecting...", Open::remote, true, false, false, dialog, Close::request},
      {"file transfer", Open::fileTransfer, false, true, true, noDialog, Close::key},
      {"file transfer asking for the password", Open::fileTransfer, false, true, false, dialog, Close::request},
      {"camera", Open::camera, false, true, true, cameraPicture, Close::request},
      {"terminal", Open::terminal, false, true, true, noDialog, Close::key},
      {"TCP tunneling", Open::tunnel, false, false, false, still, Close::request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = c.silentPeer ? silent.address() : address();
    const size_t before = opened();
    std::optional<Desk::Win> w = open(desk, c.how, to);
    ASSERT_TRUE(w);
    const xcb_window_t id = w->id;
    if (c.peerConnects) {
      ASSERT_TRUE(until([&] { return opened() == before + 1; })) << w->title << logsOf(home_) << logsOf(peerHome_);
    }
    if (c.logIn) {
      ASSERT_TRUE(logIn(desk, *w));
    }
    ASSERT_TRUE(until([&] { return (w = byId(desk, id)) && c.ready(*w); })) << logsOf(home_);
    if (c.way == Close::key) {
      ASSERT_NO_FATAL_FAILURE(closeKey(desk, *w));
    } else {
      desk.close(id);
      if (c.way == Close::twice) desk.close(id);
    }
    EXPECT_TRUE(until([&] { return !byId(desk, id); }, 15s)) << "the window stays" << logsOf(home_);
    EXPECT_TRUE(until([&] { return ended() == opened(); }, 15s)) << "the peer's session goes on" << logsOf(peerHome_);
    EXPECT_TRUE(desk.window(isHome).has_value());
    int st = 0;
    ASSERT_EQ(::waitpid(ui, &st, WNOHANG), 0) << "the program ended with " << st << logsOf(home_);
  }

  // Two tabs in one window: the close asks first. A second close while it
  // asks leaves one question, whose OK ends both; the window, used again for
  // the next session, shows no question left over from then.
  {
    SCOPED_TRACE("two tabs, closed twice");
    std::optional<Desk::Win> w = open(desk, Open::remote, address());
    ASSERT_TRUE(w);
    const xcb_window_t id = w->id;
    ASSERT_TRUE(logIn(desk, *w));
    ASSERT_TRUE(until([&] { return (w = byId(desk, id)) && toolbar(*w); })) << logsOf(home_);
    ASSERT_TRUE((w = open(desk, Open::remote, silent.address())));
    ASSERT_EQ(w->id, id) << "the second session is not a tab of the first's window";
    const auto asking = [&]() -> std::optional<Desk::Win> {
      const std::optional<Desk::Win> now = byId(desk, id);
      return now && dialog(*now) ? now : std::nullopt;
    };
    // The question shows once the second tab's "Connecting..." has gone under it.
    const auto before = desk.pixels(w->x, w->y, w->width, w->height);
    desk.close(id);
    ASSERT_TRUE(desk.changesAndSettles(before, w->x, w->y, w->width, w->height));
    ASSERT_TRUE(desk.settled(asking));
    desk.close(id);
    std::optional<Desk::Win> now;
    ASSERT_TRUE((now = desk.settled(asking)));
    const std::optional<Spot> ok = dialogButton(desk, *now);
    ASSERT_TRUE(ok);
    desk.click(ok->first, ok->second);
    EXPECT_TRUE(until([&] { return !byId(desk, id); }, 15s)) << "the window stays" << logsOf(home_);
    EXPECT_TRUE(until([&] { return ended() == opened(); }, 15s)) << "the peer's session goes on" << logsOf(peerHome_);
    ASSERT_TRUE((w = open(desk, Open::remote, address())));
    const xcb_window_t again = w->id;
    ASSERT_TRUE(logIn(desk, *w));
    ASSERT_TRUE(until([&] { return (w = byId(desk, again)) && toolbar(*w); })) << logsOf(home_);
    ASSERT_TRUE((w = desk.settled([&] { return byId(desk, again); })));
    EXPECT_FALSE(dialog(*w)) << "a question is left in the window";
    desk.close(again);
    EXPECT_TRUE(until([&] { return !byId(desk, again) && ended() == opened(); }, 15s)) << logsOf(home_);
  }

  // The peer's connection manager: closed while minimised, before it ever had
  // the keys, and by its close key once in front. Either way the peer's
  // sessions end, and its process with them.
  for (const Close way : {Close::request, Close::key}) {
    SCOPED_TRACE(way == Close::request ? "connection manager, minimised" : "connection manager, by its close key");
    std::optional<Desk::Win> w = open(desk, Open::remote, address());
    ASSERT_TRUE(w);
    const xcb_window_t id = w->id;
    ASSERT_TRUE(logIn(desk, *w));
    ASSERT_TRUE(until([&] { return (w = byId(desk, id)) && toolbar(*w); })) << logsOf(home_);
    std::optional<Desk::Win> cm;
    // It minimises itself a moment after the login.
    ASSERT_TRUE(until([&] { return (cm = cmWindow(peer)) && peer.iconic(cm->id); })) << logsOf(peerHome_);
    if (way == Close::request) {
      peer.close(cm->id);
    } else {
      // Each login's own timer minimises it: one that runs out after the
      // activation minimises it again, and a person brings it back and
      // presses the key again.
      ASSERT_TRUE(until([&] {
        if (!cmWindow(peer)) return true;
        if (peer.iconic(cm->id)) {
          peer.activate(cm->id);
        } else if (peer.keysGoTo() == cm->title) {
          peer.press(Desk::kF4, Desk::kAlt);
        }
        return false;
      }, 30s, 500ms)) << "keys go to '" << peer.keysGoTo() << "'";
    }
    EXPECT_TRUE(until([&] { return !cmWindow(peer); }, 15s)) << "the connection manager stays";
    EXPECT_TRUE(until([&] { return ended() == opened(); }, 15s)) << "the peer's session goes on" << logsOf(peerHome_);
    EXPECT_TRUE(until([&] { return processesOf(peerHome_, "--cm").empty(); }, 15s)) << logsOf(peerHome_);
    // This side's window says the peer ended it; its OK closes the window.
    std::optional<Spot> ok;
    ASSERT_TRUE(until([&] { return !(w = byId(desk, id)) || (ok = dialogButton(desk, *w)); }));
    if (ok && desk.settled([&] { return byId(desk, id); })) desk.click(ok->first, ok->second);
    EXPECT_TRUE(until([&] { return !byId(desk, id); }, 15s)) << logsOf(home_);
  }

  // The home window, last, on its Settings tab and just moved: the program
  // ends, the server stays, and the next start shows the window where it was.
  std::optional<Desk::Win> home = desk.settled(isHome);
  ASSERT_TRUE(home);
  ASSERT_TRUE(clickAndPageSettles(desk, *home, 210, 151)) << "no Settings from the ID's menu";
  const int x = home->x > 300 ? home->x - 200 : home->x + 200, y = home->y > 200 ? home->y - 100 : home->y + 100;
  desk.moveWindow(home->id, x, y);
  ASSERT_TRUE(until([&] { return (home = desk.window(isHome)) && std::abs(home->x - x) + std::abs(home->y - y) < 40; }))
      << "the window manager did not move the home window";
  const Desk::Win moved = *home;
  desk.close(home->id);
  EXPECT_EQ(waitExit(ui, 15s), 0) << logsOf(home_);
  EXPECT_FALSE(desk.window(isHome).has_value());
  EXPECT_EQ(processesOf(home_, "--server").size(), 1u);
  desk.move(5, 1075);  // the pointer away from where the window's controls come
  const pid_t next = spawn(home_, desk.display(), {});
  ASSERT_TRUE((home = desk.settled(isHome))) << logsOf(home_);
  EXPECT_EQ(std::pair(home->x, home->y), std::pair(moved.x, moved.y));
  desk.close(home->id);
  EXPECT_EQ(waitExit(next, 15s), 0) << logsOf(home_);
}

}  // namespace
