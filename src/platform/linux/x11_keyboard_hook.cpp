#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kmr_common/log/log.hpp"
#include "platform/keyboard_hook.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/xkb_ptr.hpp"

namespace platform {
namespace {

using kmr_common::make_error;
using x11::XcbPtr;

const kmr_common::log::Logger logger{"vuzadozedid::keyboard"};

// The text of one key under Shift, Caps Lock and the layout group of an X
// event's state. Control and the others are left out: Control+C is the key
// of "c", not the character U+0003.
class KeyTexts {
 public:
  explicit KeyTexts(xcb_connection_t* conn) : conn_(conn) {
    if (!xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
      KMR_LOG_WARN(logger, "The X server has no XKB extension: hooked keys carry no text");
      return;
    }
    ctx_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    device_ = xkb_x11_get_core_keyboard_device_id(conn);
    reload();
  }
  void reload() {
    if (!ctx_ || device_ < 0) return;
    keymap_.reset(xkb_x11_keymap_new_from_device(ctx_.get(), conn_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS));
    state_.reset(keymap_ ? xkb_state_new(keymap_.get()) : nullptr);
    if (!state_) KMR_LOG_WARN(logger, "Could not read the X keyboard map: hooked keys carry no text");
  }
  std::string text(uint8_t keycode, uint16_t x_state) {
    if (!state_) return {};
    xkb_state_update_mask(state_.get(), x_state & XCB_MOD_MASK_SHIFT, 0, x_state & XCB_MOD_MASK_LOCK, 0, 0,
                          (x_state >> 13) & 3);
    char buf[16] = {};
    const int n = xkb_state_key_get_utf8(state_.get(), keycode, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    const auto first = static_cast<unsigned char>(buf[0]);
    if (n == 1 && (first < 0x20 || first == 0x7F)) return {};  // Return, Tab, Escape and the like
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  xcb_connection_t* conn_;
  x11::XkbContextPtr ctx_;
  int32_t device_ = -1;
  x11::XkbKeymapPtr keymap_;
  x11::XkbStatePtr state_;
};

class X11KeyboardHook final : public KeyboardHook {
 public:
  X11KeyboardHook(x11::Connection c, Callback cb, int wake)
      : c_(std::move(c)), texts_(c_.conn.get()), cb_(std::move(cb)), wake_(wake) {
    thread_ = std::thread([this] { run(); });
  }

  ~X11KeyboardHook() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    ::close(wake_);
  }

  void set_grab(bool on) override {
    {
      std::lock_guard lk(mu_);
      want_grab_ = on;
      ++requested_;
    }
    wake();
  }

  kmr_common::Status sync() override {
    std::unique_lock lk(mu_);
    const uint64_t target = requested_;
    // A safety limit: the hook thread answers within one poll round.
    if (!done_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return done_ >= target || ended_; })) {
      return make_error("the keyboard hook thread does not answer");
    }
    if (ended_) return make_error("the keyboard hook thread has ended");
    return {};
  }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }

  void apply(bool on) {
    xcb_connection_t* conn = c_.conn.get();
    if (on == grabbed_) return;
    if (on) {
      XcbPtr<xcb_grab_keyboard_reply_t> r(xcb_grab_keyboard_reply(
          conn,
          xcb_grab_keyboard(conn, 0, c_.screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
          nullptr));
      grabbed_ = r && r->status == XCB_GRAB_STATUS_SUCCESS;
      if (!grabbed_) KMR_LOG_ERROR(logger, "Failed to grab the keyboard: another client holds it");
    } else {
      xcb_ungrab_keyboard(conn, XCB_CURRENT_TIME);
      // The round trip makes the ungrab effective before sync() returns.
      XcbPtr<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
      grabbed_ = false;
    }
  }

  void run() {
    xcb_connection_t* conn = c_.conn.get();
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      bool want = false;
      uint64_t requested = 0;
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
        want = want_grab_;
        requested = requested_;
      }
      apply(want);
      {
        std::lock_guard lk(mu_);
        done_ = std::max(done_, requested);
      }
      done_cv_.notify_all();
      while (XcbPtr<xcb_generic_event_t> ev{xcb_poll_for_event(conn)}) {
        const uint8_t type = ev->response_type & 0x7F;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev.get());
          cb_(HookKey{k->detail, type == XCB_KEY_PRESS, texts_.text(k->detail, k->state)});
        } else if (type == XCB_MAPPING_NOTIFY) {
          texts_.reload();  // a new layout (setxkbmap)
        }
      }
      if (xcb_connection_has_error(conn)) {
        KMR_LOG_ERROR(logger, "The keyboard hook lost its X connection");
        break;
      }
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)::read(wake_, &n, sizeof n);
      }
    }
    if (grabbed_) apply(false);
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    done_cv_.notify_all();
  }

  x11::Connection c_;
  KeyTexts texts_;  // hook thread only, after construction
  Callback cb_;
  int wake_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool stop_ = false;
  bool want_grab_ = false;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
  bool ended_ = false;
  bool grabbed_ = false;  // hook thread only
  std::thread thread_;
};

}  // namespace

kmr_common::Result<std::unique_ptr<KeyboardHook>> make_keyboard_hook(KeyboardHook::Callback callback,
                                                                      const std::string& display_name) {
  auto c = x11::connect(display_name);
  if (!c.ok()) return make_error(c.error());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return make_error("cannot create the hook's wake-up descriptor");
  return std::unique_ptr<KeyboardHook>(new X11KeyboardHook(std::move(c).value(), std::move(callback), wake));
}

}  // namespace platform
