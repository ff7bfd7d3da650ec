// Raw pointer motion over XInput 2 for relative-mouse mode, with the pointer
// hidden and held while it runs.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "kmr_common/log/log.hpp"
#include "platform/cursor.hpp"
#include "platform/linux/xcb_ptr.hpp"

namespace platform {

namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::platform::linux"};

template <class T>
using Reply = x11::XcbPtr<T>;

double fp3232(xcb_input_fp3232_t v) { return static_cast<double>(v.integral) + static_cast<double>(v.frac) / 4294967296.0; }

// The one holder of the process: its connection, reader thread and wake pipe.
struct RawMotion {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::string display;
  uint8_t xi_opcode = 0;
  int wake[2] = {-1, -1};
  std::thread reader;
  std::function<void(int32_t, int32_t)> on_delta;
  double fx = 0, fy = 0;

  void read_loop() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn)) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  void handle(xcb_generic_event_t* ev) {
    if ((ev->response_type & 0x7f) != XCB_GE_GENERIC) return;
    auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
    if (ge->extension != xi_opcode || ge->event_type != XCB_INPUT_RAW_MOTION) return;
    auto* raw = reinterpret_cast<xcb_input_raw_motion_event_t*>(ev);
    const uint32_t* mask = xcb_input_raw_button_press_valuator_mask(
        reinterpret_cast<xcb_input_raw_button_press_event_t*>(raw));
    const xcb_input_fp3232_t* values = xcb_input_raw_button_press_axisvalues_raw(
        reinterpret_cast<xcb_input_raw_button_press_event_t*>(raw));
    const int len = raw->valuators_len;
    double d[2] = {0, 0};
    int k = 0;
    // Values come in mask order; axes 0 and 1 are x and y.
    for (int axis = 0; axis < len * 32 && axis < 64; ++axis) {
      if (!(mask[axis / 32] & (1u << (axis % 32)))) continue;
      if (axis < 2) d[axis] = fp3232(values[k]);
      ++k;
    }
    fx += d[0];
    fy += d[1];
    const auto ix = static_cast<int32_t>(std::trunc(fx)), iy = static_cast<int32_t>(std::trunc(fy));
    fx -= ix;
    fy -= iy;
    if ((ix != 0 || iy != 0) && on_delta) on_delta(ix, iy);
  }

  void close() {
    if (reader.joinable()) {
      const char b = 1;
      (void)::write(wake[1], &b, 1);
      reader.join();
    }
    for (int& fd : wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (conn) {
      xcb_xfixes_show_cursor(conn, root);
      xcb_disconnect(conn);  // the server drops the selection and the hide with the client
    }
    conn = nullptr;
  }
};

std::mutex g_mu;
std::unique_ptr<RawMotion> g_holder;
std::atomic<bool> g_told_unavailable{false};

bool unavailable(const std::string& why) {
  if (!g_told_unavailable.exchange(true)) KMR_LOG_WARN(logger, "raw pointer motion not available: {}", why);
  return false;
}

}  // namespace

bool enable_raw_pointer_motion(std::function<void(int32_t, int32_t)> on_delta, const std::string& display_name) {
  std::lock_guard lock(g_mu);
  if (g_holder) return false;
  auto m = std::make_unique<RawMotion>();
  const char* env = std::getenv("DISPLAY");
  m->display = !display_name.empty() ? display_name : (env ? env : "");
  if (m->display.empty()) return unavailable("no X display");
  int screen = 0;
  m->conn = xcb_connect(m->display.c_str(), &screen);
  if (xcb_connection_has_error(m->conn)) {
    xcb_disconnect(m->conn);
    m->conn = nullptr;
    return unavailable("cannot connect to the X display " + m->display);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(m->conn));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  m->root = it.data->root;
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(m->conn, &xcb_input_id);
  Reply<xcb_input_xi_query_version_reply_t> v(
      xi && xi->present ? xcb_input_xi_query_version_reply(m->conn, xcb_input_xi_query_version(m->conn, 2, 0), nullptr)
                        : nullptr);
  if (!v || v->major_version < 2) {
    m->close();
    return unavailable("the X server has no XInput 2");
  }
  m->xi_opcode = xi->major_opcode;
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } em{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  xcb_input_xi_select_events(m->conn, m->root, 1, &em.head);
  Reply<xcb_xfixes_query_version_reply_t> fx(
      xcb_xfixes_query_version_reply(m->conn, xcb_xfixes_query_version(m->conn, 4, 0), nullptr));
  if (fx) xcb_xfixes_hide_cursor(m->conn, m->root);
  std::free(xcb_get_input_focus_reply(m->conn, xcb_get_input_focus(m->conn), nullptr));
  if (::pipe(m->wake) != 0) {
    m->close();
    return unavailable("no pipe for the reader");
  }
  m->on_delta = std::move(on_delta);
  RawMotion* raw = m.get();
  m->reader = std::thread([raw] { raw->read_loop(); });
  g_holder = std::move(m);
  // Held where it is: the motion still arrives raw.
  clip_cursor(0, 0, 0, 0, true, display_name);
  return true;
}

void disable_raw_pointer_motion() {
  std::unique_ptr<RawMotion> m;
  {
    std::lock_guard lock(g_mu);
    m = std::move(g_holder);
  }
  if (!m) return;
  clip_cursor(0, 0, 0, 0, false, m->display);
  m->close();
}

}  // namespace platform
