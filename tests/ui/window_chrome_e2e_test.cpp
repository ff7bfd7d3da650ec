// The home window's own title-bar controls on an X screen with a window
// manager (openbox), used by a person's pointer (XTest): the minimise,
// maximise and close glyphs sit at the right end in both themes, the close
// button lights up under the pointer, each does what it says, and a drag on
// the window's edge resizes it through the window manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/spawn_process.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/ui/home_processes.hpp"

namespace {

namespace fs = std::filesystem;
using marivolte::testing::processesOf;
using marivolte::testing::readAll;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool until(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  while (!f()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

fs::path tempDir(const char* name) {
  std::string t = std::string("/tmp/") + name + "_XXXXXX";
  const char* d = ::mkdtemp(t.data());
  return d == nullptr ? fs::path() : fs::path(d);
}

struct Rgb {
  int r = 0, g = 0, b = 0;
  int distance(Rgb o) const { return std::abs(r - o.r) + std::abs(g - o.g) + std::abs(b - o.b); }
};

// Xvfb with openbox, seen and touched through one connection.
class Screen {
 public:
  struct Win {
    xcb_window_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
  };
  Screen() {
    auto x = fakes::XvfbServer::start({.screen = "1280x800x24", .randr = false});
    if (!x.ok()) {
      error_ = x.error();
      return;
    }
    x_ = std::move(x).value();
    wmHome_ = tempDir("chrome_wm");
    wm_ = marivolte::e2e::spawn_process(
        {.exe = "/usr/bin/openbox", .args = {}, .home = wmHome_, .display = x_->display(), .uid = 0, .netns_path = {}});
    c_ = xcb_connect(x_->display().c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    if (!until([&] { return property(root_, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).size() == 1; }, 20s))
      error_ = "openbox did not start";
  }
  ~Screen() {
    if (c_ != nullptr) xcb_disconnect(c_);
    marivolte::e2e::stop_process_group(wm_);
    std::error_code ec;
    fs::remove_all(wmHome_, ec);
  }
  const std::string& error() const { return error_; }
  const std::string& display() const { return x_->display(); }

  // The only window the window manager manages, where it is now.
  std::optional<Win> managed() {
    const auto ids = property(root_, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
    if (ids.size() != 1) return std::nullopt;
    Win w{.id = ids[0]};
    auto* geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w.id), nullptr);
    auto* at = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w.id, root_, 0, 0), nullptr);
    if (geo != nullptr && at != nullptr) w = {w.id, at->dst_x, at->dst_y, geo->width, geo->height};
    std::free(geo);
    std::free(at);
    return w;
  }
  std::vector<std::string> netState(xcb_window_t w) {
    std::vector<std::string> out;
    for (uint32_t a : property(w, "_NET_WM_STATE", XCB_ATOM_ATOM)) out.push_back(atomName(a));
    return out;
  }
  bool iconic(xcb_window_t w) {
    const auto s = property(w, "WM_STATE", atom("WM_STATE"));
    return !s.empty() && s[0] == 3;
  }
  void moveTo(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    sync();
    std::this_thread::sleep_for(100ms);
  }
  void button(bool down) {
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
    std::this_thread::sleep_for(100ms);
  }
  void click(int x, int y) {
    moveTo(x, y);
    button(true);
    button(false);
  }
  Rgb pixel(int x, int y) {
    auto* r = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
        nullptr);
    Rgb out;
    if (r != nullptr && xcb_get_image_data_length(r) >= 3) {
      const uint8_t* p = xcb_get_image_data(r);
      out = {p[2], p[1], p[0]};
    }
    std::free(r);
    return out;
  }
  // Pixels of the box that stand out from `ground`.
  int inked(int x0, int y0, int w, int h, Rgb ground) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) n += pixel(x, y).distance(ground) > 90 ? 1 : 0;
    return n;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  std::string atomName(xcb_atom_t a) {
    auto* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
    std::string s = r != nullptr ? std::string(xcb_get_atom_name_name(r), xcb_get_atom_name_name_length(r)) : "";
    std::free(r);
    return s;
  }
  std::vector<uint32_t> property(xcb_window_t w, const char* name, xcb_atom_t type) {
    std::vector<uint32_t> out;
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(name), type, 0, 4096), nullptr);
    if (r != nullptr && r->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

  std::unique_ptr<fakes::XvfbServer> x_;
  fs::path wmHome_;
  pid_t wm_ = -1;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::string error_;
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

constexpr int kMargin = 5, kButton = 40, kBar = 27;

TEST(WindowChromeE2e, TheHomeWindowsControlsLookAndActLikeALinuxDesktopsInBothThemes) {
  ASSERT_EQ(marivolte::testing::private_tmp(), "");
  ::unsetenv("QT_QPA_PLATFORM");
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    Screen screen;
    ASSERT_EQ(screen.error(), "");
    const fs::path home = tempDir("chrome_home");
    const fs::path cfg = home / ".config/com.dovrent.Veltrano";
    fs::create_directories(cfg);
    std::ofstream(cfg / "Veltrano2.toml") << "[options]\n'custom-rendezvous-server' = '127.0.0.1:9'\n";
    std::ofstream(cfg / "Veltrano_local.toml") << "[options]\ntheme = '" << theme << "'\n";
    const pid_t ui = marivolte::e2e::spawn_process(
        {.exe = VELTRANO_EXE, .args = {}, .home = home, .display = screen.display(), .uid = 0, .netns_path = {}});
    std::optional<Screen::Win> w;
    ASSERT_TRUE(until([&] { return (w = screen.managed()).has_value() && w->width > 400; }));
    std::this_thread::sleep_for(1500ms);  // painted
    w = screen.managed();
    // The three buttons, right to left from the resize margin: close, maximise, minimise.
    const int top = w->y + kMargin, right = w->x + w->width - kMargin;
    const Rgb bar = screen.pixel(right - 3 * kButton - 20, top + kBar / 2);
    for (int i = 0; i < 3; ++i) {
      const int x0 = right - (i + 1) * kButton;
      EXPECT_GE(screen.inked(x0 + kButton / 2 - 6, top + kBar / 2 - 6, 12, 12, bar), 8) << "button " << i;
      EXPECT_LT(screen.inked(x0 + 2, top + 2, 6, 4, bar), 1) << "button " << i;  // its corner is the bar's
    }
    const int closeX = right - kButton / 2, zoomX = right - kButton * 3 / 2;
    const int midY = top + kBar / 2;
    screen.moveTo(closeX, midY);
    EXPECT_LT(screen.pixel(right - kButton + 3, top + 3).distance({0xC4, 0x2B, 0x1C}), 12);  // close lights up
    screen.click(zoomX, midY);
    EXPECT_TRUE(until([&] { return has(screen.netState(w->id), "_NET_WM_STATE_MAXIMIZED_VERT"); }, 5s));
    std::this_thread::sleep_for(500ms);
    auto big = screen.managed();
    screen.click(big->x + big->width - kButton * 3 / 2, big->y + kBar / 2);  // restore: no margin while maximised
    EXPECT_TRUE(until([&] { return !has(screen.netState(w->id), "_NET_WM_STATE_MAXIMIZED_VERT"); }, 5s));
    std::this_thread::sleep_for(500ms);
    // A drag on the right edge resizes through the window manager (the window
    // fills the screen's width: the drag shrinks it).
    w = screen.managed();
    const int before = w->width;
    screen.moveTo(w->x + w->width - 2, w->y + w->height / 2);
    screen.button(true);
    screen.moveTo(w->x + w->width - 30, w->y + w->height / 2);
    screen.moveTo(w->x + w->width - 80, w->y + w->height / 2);
    screen.button(false);
    EXPECT_TRUE(until([&] { return screen.managed()->width < before - 40; }, 5s)) << screen.managed()->width;
    w = screen.managed();
    screen.click(w->x + w->width - kMargin - kButton * 5 / 2, w->y + kMargin + kBar / 2);
    EXPECT_TRUE(until([&] { return screen.iconic(w->id); }, 5s));
    marivolte::e2e::stop_process_group(ui);
    for (pid_t p : processesOf(home, "")) ::kill(p, SIGKILL);
    ::waitpid(ui, nullptr, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}

}  // namespace
