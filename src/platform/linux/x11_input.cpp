#include <xcb/xcb.h>
#include <xcb/xtest.h>
// xkb.h names a member "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <climits>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/input.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/xkb_ptr.hpp"

namespace platform {
namespace {

using kmr_common::make_error;
using x11::XcbPtr;

const kmr_common::log::Logger logger{"vuzadozedid::platform::x11_input"};

constexpr uint8_t kShiftL = 50, kShiftR = 62;
// Spare key codes kept mapped at once; older ones are restored and reused.
constexpr size_t kMaxSpares = 16;

class X11Injector final : public vorix::Injector {
 public:
  X11Injector(x11::Connection c, x11::XkbContextPtr ctx, int32_t device)
      : c_(std::move(c)), ctx_(std::move(ctx)), device_(device) {}

  ~X11Injector() override {
    for (uint8_t kc : spares_in_use_) set_mapping(kc, XKB_KEY_NoSymbol);
    xcb_flush(conn());
  }

  kmr_common::Status init() {
    const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    xcb_xkb_select_events(conn(), XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xFF, 0xFF, nullptr);
    return reload_keymap();
  }

  vorix::Point main_display_size() override {
    refresh_display();
    return {static_cast<int32_t>(main_.width), static_cast<int32_t>(main_.height)};
  }

  vorix::Point pointer() override {
    refresh_display();
    XcbPtr<xcb_query_pointer_reply_t> r(
        xcb_query_pointer_reply(conn(), xcb_query_pointer(conn(), c_.screen->root), nullptr));
    if (!r) return {};
    buttons_ = r->mask;
    return {r->root_x - main_.x, r->root_y - main_.y};
  }

  uint32_t pressed_buttons() override {
    pointer();
    uint32_t out = 0;
    if (buttons_ & XCB_BUTTON_MASK_1) out |= 1;
    if (buttons_ & XCB_BUTTON_MASK_3) out |= 2;
    if (buttons_ & XCB_BUTTON_MASK_2) out |= 4;
    return out;
  }

  void move_to(int32_t x, int32_t y) override {
    refresh_display();
    const int64_t rx = int64_t{x} + main_.x;
    const int64_t ry = int64_t{y} + main_.y;
    // The wire carries 16-bit root coordinates; a peer's huge value is pinned to the edge.
    const auto fit = [](int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); };
    xcb_test_fake_input(conn(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, c_.screen->root, fit(rx), fit(ry), 0);
    round_trip();
  }

  void button(uint8_t number, bool down) override {
    xcb_test_fake_input(conn(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    round_trip();
  }

  void key(uint8_t keycode, bool down) override {
    xcb_test_fake_input(conn(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0,
                        0, 0);
    round_trip();
  }

  bool key_is_down(uint8_t keycode) override {
    XcbPtr<xcb_query_keymap_reply_t> r(xcb_query_keymap_reply(conn(), xcb_query_keymap(conn()), nullptr));
    return r && (r->keys[keycode / 8] & (1u << (keycode % 8))) != 0;
  }

  bool caps_locked() override {
    XcbPtr<xcb_xkb_get_state_reply_t> r(
        xcb_xkb_get_state_reply(conn(), xcb_xkb_get_state(conn(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
    return r && (r->lockedMods & XCB_MOD_MASK_LOCK) != 0;
  }

  std::optional<uint8_t> keycode_for_char(char32_t c) override {
    sync_keymap();
    const auto& map = char_map();
    auto it = map.find(c);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }

  void type_text(std::string_view cluster) override {
    sync_keymap();
    for (char32_t cp : code_points(cluster)) type_char(cp);
  }

 private:
  xcb_connection_t* conn() const { return c_.conn.get(); }

  // The server has carried out every request when the reply comes: an event
  // posted here is in effect before the caller goes on (pointer queries of
  // other clients see it).
  void round_trip() {
    XcbPtr<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(conn(), xcb_get_input_focus(conn()), nullptr));
  }

  void refresh_display() {
    if (display_known_) return;
    display_known_ = true;
    main_ = {0, 0, c_.screen->width_in_pixels, c_.screen->height_in_pixels};
    auto monitors = x11::list_monitors(c_);
    if (!monitors.ok()) return;
    for (const auto& m : monitors.value()) {
      if (m.primary || monitors.value().size() == 1) {
        main_ = {m.x, m.y, m.width, m.height};
        break;
      }
    }
  }

  kmr_common::Status reload_keymap() {
    x11::XkbKeymapPtr km(
        xkb_x11_keymap_new_from_device(ctx_.get(), conn(), device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!km) return make_error("could not read the X keyboard map");
    x11::XkbStatePtr st(xkb_x11_state_new_from_device(km.get(), conn(), device_));
    if (!st) return make_error("could not read the X keyboard state");
    keymap_ = std::move(km);
    state_ = std::move(st);
    char_maps_.clear();
    return {};
  }

  // Picks up layout changes (setxkbmap, our own remaps): the round trip makes
  // sure notifications sent before it are read.
  void sync_keymap() {
    XcbPtr<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(conn(), xcb_get_input_focus(conn()), nullptr));
    bool changed = false;
    while (XcbPtr<xcb_generic_event_t> ev{xcb_poll_for_event(conn())}) changed = true;
    if (changed && !reload_keymap().ok()) KMR_LOG_WARN(logger, "Could not reload the X keyboard map");
    if (changed) {
      XcbPtr<xcb_xkb_get_state_reply_t> s(
          xcb_xkb_get_state_reply(conn(), xcb_xkb_get_state(conn(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
      if (s) xkb_state_update_mask(state_.get(), 0, 0, 0, 0, 0, s->lockedGroup);
    }
  }

  xkb_layout_index_t layout() const {
    return xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  }

  // The current layout's characters typed without modifiers; the highest key
  // code producing a character wins.
  const std::map<char32_t, uint8_t>& char_map() {
    const xkb_layout_index_t l = layout();
    auto [it, fresh] = char_maps_.try_emplace(l);
    if (!fresh) return it->second;
    const char* name = xkb_keymap_layout_get_name(keymap_.get(), l);
    KMR_LOG_INFO(logger, "Create keyboard map for {}", name ? name : "");
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_.get()); kc <= xkb_keymap_max_keycode(keymap_.get()) && kc <= 255; ++kc) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap_.get(), kc, l, 0, &syms) < 1) continue;
      const uint32_t ch = xkb_keysym_to_utf32(syms[0]);
      if (ch != 0) it->second[ch] = static_cast<uint8_t>(kc);
    }
    return it->second;
  }

  // A sequence that is not UTF-8 types nothing.
  static std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
      if (auto cp = kmr_common::next_scalar(s, i)) out.push_back(*cp);
      else ++i;
    }
    return out;
  }

  // A key of the layout at level 1 or 2 (Shift) that gives the keysym.
  std::optional<std::pair<uint8_t, bool>> find_key(xkb_keysym_t sym) {
    const xkb_layout_index_t l = layout();
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_.get()); kc <= xkb_keymap_max_keycode(keymap_.get()) && kc <= 255; ++kc) {
      if (spares_in_use_.count(static_cast<uint8_t>(kc))) continue;
      for (xkb_level_index_t level = 0; level < 2; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_.get(), kc, l, level, &syms) == 1 && syms[0] == sym) {
          return std::pair{static_cast<uint8_t>(kc), level == 1};
        }
      }
    }
    return std::nullopt;
  }

