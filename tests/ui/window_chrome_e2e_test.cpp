// The home window's own title-bar controls on an X screen with a window
// manager (openbox), used by a person's pointer (XTest): the minimise,
// maximise and close glyphs sit at the right end in both themes, the close
// button lights up under the pointer, each does what it says, and a drag on
// the window's edge resizes it through the window manager. What the window
// manager does to the window on its own (move, resize, maximise) is stored
// as the window's frame while it stays open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/ui/first_hour_fixture.hpp"

namespace {

using first_hour::Desk;
using first_hour::processesOf;
using first_hour::tempDir;
using first_hour::until;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Rgb {
  int r = 0, g = 0, b = 0;
  int distance(Rgb o) const { return std::abs(r - o.r) + std::abs(g - o.g) + std::abs(b - o.b); }
};
Rgb rgbOf(uint32_t v) { return {static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff), static_cast<int>(v & 0xff)}; }
Rgb pixel(Desk& d, int x, int y) {
  const auto px = d.pixels(x, y, 1, 1);
  return px.empty() ? Rgb{} : rgbOf(px[0]);
}
// Pixels of the box that stand out from `ground`.
int inked(Desk& d, int x0, int y0, int w, int h, Rgb ground) {
  int n = 0;
  for (uint32_t v : d.pixels(x0, y0, w, h)) n += rgbOf(v).distance(ground) > 90 ? 1 : 0;
  return n;
}
// The only window the window manager manages, where it is now.
std::optional<Desk::Win> managed(Desk& d) {
  const auto all = d.windows();
  if (all.size() != 1) return std::nullopt;
  return all[0];
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

constexpr int kMargin = 5, kButton = 40, kBar = 27;

TEST(WindowChromeE2e, TheHomeWindowsControlsLookAndActLikeALinuxDesktopsInBothThemes) {
  ASSERT_EQ(marivolte::testing::private_tmp(), "");
  ::unsetenv("QT_QPA_PLATFORM");
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    Desk screen("1280x800x24");
    ASSERT_EQ(screen.error(), "");
    const fs::path home = tempDir("chrome_home");
    const fs::path cfg = home / ".config/com.dovrent.Veltrano";
    fs::create_directories(cfg);
    std::ofstream(cfg / "Veltrano2.toml") << "[options]\n'custom-rendezvous-server' = '127.0.0.1:9'\n";
    std::ofstream(cfg / "Veltrano_local.toml") << "[options]\ntheme = '" << theme << "'\n";
    const pid_t ui = marivolte::e2e::spawn_process(
        {.exe = VELTRANO_EXE, .args = {}, .home = home, .display = screen.display(), .uid = 0, .netns_path = {}});
    // Painted: the window stands still.
    std::optional<Desk::Win> w = screen.settled([&] {
      auto now = managed(screen);
      return now && now->width > 400 ? now : std::nullopt;
    });
    ASSERT_TRUE(w);
    // The three buttons, right to left from the resize margin: close, maximise, minimise.
    const int top = w->y + kMargin, right = w->x + w->width - kMargin;
    // The bar's own colour, left of the settings gear that ends the tabs.
    const Rgb bar = pixel(screen, right - 3 * kButton - kBar - 30, top + kBar / 2);
    for (int i = 0; i < 3; ++i) {
      const int x0 = right - (i + 1) * kButton;
      EXPECT_GE(inked(screen, x0 + kButton / 2 - 6, top + kBar / 2 - 6, 12, 12, bar), 8) << "button " << i;
      EXPECT_LT(inked(screen, x0 + 2, top + 2, 6, 4, bar), 1) << "button " << i;  // its corner is the bar's
    }
    const int closeX = right - kButton / 2, zoomX = right - kButton * 3 / 2;
    const int midY = top + kBar / 2;
    screen.move(closeX, midY);
    EXPECT_TRUE(until([&] { return pixel(screen, right - kButton + 3, top + 3).distance({0xC4, 0x2B, 0x1C}) < 12; }, 3s));  // close lights up
    screen.click(zoomX, midY);
    EXPECT_TRUE(until([&] { return has(screen.netState(w->id), "_NET_WM_STATE_MAXIMIZED_VERT"); }, 5s));
    // Drawn again at its new size.
    auto big = screen.settled([&] { return managed(screen); });
    ASSERT_TRUE(big);
    screen.click(big->x + big->width - kButton * 3 / 2, big->y + kBar / 2);  // restore: no margin while maximised
    EXPECT_TRUE(until([&] { return !has(screen.netState(w->id), "_NET_WM_STATE_MAXIMIZED_VERT"); }, 5s));
    // A drag on the right edge resizes through the window manager (the window
    // fills the screen's width: the drag shrinks it).
    w = screen.settled([&] { return managed(screen); });
    ASSERT_TRUE(w);
    const int before = w->width;
    screen.move(w->x + w->width - 2, w->y + w->height / 2);
    screen.button(true);
    // As a person drags on until the edge follows: the window manager takes
    // the drag only once the window has asked it to, so early motion is lost.
    int pulled = 20;
    until([&] {
      pulled = std::min(pulled + 10, 200);
      screen.move(w->x + w->width - pulled, w->y + w->height / 2);
      return managed(screen)->width < before - 40;
    }, 5s);
    screen.button(false);
    EXPECT_TRUE(until([&] { return managed(screen)->width < before - 40; }, 5s)) << managed(screen)->width;
    w = managed(screen);
    screen.click(w->x + w->width - kMargin - kButton * 5 / 2, w->y + kMargin + kBar / 2);
    EXPECT_TRUE(until([&] { return screen.iconic(w->id); }, 5s));
    marivolte::e2e::stop_process_group(ui);
    for (pid_t p : processesOf(home, "")) ::kill(p, SIGKILL);
    ::waitpid(ui, nullptr, 0);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}

// The home window's frame as the program stored it, from its local options file.
struct StoredFrame {
  int width = 0, height = 0, x = 0, y = 0;
  bool maximized = false;
};
std::optional<StoredFrame> storedFrame(const fs::path& cfg) {
  std::ifstream in(cfg / "Veltrano_local.toml");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  static const std::regex kFrame(
      R"re(wm_Main\s*=\s*'\{"width":(-?\d+),"height":(-?\d+),"offsetWidth":(-?\d+),"offsetHeight":(-?\d+),"isMaximized":(true|false))re");
  if (!std::regex_search(text, m, kFrame)) return std::nullopt;
  return StoredFrame{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), m[5] == "true"};
}

