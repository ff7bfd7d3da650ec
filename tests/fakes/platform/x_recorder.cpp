#include "tests/fakes/platform/x_recorder.hpp"

#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <poll.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>

namespace fakes {

using kmr_common::make_error;

std::string XRecorder::Event::str() const {
  const bool key = kind == Kind::kKeyDown || kind == Kind::kKeyUp;
  const bool down = kind == Kind::kKeyDown || kind == Kind::kButtonDown;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %u %s", key ? "key" : "button", detail, down ? "down" : "up");
  std::string s = buf;
  if (key && down) {
    std::snprintf(buf, sizeof buf, " 0x%x %s", state & 0xFF, text.c_str());
    s += buf;
  }
  return s;
}

kmr_common::Result<std::unique_ptr<XRecorder>> XRecorder::start(const std::string& display) {
  std::unique_ptr<XRecorder> r(new XRecorder());
  r->conn_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(r->conn_)) return make_error("recorder: cannot connect to " + display);
  uint16_t major = 0, minor = 0;
  uint8_t base_error = 0;
  if (!xkb_x11_setup_xkb_extension(r->conn_, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor,
                                   &r->xkb_event_base_, &base_error)) {
    return make_error("recorder: no XKB");
  }
  r->device_ = xkb_x11_get_core_keyboard_device_id(r->conn_);
  r->ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const uint16_t sel = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  xcb_xkb_select_events(r->conn_, XCB_XKB_ID_USE_CORE_KBD, sel, 0, sel, 0xFF, 0xFF, nullptr);
  r->reload_keymap();

  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(r->conn_)).data;
  r->root_ = screen->root;
  r->window_ = xcb_generate_id(r->conn_);
  const uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
  xcb_create_window(r->conn_, XCB_COPY_FROM_PARENT, r->window_, r->root_, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
  xcb_map_window(r->conn_, r->window_);
  xcb_set_input_focus(r->conn_, XCB_INPUT_FOCUS_POINTER_ROOT, r->window_, XCB_CURRENT_TIME);
  // A round trip: the window is mapped and focused before the test injects.
  std::free(xcb_get_input_focus_reply(r->conn_, xcb_get_input_focus(r->conn_), nullptr));
  return r;
}

XRecorder::~XRecorder() {
  if (keymap_) xkb_keymap_unref(keymap_);
  if (ctx_) xkb_context_unref(ctx_);
  if (conn_) xcb_disconnect(conn_);
}

void XRecorder::reload_keymap() {
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = xkb_x11_keymap_new_from_device(ctx_, conn_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

void XRecorder::handle(xcb_generic_event_t* ev) {
  const uint8_t type = ev->response_type & 0x7F;
  if (type == xkb_event_base_ || type == XCB_MAPPING_NOTIFY) {
    reload_keymap();
    return;
  }
  if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
    auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
    Event e{type == XCB_KEY_PRESS ? Event::Kind::kKeyDown : Event::Kind::kKeyUp, k->detail, k->state, {},
            k->root_x, k->root_y};
    if (type == XCB_KEY_PRESS && keymap_) {
      xkb_state* st = xkb_state_new(keymap_);
      // Core state: modifiers in the low byte, the group in bits 13-14.
      xkb_state_update_mask(st, k->state & 0xFF, 0, 0, 0, 0, (k->state >> 13) & 3);
      char buf[64] = {};
      xkb_state_key_get_utf8(st, k->detail, buf, sizeof buf);
      xkb_state_unref(st);
      // Control turns letters into control characters; record the letter.
      if (static_cast<unsigned char>(buf[0]) < 0x20 && buf[0] != 0 && (k->state & XCB_MOD_MASK_CONTROL)) {
        buf[0] = static_cast<char>(buf[0] + 0x60);
      }
      e.text = buf;
    }
    events_.push_back(std::move(e));
    return;
  }
  if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
    auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
    // A click takes the keyboard back, as a window manager's click-to-focus
    // does after another window (a connection manager's) took it.
    if (type == XCB_BUTTON_PRESS) {
      xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, b->time);
      xcb_flush(conn_);
    }
    events_.push_back({type == XCB_BUTTON_PRESS ? Event::Kind::kButtonDown : Event::Kind::kButtonUp, b->detail,
                       b->state, {}, b->root_x, b->root_y});
  }
}

kmr_common::Status XRecorder::wait(size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (events_.size() < count) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      handle(ev);
      std::free(ev);
    }
    if (events_.size() >= count) break;
    if (xcb_connection_has_error(conn_)) return make_error("recorder: connection lost");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return make_error("recorder: " + std::to_string(events_.size()) + " events of " + std::to_string(count));
    pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return {};
}

std::vector<XRecorder::Event> XRecorder::take() { return std::exchange(events_, {}); }

std::string XRecorder::typed(const std::vector<Event>& events) const {
  std::string s;
  for (const Event& e : events) {
    if (e.kind == Event::Kind::kKeyDown) s += e.text;
  }
  return s;
}

std::pair<int16_t, int16_t> XRecorder::pointer() const {
  xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
  if (!r) return {-1, -1};
  std::pair<int16_t, int16_t> out{r->root_x, r->root_y};
  std::free(r);
  return out;
}

}  // namespace fakes