  bool shift_active() { return key_is_down(kShiftL) || key_is_down(kShiftR); }

  void tap(uint8_t kc) {
    key(kc, true);
    key(kc, false);
  }

  void type_char(char32_t cp) {
    const xkb_keysym_t sym = xkb_utf32_to_keysym(cp);
    if (sym == XKB_KEY_NoSymbol) return;
    if (!shift_active()) {
      if (auto k = find_key(sym)) {
        if (k->second) key(kShiftL, true);
        tap(k->first);
        if (k->second) key(kShiftL, false);
        return;
      }
    }
    auto spare = spare_for(sym);
    if (!spare) {
      KMR_LOG_WARN(logger, "No spare key code to type U+{:04X}", static_cast<uint32_t>(cp));
      return;
    }
    tap(*spare);
  }

  void set_mapping(uint8_t kc, xkb_keysym_t sym) {
    const xcb_keysym_t syms[2] = {sym, sym};
    xcb_change_keyboard_mapping(conn(), 1, kc, 2, syms);
  }

  std::optional<uint8_t> spare_for(xkb_keysym_t sym) {
    if (auto it = spare_syms_.find(sym); it != spare_syms_.end()) return it->second;
    std::optional<uint8_t> kc;
    if (spares_in_use_.size() < kMaxSpares) {
      for (xkb_keycode_t k = 255; k >= 8 && !kc; --k) {
        if (spares_in_use_.count(static_cast<uint8_t>(k))) continue;
        if (xkb_keymap_num_layouts_for_key(keymap_.get(), k) == 0) kc = static_cast<uint8_t>(k);
      }
    }
    if (!kc) {
      if (spare_order_.empty()) return std::nullopt;
      kc = spare_order_.front();
      spare_order_.pop_front();
      std::erase_if(spare_syms_, [&](const auto& e) { return e.second == *kc; });
    }
    set_mapping(*kc, sym);
    spares_in_use_.insert(*kc);
    spare_order_.push_back(*kc);
    spare_syms_[sym] = *kc;
    // The server's own map changed; read it before the key goes out.
    sync_keymap();
    return kc;
  }

