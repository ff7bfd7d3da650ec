// The whiteboard through real processes on a private X screen: a peer of a
// real `veltrano --server` of uid 65534 that shows its pointer gets an arrow
// and a label on the server's screen, in a window that takes no input and is
// shaped to what it draws, until it turns the pointer off or leaves; the overlay
// process (`--whiteboard`) ends with 0 when its client leaves; and root's
// link takes the console user's socket only from that user running our
// executable.
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/connection.hpp"
#include "server/connection/login_rules.hpp"
#include "server/whiteboard_link.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace marivolte::e2e {
namespace {

using BoolOption = kmr::OptionMessage::BoolOption;
using Window = fakes::XvfbServer::Window;
constexpr const char* kTitle = "Veltrano whiteboard";

class WhiteboardE2E : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    uid_ = kNobody;
    hide_virtual_terminals();
    auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb_ = std::move(x).value();
    display_ = xvfb_->display();
  }
  std::optional<Window> overlay_window() const {
    for (auto& w : xvfb_->windows()) {
      if (w.title == kTitle) return w;
    }
    return std::nullopt;
  }
  static bool covers(const std::vector<fakes::XvfbServer::Rect>& rects, int x, int y) {
    return std::any_of(rects.begin(), rects.end(), [&](const auto& r) { return r.contains(x, y); });
  }

  std::string windows() const {
    std::string out;
    for (auto& w : xvfb_->windows()) {
      out += "\n'" + w.title + "' at " + std::to_string(w.geometry.x) + "," + std::to_string(w.geometry.y) + " " +
             std::to_string(w.geometry.width) + "x" + std::to_string(w.geometry.height);
    }
    return out;
  }

  std::unique_ptr<fakes::XvfbServer> xvfb_;
};

kmr::Message move_to(int32_t x, int32_t y) {
  kmr::Message m;
  auto& e = m.mut_mouse_event();
  e.mask = 0;  // a move
  e.x = x;
  e.y = y;
  return m;
}

kmr::Message show_cursor(bool on) {
  kmr::Misc misc;
  misc.mut_option().show_my_cursor = on ? BoolOption::Yes : BoolOption::No;
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

TEST_F(WhiteboardE2E, APeersPointerShowsOnTheServersScreenUntilItTurnsItOffOrLeaves) {
  if (IsSkipped()) return;
  start_server();
  ASSERT_EQ(testing::run_as_nobody([] { return ipc::set_permanent_password("e2e-Board-59").ok() ? 0 : 1; }), 0)
      << logs();
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Board-59", [](kmr::LoginRequest& r) {
    r.my_name = "e2e peer";
    r.option.mut().show_my_cursor = BoolOption::Yes;
  });
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << logs();

  const int x = 200, y = 120;
  const uint32_t arrow = server::connection::cursor_colour("987654321", "") & 0xFFFFFFu;
  ASSERT_NE(arrow, 0u);
  // Moves are held and sent on the client's schedule: each round sends one.
  const bool shown = eventually(
      [&] {
        (void)peer.send(move_to(x, y));
        return xvfb_->pixel(x + 2, y + 8) == arrow;
      },
      60s);
  ASSERT_TRUE(shown) << "arrow pixel " << xvfb_->pixel(x + 2, y + 8).value_or(0xDEADBEEF) << logs();
  EXPECT_EQ(xvfb_->pixel(x + 18, y + 24), 0xFFFFFFu) << "the label's box";
  EXPECT_EQ(xvfb_->pixel(100, 300), 0u) << "the black screen around it" << windows();
  EXPECT_EQ(xvfb_->pixel(x - 1, y - 1), 0u);

  // Shaped to what it draws, and no input at all: clicks reach what is below.
  const auto w = overlay_window();
  ASSERT_TRUE(w) << logs();
  EXPECT_TRUE(w->geometry.contains(0, 0) && w->geometry.contains(639, 359));
  EXPECT_TRUE(covers(w->bounding, x + 2, y + 8));
  EXPECT_TRUE(covers(w->bounding, x + 18, y + 24));
  EXPECT_FALSE(covers(w->bounding, 100, 300));
  EXPECT_TRUE(w->input.empty()) << w->input.size() << " input rectangles";

  ASSERT_TRUE(peer.send(show_cursor(false)).ok());
  EXPECT_TRUE(eventually([&] { return !overlay_window().has_value(); }, 60s)) << logs();
  EXPECT_EQ(xvfb_->pixel(x + 2, y + 8), 0u);
  EXPECT_EQ(xvfb_->pixel(x + 18, y + 24), 0u);

  // On again, elsewhere: a new overlay shows it; the peer leaving takes it away.
  ASSERT_TRUE(peer.send(show_cursor(true)).ok());
  const bool again = eventually(
      [&] {
        (void)peer.send(move_to(60, 200));
        return xvfb_->pixel(62, 208) == arrow;
      },
      60s);
  ASSERT_TRUE(again) << logs();
  EXPECT_EQ(xvfb_->pixel(x + 2, y + 8), 0u) << "the earlier place stays clear";
  peer.disconnect();
  EXPECT_TRUE(eventually([&] { return !overlay_window().has_value(); }, 60s)) << logs();
  EXPECT_EQ(xvfb_->pixel(62, 208), 0u);
}