TEST(WindowChromeE2e, TheWindowManagersMoveResizeAndMaximiseAreStoredWhileTheWindowStaysOpen) {
  ASSERT_EQ(marivolte::testing::private_tmp(), "");
  ::unsetenv("QT_QPA_PLATFORM");
  Desk screen("1280x800x24");
  ASSERT_EQ(screen.error(), "");
  const fs::path home = tempDir("frames_home");
  const fs::path cfg = home / ".config/com.dovrent.Veltrano";
  fs::create_directories(cfg);
  std::ofstream(cfg / "Veltrano2.toml") << "[options]\n'custom-rendezvous-server' = '127.0.0.1:9'\n";
  const pid_t ui = marivolte::e2e::spawn_process(
      {.exe = VELTRANO_EXE, .args = {}, .home = home, .display = screen.display(), .uid = 0, .netns_path = {}});
  std::optional<Desk::Win> w = screen.settled([&] {
    auto now = managed(screen);
    return now && now->width > 400 ? now : std::nullopt;
  });
  ASSERT_TRUE(w);
  const auto where = [&] { return managed(screen).value_or(Desk::Win{}); };
  const auto storedAs = [&](const Desk::Win& at, bool maximized) {
    const std::optional<StoredFrame> f = storedFrame(cfg);
    return f && f->maximized == maximized && f->x == at.x && f->y == at.y && f->width == at.width && f->height == at.height;
  };
  screen.moveWindow(w->id, 100, 80);
  ASSERT_TRUE(until([&] { return where().x == 100 && where().y == 80; }, 5s));
  const Desk::Win moved = where();
  EXPECT_TRUE(until([&] { return storedAs(moved, false); }, 10s)) << "nothing stored after the move";
  screen.moveWindow(w->id, 120, 90, 900, 600);
  ASSERT_TRUE(until([&] { return where().width == 900 && where().height == 600; }, 5s));
  const Desk::Win resized = where();
  EXPECT_TRUE(until([&] { return storedAs(resized, false); }, 10s)) << "nothing stored after the resize";
  // Maximised by the window manager: the flag is stored beside the frame it had.
  screen.maximize(w->id, true);
  ASSERT_TRUE(until([&] { return has(screen.netState(w->id), "_NET_WM_STATE_MAXIMIZED_VERT"); }, 5s));
  EXPECT_TRUE(until([&] { return storedAs(resized, true); }, 10s)) << "the maximise is not stored";
  screen.maximize(w->id, false);
  EXPECT_TRUE(until([&] { const auto f = storedFrame(cfg); return f && !f->maximized; }, 10s)) << "the restore is not stored";
  int st = 0;
  EXPECT_EQ(::waitpid(ui, &st, WNOHANG), 0) << "the program ended";
  marivolte::e2e::stop_process_group(ui);
  for (pid_t p : processesOf(home, "")) ::kill(p, SIGKILL);
  ::waitpid(ui, nullptr, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