  x11::Connection c_;
  x11::XkbContextPtr ctx_;
  int32_t device_;
  x11::XkbKeymapPtr keymap_;
  x11::XkbStatePtr state_;
  std::map<xkb_layout_index_t, std::map<char32_t, uint8_t>> char_maps_;
  std::set<uint8_t> spares_in_use_;
  std::deque<uint8_t> spare_order_;
  std::map<xkb_keysym_t, uint8_t> spare_syms_;
  bool display_known_ = false;
  struct Rect {
    int32_t x, y;
    uint32_t width, height;
  } main_{0, 0, 0, 0};
  uint16_t buttons_ = 0;
};

// XTest FakeInput requests written straight to the connection's socket.
// The releases are written raw to the connection's socket, followed by a
// request that has a reply (GetInputFocus), and release() returns only when
// that reply is read: the server handles a client's requests in order, so
// by then the keys are up. Without the wait a crashing process dies with
// the requests unread, and an X server that sees the hang-up first closes
// the client and drops them. The wait is bounded for a server that is gone.
class X11CrashKeyRelease final : public CrashKeyRelease {
 public:
  static constexpr size_t kRequestSize = 36;
  static constexpr size_t kKeys = 8;
  static constexpr size_t kSyncSize = 4;
  static constexpr int kWaitMs = 2000;

  X11CrashKeyRelease(x11::Connection c, uint8_t major) : c_(std::move(c)) {
    xcb_flush(c_.conn.get());
    fd_ = xcb_get_file_descriptor(c_.conn.get());
    const uint8_t keycodes[kKeys] = {50, 62, 37, 105, 64, 108, 133, 134};
    for (size_t i = 0; i < kKeys; ++i) {
      uint8_t* r = requests_ + i * kRequestSize;
      r[0] = major;
      r[1] = 2;  // FakeInput
      const uint16_t length = kRequestSize / 4;
      std::memcpy(r + 2, &length, 2);  // in the client's byte order, as xcb set up the connection
      r[4] = XCB_KEY_RELEASE;
      r[5] = keycodes[i];
    }
    uint8_t* sync = requests_ + kKeys * kRequestSize;
    sync[0] = XCB_GET_INPUT_FOCUS;
    const uint16_t length = kSyncSize / 4;
    std::memcpy(sync + 2, &length, 2);
  }

  void release() noexcept override {
    // Two threads that crash at once: the first one's requests go out whole.
    if (used_.exchange(true)) return;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    size_t done = 0;
    while (done < sizeof requests_) {
      const ssize_t n = ::write(fd_, requests_ + done, sizeof requests_ - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(POLLOUT, start)) return;  // xcb's socket is non-blocking
      } else {
        return;
      }
    }
    wait_for_reply(start);
  }

 private:
  // Whether `events` came before the time is up.
  bool wait_for(short events, const timespec& start) const noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= kWaitMs) return false;
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(kWaitMs - spent));
    return r > 0 && (p.revents & events) != 0;
  }

  // Reads what the server sends until the first reply: the only request
  // with one since the connection was made is the GetInputFocus above.
  // Events and errors before it are 32 bytes; a generic event says how many
  // more follow.
  void wait_for_reply(const timespec& start) const noexcept {
    uint8_t buf[4096];
    uint8_t head[32];
    size_t have = 0;
    uint64_t skip = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(POLLIN, start)) continue;
        return;
      }
      for (size_t i = 0; i < static_cast<size_t>(n);) {
        if (skip > 0) {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(skip, static_cast<size_t>(n) - i));
          skip -= take;
          i += take;
          continue;
        }
        head[have++] = buf[i++];
        if (have < sizeof head) continue;
        have = 0;
        if (head[0] == 1) return;  // the reply
        if ((head[0] & 0x7f) == XCB_GE_GENERIC) {
          uint32_t extra = 0;
          std::memcpy(&extra, head + 4, 4);
          skip = uint64_t{4} * extra;
        }
      }
    }
  }

  x11::Connection c_;
  int fd_ = -1;
  std::atomic<bool> used_{false};
  uint8_t requests_[kKeys * kRequestSize + kSyncSize] = {};
};

}  // namespace

kmr_common::Result<std::unique_ptr<CrashKeyRelease>> make_crash_key_release(const std::string& display_name) {
  auto c = x11::connect(display_name);
  if (!c.ok()) return make_error(c.error());
  xcb_connection_t* conn = c.value().conn.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_test_id);
  if (!ext || !ext->present) return make_error("the X server has no XTest extension");
  const uint8_t major = ext->major_opcode;
  return std::unique_ptr<CrashKeyRelease>(new X11CrashKeyRelease(std::move(c).value(), major));
}

kmr_common::Result<std::unique_ptr<vorix::Injector>> make_input_injector(const std::string& display_name) {
  auto c = x11::connect(display_name);
  if (!c.ok()) return make_error(c.error());
  xcb_connection_t* conn = c.value().conn.get();
  XcbPtr<xcb_test_get_version_reply_t> v(
      xcb_test_get_version_reply(conn, xcb_test_get_version(conn, 2, 2), nullptr));
  if (!v) return make_error("the X server has no XTest extension");
  if (!xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    return make_error("the X server has no XKB extension");
  }
  x11::XkbContextPtr ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!ctx) return make_error("could not create an xkbcommon context");
  const int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
  if (device < 0) return make_error("the X server has no core keyboard");
  auto inj = std::make_unique<X11Injector>(std::move(c).value(), std::move(ctx), device);
  if (auto st = inj->init(); !st.ok()) return make_error(st.error());
  return std::unique_ptr<vorix::Injector>(std::move(inj));
}

}  // namespace platform
