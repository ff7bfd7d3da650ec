// The host executable as a person meets it: an X screen with a window
// manager (openbox) driven through XTest, and a peer `veltrano --server` of
// uid 65534 on an X screen of its own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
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
#include "tests/support/eventually.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/ui/home_processes.hpp"

namespace first_hour {

namespace fs = std::filesystem;
using marivolte::testing::processesOf;
using marivolte::testing::readAll;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every look goes through the X server or reads logs: a step of 10 ms spares
// a loaded machine. The limit is a hang guard.
inline bool until(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s,
                  std::chrono::milliseconds step = 10ms) {
  return marivolte::testing::eventually(f, limit, step);
}

inline fs::path tempDir(const char* name) {
  std::string t = std::string("/tmp/") + name + "_XXXXXX";
  const char* d = ::mkdtemp(t.data());
  return d == nullptr ? fs::path() : fs::path(d);
}

// Everything a home's processes logged.
inline std::string logsOf(const fs::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& f : fs::recursive_directory_iterator(home / ".local/state/Veltrano/log", ec)) {
    if (f.is_regular_file()) all += readAll(f.path());
  }
  for (const auto& f : fs::directory_iterator(home, ec)) {
    if (f.path().filename().string().starts_with("out-")) all += readAll(f.path());
  }
  return all;
}

// The exit code of a child, or -1 when it has not ended within `limit`.
inline int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  int code = -1;
  until(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) != pid) return false;
        code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      limit);
  return code;
}

// A person's X screen: Xvfb with openbox, and the person's hands (XTest).
class Desk {
 public:
  struct Win {
    xcb_window_t id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
  };