// What a client of the overlay sends before it is done.
enum class Goodbye { kPointerThenLeave, kNotJson, kExitOfAnotherKey };

// Connects to this user's overlay (retrying while it starts) and sends: 0
// when sent and, for the last two, when the overlay then closed the
// connection itself.
asio::awaitable<int> say_goodbye(Goodbye how) {
  for (int i = 0; i < 300; ++i) {
    auto c = co_await ipc::connect(1000, "_whiteboard");
    if (!c.ok()) {
      const auto ex = co_await asio::this_coro::executor;
      asio::steady_timer pause(ex, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    kmr_common::Status st;
    if (how == Goodbye::kNotJson) {
      kmr_common::Bytes garbage = kmr_common::Bytes::from_string("<b>not json");
      st = co_await c->send_raw(std::move(garbage));
    } else {
      ipc::Data d = ipc::data::Whiteboard{"9-cursor", ipc::Unit<"Exit">{}};
      if (how == Goodbye::kPointerThenLeave) {
        ipc::Cursor cur{ipc::FiniteFloat::make(100).value(), ipc::FiniteFloat::make(80).value(), 0xFF3366CCu, 0,
                        "peer"};
        d = ipc::data::Whiteboard{"3-cursor", ipc::Newtype<"Cursor", ipc::Cursor>{cur}};
      }
      st = co_await c->send(d);
    }
    if (!st.ok()) co_return 2;
    if (how == Goodbye::kPointerThenLeave) co_return 0;
    auto end = co_await c->next_timeout(60000);
    co_return end.ok() ? 3 : 0;
  }
  co_return 1;
}

TEST_F(WhiteboardE2E, TheOverlayEndsWithZeroWhenItsClientLeavesSendsNoJsonOrExit) {
  if (IsSkipped()) return;
  write_settings();
  for (Goodbye how : {Goodbye::kPointerThenLeave, Goodbye::kNotJson, Goodbye::kExitOfAnotherKey}) {
    const pid_t overlay = spawn({"--whiteboard"});
    // As the overlay's user.
    const int sent = testing::run_as_nobody([this, how] { return as_peer<int>([how] { return say_goodbye(how); }); });
    EXPECT_EQ(sent, 0) << static_cast<int>(how) << logs();
    EXPECT_EQ(wait_exit(overlay, 60s), std::optional<int>(0)) << static_cast<int>(how) << logs();
  }
}

// A listening socket at `path` run by `uid` from this test's executable, in
// a child that stays until it is stopped.
pid_t plant_listener(const std::string& path, uid_t uid) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) std::_Exit(100);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) std::_Exit(101);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool up = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!up && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST_F(WhiteboardE2E, RootTakesTheConsoleUsersSocketOnlyFromThatUserRunningOurExecutable) {
  if (IsSkipped()) return;
  const std::string path = kmr_common::config::ConfigPaths::ipc_path_for_uid(kNobody, "_whiteboard");
  const fs::path dir = fs::path(path).parent_path();
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  auto end = [](pid_t p) {
    if (p <= 0) return;
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  };

  // The console user running this executable (ours, from this process's view): taken.
  pid_t p = plant_listener(path, kNobody);
  ASSERT_GT(p, 0);
  auto l = server::connect_console_whiteboard(kNobody);
  EXPECT_TRUE(l.ok()) << l.error();
  end(p);

  // Another uid's socket at the console user's place: refused.
  p = plant_listener(path, 0);
  ASSERT_GT(p, 0);
  l = server::connect_console_whiteboard(kNobody);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), path + " belongs to uid 0, not to uid 65534");
  // A link there to that socket: not followed.
  const std::string planted = (home_ / "planted").string();
  fs::rename(path, planted);
  fs::create_symlink(planted, path);
  l = server::connect_console_whiteboard(kNobody);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), path + " is not a socket but a link");
  end(p);
  fs::remove(path);

  // Not a socket at all: nothing to connect to.
  { std::ofstream(path) << "x"; }
  EXPECT_FALSE(server::connect_console_whiteboard(kNobody).ok());
  fs::remove(path);

  // The console user, but another program (our real overlay is not this test's executable): refused.
  write_settings();
  const pid_t overlay = spawn({"--whiteboard"});
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }, 60s)) << logs();
  l = server::connect_console_whiteboard(kNobody);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.error().find("Peer executable path mismatch"), std::string::npos) << l.error();
  (void)overlay;  // stopped with the test's other children
}

}  // namespace
}  // namespace marivolte::e2e
