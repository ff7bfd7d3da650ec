// Moving and holding the local pointer over one process-wide X connection.
#include <poll.h>
#include <sys/socket.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "platform/cursor.hpp"
#include "platform/linux/xcb_ptr.hpp"

namespace platform {

namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::platform::linux"};

template <class T>
using Reply = x11::XcbPtr<T>;

// Whether the server closed the connection, seen without a request: xcb
// notices only on its next write or read, and a request that meets a closed
// connection ends with no error to report.
bool closed_by_server(xcb_connection_t* c) {
  pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  if (pfd.revents & (POLLHUP | POLLERR)) return true;
  char b = 0;
  return ::recv(pfd.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

struct Pointer {
  std::mutex mu;
  std::string display;  // the name the connection was made for
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  uint16_t width = 0, height = 0;
  bool barriers_known = false, barriers_ok = false;
  std::vector<uint32_t> barriers;

  ~Pointer() {
    if (conn) xcb_disconnect(conn);
  }

  // The connection for `name`, made on first use; a new display name drops the old one.
  bool connect(const std::string& name, std::string& why) {
    const char* env = std::getenv("DISPLAY");
    const std::string want = !name.empty() ? name : (env ? env : "");
    // A display restarted under the same name gets a new connection.
    if (conn && want == display && !xcb_connection_has_error(conn) && !closed_by_server(conn)) return true;
    if (conn) xcb_disconnect(conn);
    barriers.clear();
    barriers_known = false;
    display = want;
    int screen = 0;
    conn = xcb_connect(want.empty() ? nullptr : want.c_str(), &screen);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      conn = nullptr;
      why = "cannot connect to the X display " + want;
      return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    root = it.data->root;
    width = it.data->width_in_pixels;
    height = it.data->height_in_pixels;
    return true;
  }

  // Pointer barriers arrived with XFixes 5.
  bool has_barriers() {
    if (barriers_known) return barriers_ok;
    barriers_known = true;
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));
    barriers_ok = v && v->major_version >= 5;
    return barriers_ok;
  }

  // Returns once the server has removed them, so the next motion is free.
  void drop_barriers() {
    if (barriers.empty()) return;
    for (uint32_t b : barriers) xcb_xfixes_delete_pointer_barrier(conn, b);
    barriers.clear();
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  }
};

Pointer& pointer() {
  static Pointer p;
  return p;
}

std::string x_error(xcb_generic_error_t* e) {
  std::string s = std::to_string(e->error_code);
  std::free(e);
  return s;
}

}  // namespace

bool set_cursor_position(int32_t x, int32_t y, const std::string& display_name) {
  Pointer& p = pointer();
  std::lock_guard lock(p.mu);
  std::string why;
  if (!p.connect(display_name, why)) {
    KMR_LOG_ERROR(logger, "xcb_warp_pointer({}, {}) returned error: {}", x, y, why);
    return false;
  }
  auto cookie = xcb_warp_pointer_checked(p.conn, XCB_NONE, p.root, 0, 0, 0, 0, static_cast<int16_t>(x),
                                         static_cast<int16_t>(y));
  if (xcb_generic_error_t* e = xcb_request_check(p.conn, cookie)) {
    KMR_LOG_ERROR(logger, "xcb_warp_pointer({}, {}) returned error: {}", x, y, x_error(e));
    return false;
  }
  if (xcb_connection_has_error(p.conn)) {
    KMR_LOG_ERROR(logger, "xcb_warp_pointer({}, {}) returned error: the X connection was lost", x, y);
    return false;
  }
  return true;
}

bool clip_cursor(int32_t, int32_t, int32_t, int32_t, bool enable, const std::string& display_name) {
  Pointer& p = pointer();
  std::lock_guard lock(p.mu);
  const int flag = enable ? 0 : 1;
  std::string why;
  if (!p.connect(display_name, why)) {
    KMR_LOG_WARN(logger, "pointer barriers({}) returned error: {}", flag, why);
    return false;
  }
  p.drop_barriers();
  if (!enable) return true;
  if (!p.has_barriers()) {
    KMR_LOG_WARN(logger, "pointer barriers({}) returned error: the X server has no XFixes pointer barriers", flag);
    return false;
  }
  Reply<xcb_query_pointer_reply_t> at(xcb_query_pointer_reply(p.conn, xcb_query_pointer(p.conn, p.root), nullptr));
  if (!at) {
    KMR_LOG_WARN(logger, "pointer barriers({}) returned error: the pointer position is unknown", flag);
    return false;
  }
  // A motion across a barrier stops on its near side: lines at x and x + 1
  // (and y, y + 1) across the whole screen hold the pointer at (x, y).
  const int16_t x = at->root_x, y = at->root_y;
  const int16_t w = static_cast<int16_t>(p.width), h = static_cast<int16_t>(p.height);
  const int16_t lines[4][4] = {{x, 0, x, h}, {static_cast<int16_t>(x + 1), 0, static_cast<int16_t>(x + 1), h},
                               {0, y, w, y}, {0, static_cast<int16_t>(y + 1), w, static_cast<int16_t>(y + 1)}};
  for (const auto& l : lines) {
    const uint32_t id = xcb_generate_id(p.conn);
    auto cookie = xcb_xfixes_create_pointer_barrier_checked(p.conn, id, p.root, static_cast<uint16_t>(l[0]),
                                                            static_cast<uint16_t>(l[1]), static_cast<uint16_t>(l[2]),
                                                            static_cast<uint16_t>(l[3]), 0, 0, nullptr);
    if (xcb_generic_error_t* e = xcb_request_check(p.conn, cookie)) {
      KMR_LOG_WARN(logger, "pointer barriers({}) returned error: {}", flag, x_error(e));
      p.drop_barriers();
      return false;
    }
    p.barriers.push_back(id);
  }
  return true;
}

}  // namespace platform