  explicit Desk(const std::string& screen) {
    auto x = fakes::XvfbServer::start({.screen = screen, .randr = true});
    if (!x.ok()) {
      error_ = x.error();
      return;
    }
    x_ = std::move(x).value();
    startWindowManager(x_->display());
  }
  // The hands on a screen of someone else's (the peer's), by default without a window manager.
  explicit Desk(const fakes::XvfbServer& screen, bool withWindowManager = false) : display_(screen.display()) {
    if (withWindowManager) {
      startWindowManager(display_);
      return;
    }
    c_ = xcb_connect(display_.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Desk() {
    if (c_ != nullptr) {
      if (clock_ != 0) xcb_destroy_window(c_, clock_);
      xcb_disconnect(c_);
    }
    if (wm_ < 0) return;
    marivolte::e2e::stop_process_group(wm_);
    std::error_code ec;
    fs::remove_all(wmHome_, ec);
  }
  const std::string& error() const { return error_; }
  const std::string& display() const { return x_ ? x_->display() : display_; }

  // The window manager moves the window's frame to (x, y), as a pager asks it
  // to; with a size, it resizes the window too.
  void moveWindow(xcb_window_t w, int x, int y, int width = 0, int height = 0) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = atom("_NET_MOVERESIZE_WINDOW");
    e.data.data32[0] = (1u << 8) | (1u << 9) | (2u << 12);  // x and y given, by a pager
    if (width > 0 && height > 0) e.data.data32[0] |= (1u << 10) | (1u << 11);
    e.data.data32[1] = static_cast<uint32_t>(x);
    e.data.data32[2] = static_cast<uint32_t>(y);
    e.data.data32[3] = static_cast<uint32_t>(width);
    e.data.data32[4] = static_cast<uint32_t>(height);
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(c_);
  }
  // The window manager maximises the window, or restores it, as a pager asks it to.
  void maximize(xcb_window_t w, bool on) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = atom("_NET_WM_STATE");
    e.data.data32[0] = on ? 1 : 0;  // add, remove
    e.data.data32[1] = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    e.data.data32[2] = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    e.data.data32[3] = 2;  // a pager's request
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(c_);
  }
  // The windows the window manager manages now, with their place on the screen.
  std::vector<Win> windows() {
    std::vector<Win> out;
    for (uint32_t id : property(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) {
      Win w;
      w.id = id;
      w.title = text(id);
      auto* geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, id), nullptr);
      auto* at = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, id, root_, 0, 0), nullptr);
      if (geo != nullptr && at != nullptr) {
        w.x = at->dst_x;
        w.y = at->dst_y;
        w.width = geo->width;
        w.height = geo->height;
      }
      std::free(geo);
      std::free(at);
      out.push_back(w);
    }
    return out;
  }
  // The windows the window manager leaves alone (menus, tooltips, tray hosts) shown now.
  std::vector<Win> popups() {
    std::vector<Win> out;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (tree == nullptr) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
      auto* geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, kids[i]), nullptr);
      if (a != nullptr && geo != nullptr && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE)
        out.push_back({kids[i], text(kids[i]), geo->x, geo->y, geo->width, geo->height});
      std::free(a);
      std::free(geo);
    }
    std::free(tree);
    return out;
  }
  std::optional<Win> window(const std::function<bool(const std::string&)>& titled) {
    for (const Win& w : windows()) {
      if (titled(w.title)) return w;
    }
    return std::nullopt;
  }
  // The window manager's close, as its close button does: it sends the
  // window WM_DELETE_WINDOW.
  void close(xcb_window_t w) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = atom("_NET_CLOSE_WINDOW");
    e.data.data32[0] = XCB_CURRENT_TIME;
    e.data.data32[1] = 2;  // a pager's request
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(c_);
  }
  // Keys through the X server: printable ASCII, and the named keysyms.
  void type(const std::string& s) {
    for (char ch : s) press(static_cast<uint32_t>(static_cast<unsigned char>(ch)));
  }
  // With `modifier` (a modifier's keysym, e.g. kControl) held around the key.
  void press(uint32_t keysym, uint32_t modifier = 0) {
    auto [code, shifted] = keycodeOf(keysym);
    if (code == 0) {
      ADD_FAILURE() << "no key for keysym " << keysym;
      return;
    }
    const xcb_keycode_t shift = keycodeOf(0xffe1).first, held = modifier != 0 ? keycodeOf(modifier).first : 0;
    if (held != 0) xcb_test_fake_input(c_, XCB_KEY_PRESS, held, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (shifted) xcb_test_fake_input(c_, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (shifted) xcb_test_fake_input(c_, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (held != 0) xcb_test_fake_input(c_, XCB_KEY_RELEASE, held, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    pace();
  }
  static constexpr uint32_t kSpace = 0x20, kTab = 0xff09, kReturn = 0xff0d, kControl = 0xffe3, kDown = 0xff54, kEscape = 0xff1b,
                            kAlt = 0xffe9, kF4 = 0xffc1;
  // The pointer through the X server: to (x, y) of the screen, and a click there.
  void move(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    pace();
  }
  void click(int x, int y, uint8_t which = 1) {
    move(x, y);
    button(true, which);
    button(false, which);
    buttonsUp();
  }
  // The window manager holds a click on a window (its focus binding) and
  // lets it on a moment later, while keys go on: keys typed before that reach
  // the window ahead of the click. The buttons read as up once the server has
  // processed the release, so after the click has gone on to the window.
  void buttonsUp() {
    constexpr uint16_t kButtons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 |
                                  XCB_BUTTON_MASK_5;
    const bool up = until([&] {
      std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> r(
          xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr), &std::free);
      return r != nullptr && (r->mask & kButtons) == 0;
    }, 10s, 1ms);
    if (!up) ADD_FAILURE() << "a click is still held by the server";
  }
  // A button (the first unless told) down or up where the pointer is.
  void button(bool down, uint8_t which = 1) {
    xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, which, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    pace();
  }
  // The window manager brings the window up and gives it the keys, as a
  // task bar's click asks it to.
  void activate(xcb_window_t w) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = atom("_NET_ACTIVE_WINDOW");
    e.data.data32[0] = 2;  // a pager's request
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(c_);
  }
  // Where the X pointer of this screen is.
  std::pair<int, int> pointer() {
    auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    const std::pair<int, int> at = p != nullptr ? std::pair<int, int>(p->root_x, p->root_y) : std::pair<int, int>(-1, -1);
    std::free(p);
    return at;
  }
  // The window manager's state atoms of a window, by name.
  std::vector<std::string> netState(xcb_window_t w) {
    std::vector<std::string> out;
    for (uint32_t a : property(w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM)) {
      auto* r = xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr);
      if (r != nullptr) out.emplace_back(xcb_get_atom_name_name(r), xcb_get_atom_name_name_length(r));
      std::free(r);
    }
    return out;
  }
  // Minimised: WM_STATE says iconic.
  bool iconic(xcb_window_t w) {
    const auto s = property(w, atom("WM_STATE"), atom("WM_STATE"));
    return !s.empty() && s[0] == 3;
  }
  // The screen's pixels in a rectangle, as 0xRRGGBB row by row.
  std::vector<uint32_t> pixels(int x, int y, int width, int height) {
    std::vector<uint32_t> out;
    auto* r = xcb_get_image_reply(c_,
                                  xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x),
                                                static_cast<int16_t>(y), static_cast<uint16_t>(width),
                                                static_cast<uint16_t>(height), ~0u),
                                  nullptr);
    if (r != nullptr && xcb_get_image_data_length(r) >= width * height * 4) {
      const uint8_t* d = xcb_get_image_data(r);  // 32 bits a pixel, blue first
      for (int i = 0; i < width * height; ++i) out.push_back(d[4 * i] | d[4 * i + 1] << 8 | d[4 * i + 2] << 16);
    }
    std::free(r);
    return out;
  }
  // The centre of the pixels of `colour` (within `slack` a channel) inside the
  // rectangle; none when there are none.
  std::optional<std::pair<int, int>> find(uint32_t colour, int x, int y, int width, int height, int slack = 8) {
    const std::vector<uint32_t> px = pixels(x, y, width, height);
    long sx = 0, sy = 0, n = 0;
    for (size_t i = 0; i < px.size(); ++i) {
      bool near = true;
      for (int sh : {0, 8, 16}) near = near && std::abs(int(px[i] >> sh & 0xff) - int(colour >> sh & 0xff)) <= slack;
      if (!near) continue;
      sx += static_cast<long>(i % static_cast<size_t>(width));
      sy += static_cast<long>(i / static_cast<size_t>(width));
      ++n;
    }
    if (n == 0) return std::nullopt;
    return std::pair<int, int>(x + static_cast<int>(sx / n), y + static_cast<int>(sy / n));
  }
  // As find, over the pixels of `colour` at most `band` rows above the lowest one.
  std::optional<std::pair<int, int>> findLowest(uint32_t colour, int x, int y, int width, int height, int slack,
                                                int band) {
    int lowest = -1;
    const std::vector<uint32_t> px = pixels(x, y, width, height);
    for (size_t i = px.size(); i-- > 0;) {
      bool near = true;
      for (int sh : {0, 8, 16}) near = near && std::abs(int(px[i] >> sh & 0xff) - int(colour >> sh & 0xff)) <= slack;
      if (near) {
        lowest = static_cast<int>(i / static_cast<size_t>(width));
        break;
      }
    }
    if (lowest < 0) return std::nullopt;
    const int top = std::max(0, lowest - band);
    return find(colour, x, y + top, width, lowest - top + 1, slack);
  }
  // A window once it holds still: two looks a frame's time apart find it at
  // the same place and size with the same pixels. None when it never does.
  std::optional<Win> settled(const std::function<std::optional<Win>()>& which, std::chrono::milliseconds limit = 30s) {
    std::optional<Win> last, now;
    std::vector<uint32_t> lastPx;
    const bool still = until(
        [&] {
          now = which();
          std::vector<uint32_t> px = now ? pixels(now->x, now->y, now->width, now->height) : std::vector<uint32_t>{};
          const bool same = now && last && !px.empty() && now->x == last->x && now->y == last->y &&
                            now->width == last->width && now->height == last->height && px == lastPx;
          last = now;
          lastPx = std::move(px);
          return same;
        },
        limit, kFrame);
    return still ? now : std::nullopt;
  }
  std::optional<Win> settled(const std::function<bool(const std::string&)>& titled) {
    return settled([&] { return window(titled); });
  }
  // A rectangle of the screen once it shows something other than `before`
  // and holds still between two looks: a menu or panel that opened there.
  bool changesAndSettles(const std::vector<uint32_t>& before, int x, int y, int width, int height,
                         std::chrono::milliseconds limit = 15s) {
    std::vector<uint32_t> last;
    return until(
        [&] {
          std::vector<uint32_t> px = pixels(x, y, width, height);
          const bool done = !px.empty() && px != before && px == last;
          last = std::move(px);
          return done;
        },
        limit, kFrame);
  }
  static constexpr std::chrono::milliseconds kFrame = 50ms;
  // The title of the window the keyboard goes to now: the X focus, or the
  // window under the pointer when the focus follows it; the nearest titled
  // window on the way up to the root.
  std::string keysGoTo() {
    auto* f = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    xcb_window_t w = f != nullptr ? f->focus : xcb_window_t{XCB_NONE};
    std::free(f);
    if (w == XCB_INPUT_FOCUS_POINTER_ROOT) {
      auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
      w = p != nullptr ? p->child : xcb_window_t{XCB_NONE};
      std::free(p);
    }
    while (w != XCB_NONE && w != root_) {
      if (std::string t = text(w); !t.empty()) return t;
      auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
      w = t != nullptr ? t->parent : xcb_window_t{XCB_NONE};
      std::free(t);
    }
    return {};
  }

 private:
  void startWindowManager(const std::string& display) {
    wmHome_ = tempDir("first_hour_wm");
    wm_ = marivolte::e2e::spawn_process(
        {.exe = "/usr/bin/openbox", .args = {}, .home = wmHome_, .display = display, .uid = 0, .netns_path = {}});
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // The window manager is up once it names itself on the root.
    if (!until([&] { return property(root_, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW).size() == 1; }, 20s))
      error_ = "openbox did not start: " + readAll(wmHome_ / ("out-" + std::to_string(wm_) + ".txt"));
  }
  void syncX() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  // The X server's time now, from the change of a property of a window of our own.
  xcb_timestamp_t serverTime() {
    if (clock_ == 0) {
      clock_ = xcb_generate_id(c_);
      const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, clock_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                        XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, clock_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    for (;;) {
      xcb_generic_event_t* e = xcb_wait_for_event(c_);
      if (e == nullptr) return 0;
      const bool mine = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                        reinterpret_cast<xcb_property_notify_event_t*>(e)->window == clock_;
      const xcb_timestamp_t t = mine ? reinterpret_cast<xcb_property_notify_event_t*>(e)->time : 0;
      std::free(e);
      if (mine) return t;
    }
  }
  // The hands' next event comes at a later server time than the last one:
  // a client takes a key's release and press at one time for a held key's
  // repeat. The X server has handled the last event once it answers.
  void pace() {
    syncX();
    const xcb_timestamp_t last = serverTime();
    until([&] { return serverTime() != last; }, 5s, 1ms);
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }
  std::vector<uint32_t> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    std::vector<uint32_t> out;
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, type, 0, 4096), nullptr);
    if (r != nullptr && r->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }
  std::string text(xcb_window_t w) {
    for (xcb_atom_t name : {atom("_NET_WM_NAME"), xcb_atom_t{XCB_ATOM_WM_NAME}}) {
      auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
      std::string s;
      if (r != nullptr) s.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
      std::free(r);
      if (!s.empty()) return s;
    }
    return {};
  }
  std::pair<xcb_keycode_t, bool> keycodeOf(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    auto* r = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, static_cast<xcb_keycode_t>(first), static_cast<uint8_t>(count)), nullptr);
    std::pair<xcb_keycode_t, bool> found{0, false};
    if (r != nullptr) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
      const int per = r->keysyms_per_keycode;
      for (int k = 0; k < count && found.first == 0; ++k) {
        for (int col = 0; col < std::min(per, 2); ++col) {
          if (syms[k * per + col] == keysym) {
            found = {static_cast<xcb_keycode_t>(first + k), col == 1};
            break;
          }
        }
      }
    }
    std::free(r);
    return found;
  }

  std::unique_ptr<fakes::XvfbServer> x_;
  std::string display_;
  fs::path wmHome_;
  pid_t wm_ = -1;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t clock_ = 0;
  std::string error_;
};

