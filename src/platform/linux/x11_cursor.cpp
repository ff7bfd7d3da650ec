// make_cursor_source for X11, over XFixes.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/cursor.hpp"
#include "platform/linux/x11_capture.hpp"

namespace platform {
namespace {

// XFixes hands premultiplied ARGB words; peers expect straight RGBA bytes.
void argb_to_rgba(const uint32_t* src, size_t n, std::vector<uint8_t>& out) {
  out.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = src[i];
    const uint32_t a = p >> 24;
    uint32_t r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    if (a != 0 && a != 255) {
      r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
    }
    out[i * 4] = static_cast<uint8_t>(r);
    out[i * 4 + 1] = static_cast<uint8_t>(g);
    out[i * 4 + 2] = static_cast<uint8_t>(b);
    out[i * 4 + 3] = static_cast<uint8_t>(a);
  }
}

class X11CursorSource final : public CursorSource {
 public:
  X11CursorSource(x11::Connection c, uint8_t first_event) : c_(std::move(c)), first_event_(first_event) {}

  kmr_common::Result<uint32_t> seed() override {
    xcb_connection_t* c = c_.conn.get();
    if (xcb_connection_has_error(c) != 0) return kmr_common::make_error("the X server connection is broken");
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if ((ev->response_type & 0x7f) == first_event_ + XCB_XFIXES_CURSOR_NOTIFY) {
        if (++seed_ == 0) seed_ = 1;
      }
      std::free(ev);
    }
    return seed_;
  }

  kmr_common::Result<CursorImage> current() override {
    xcb_connection_t* c = c_.conn.get();
    xcb_generic_error_t* err = nullptr;
    x11::XcbPtr<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &err));
    if (!r) {
      std::free(err);
      return kmr_common::make_error("Failed to get the cursor image from the X server");
    }
    const size_t n = static_cast<size_t>(r->width) * r->height;
    if (static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(r.get())) < n) {
      return kmr_common::make_error("the X server sent a short cursor image");
    }
    CursorImage img;
    img.width = r->width;
    img.height = r->height;
    img.hotx = r->xhot;
    img.hoty = r->yhot;
    argb_to_rgba(xcb_xfixes_get_cursor_image_cursor_image(r.get()), n, img.rgba);
    return img;
  }

  kmr_common::Result<PointerLocation> pointer_location() override {
    xcb_connection_t* c = c_.conn.get();
    x11::XcbPtr<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, c_.screen->root), nullptr));
    if (!p) return kmr_common::make_error("Failed to query the pointer from the X server");
    return PointerLocation{p->root_x, p->root_y};
  }

 private:
  x11::Connection c_;
  uint8_t first_event_ = 0;
  uint32_t seed_ = 1;
};

}  // namespace

kmr_common::Result<std::unique_ptr<CursorSource>> make_cursor_source(const std::string& display_name) {
  KMR_TRY_ASSIGN(auto c, x11::connect(display_name));
  xcb_connection_t* conn = c.conn.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xfixes_id);
  if (ext == nullptr || ext->present == 0) return kmr_common::make_error("the X server has no XFixes extension");
  x11::XcbPtr<xcb_xfixes_query_version_reply_t> v(
      xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr));
  if (!v) return kmr_common::make_error("the X server's XFixes version could not be read");
  xcb_xfixes_select_cursor_input(conn, c.screen->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xcb_flush(conn);
  const uint8_t first_event = ext->first_event;
  return std::unique_ptr<CursorSource>(std::make_unique<X11CursorSource>(std::move(c), first_event));
}

}  // namespace platform