inline bool isHome(const std::string& title) { return title == "Veltrano"; }

class FirstHour : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(marivolte::testing::private_tmp(), "");
    ASSERT_EQ(marivolte::testing::private_network(), "");
    ::unsetenv("QT_QPA_PLATFORM");
    home_ = tempDir("first_hour_home");
    writeOptions(home_, {{"custom-rendezvous-server", "127.0.0.1:" + std::to_string(closedPort_)}});
  }
  void TearDown() override {
    for (pid_t p : children_) marivolte::e2e::stop_process_group(p);
    for (const fs::path& h : {home_, peerHome_}) {
      if (h.empty()) continue;
      for (pid_t p : processesOf(h, "")) ::kill(p, SIGKILL);  // the servers and trays run in sessions of their own
      std::error_code ec;
      fs::remove_all(h, ec);
    }
  }
  static void writeOptions(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& options,
                           const std::string& first = {}) {
    const fs::path cfg = home / ".config/com.dovrent.Veltrano";
    fs::create_directories(cfg);
    if (!first.empty()) std::ofstream(cfg / "Veltrano.toml") << first;
    std::ofstream f(cfg / "Veltrano2.toml");
    f << "[options]\n";
    for (const auto& [k, v] : options) f << "'" << k << "' = '" << v << "'\n";
  }
  pid_t spawn(const fs::path& home, const std::string& display, std::vector<std::string> args, uid_t uid = 0,
              std::vector<std::string> preload = {}) {
    const pid_t pid = marivolte::e2e::spawn_process({.exe = VELTRANO_EXE, .args = std::move(args), .home = home,
                                                     .display = display, .uid = uid, .netns_path = {},
                                                     .preload = std::move(preload)});
    children_.push_back(pid);
    return pid;
  }
  // A peer `veltrano --server` of uid 65534 on a screen of its own, with
  // direct access on a free port and a known password.
  // `monitors`: xrandr's monitor geometries ("W/MMxH/MM+X+Y") the screen is split in;
  // `preload`: libraries of the build the server loads first (a fake device).
  void startPeer(const std::vector<std::string>& monitors = {}, const std::vector<std::string>& preload = {}) {
    auto screen = fakes::XvfbServer::start({.screen = "1280x720x24", .randr = !monitors.empty()});
    ASSERT_TRUE(screen.ok()) << screen.error();
    peerScreen_ = std::move(screen).value();
    for (size_t i = 0; i < monitors.size(); ++i) {
      auto r = peerScreen_->run_client({"xrandr", "--setmonitor", i == 0 ? "*m0" : "m" + std::to_string(i), monitors[i],
                                        i == 0 ? "screen" : "none"});
      ASSERT_TRUE(r.ok()) << r.error();
    }
    peerHome_ = tempDir("first_hour_peer");
    writeOptions(peerHome_,
                 {{"direct-server", "Y"},
                  {"direct-access-port", std::to_string(peerPort_)},
                  {"custom-rendezvous-server", "127.0.0.1:" + std::to_string(closedPort_)}},
                 "password = '" + peerPassword_ + "'\nsalt = 'abcdefghijkmnpqrstuvwxyz23456789'\n");
    for (const auto& p : fs::recursive_directory_iterator(peerHome_)) (void)::chown(p.path().c_str(), 65534, 65534);
    (void)::chown(peerHome_.c_str(), 65534, 65534);
    spawn(peerHome_, peerScreen_->display(), {"--server"}, 65534, preload);
    ASSERT_TRUE(until([&] { return portOpen(peerPort_); }, 60s)) << logsOf(peerHome_);
  }
  static bool portOpen(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  static uint16_t freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    (void)::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    (void)::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(peerPort_); }

  using Spot = std::pair<int, int>;
  // What a person finds on the screen by its colour.
  static constexpr uint32_t kToolbarClose = 0xff5252, kDialogButton = 0x0071ff, kWindowCloseHover = 0xc42b1c;
  // The toolbar's ✕: its red inside the strip at the top centre of the window.
  static std::optional<Spot> toolbarClose(Desk& desk, const Desk::Win& w) {
    return desk.find(kToolbarClose, w.x + w.width / 2 - 300, w.y, 600, 120, 6);
  }
  // The default button of a dialog in the middle of a session window: the
  // blue at the dialog's bottom, not a blue icon in its title.
  static std::optional<Spot> dialogButton(Desk& desk, const Desk::Win& w) {
    return desk.findLowest(kDialogButton, w.x + w.width / 2 - 250, w.y + w.height / 2 - 250, 500, 500, 6, 40);
  }
  // The OK of the password dialog in a session window: at the right of its
  // row, where "Connecting..." before it has its Cancel in the middle; keys
  // typed at that one are lost.
  static std::optional<Spot> passwordDialogOk(Desk& desk, const Desk::Win& w) {
    const std::optional<Spot> ok = dialogButton(desk, w);
    return ok && ok->first > w.x + w.width / 2 + 80 ? ok : std::nullopt;
  }
  // A click at (x, y) of the home window, then its page (below the tab strip)
  // shows something else and holds still. A tab shows itself chosen at once
  // and its page only a moment later: keys typed in between go to the page
  // still shown, so a look at the whole window is not enough.
  static bool clickAndPageSettles(Desk& desk, const Desk::Win& w, int x, int y) {
    constexpr int kStrip = 28;  // the main window's tab strip and the line under it
    const auto before = desk.pixels(w.x, w.y + kStrip, w.width, w.height - kStrip);
    desk.click(w.x + x, w.y + y);
    return desk.changesAndSettles(before, w.x, w.y + kStrip, w.width, w.height - kStrip);
  }
  // The home window shows its Settings page with the list's entry at row `y`
  // chosen (its grey fills the entry's left edge), and holds still. The tab
  // shows at once and its page a moment later: a click before that lands on
  // the page still shown.
  // The page right of the settings' list, as it shows now.
  static std::vector<uint32_t> settingsPage(Desk& desk, const Desk::Win& w) {
    return desk.pixels(w.x + 100, w.y + 40, w.width - 100, 160);
  }
  // The entry at `y` is chosen and, where the page shown before the click is
  // given, another page has replaced it and holds still.
  static bool settingsEntryChosen(Desk& desk, const Desk::Win& w, int y, const std::vector<uint32_t>& pageBefore = {}) {
    constexpr uint32_t kChosenEntry = 0xdcdcde;
    const auto chosen = [&] {
      const std::vector<uint32_t> px = desk.pixels(w.x + 16, w.y + y - 6, 8, 12);
      return !px.empty() && std::all_of(px.begin(), px.end(), [](uint32_t p) { return p == kChosenEntry; });
    };
    if (!until(chosen)) return false;
    if (!pageBefore.empty() && !desk.changesAndSettles(pageBefore, w.x + 100, w.y + 40, w.width - 100, 160)) return false;
    return desk.changesAndSettles({}, w.x, w.y, w.width, w.height);
  }
  static std::optional<Desk::Win> sessionWindow(Desk& desk, const std::string& to) {
    // "<address> - Remote Desktop - Veltrano", "<address>@<peer's host> - ..." once the peer is known.
    return desk.window([&](const std::string& t) { return t.starts_with(to + " - ") || t.starts_with(to + "@"); });
  }

  fs::path home_, peerHome_;
  std::unique_ptr<fakes::XvfbServer> peerScreen_;
  std::vector<pid_t> children_;
  uint16_t closedPort_ = freePort(), peerPort_ = freePort();
  std::string peerPassword_ = "peer-pw-" + std::to_string(::getpid());
};

}  // namespace first_hour
