#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "platform/linux/xcb_ptr.hpp"
#include "platform/power.hpp"

namespace platform {
namespace {
using XcbConnection = x11::ConnectionPtr;
template <class T>
using XcbReply = x11::XcbPtr<T>;
}  // namespace

kmr_common::Status wake_display(const std::string& named) {
  const char* display = named.empty() ? std::getenv("DISPLAY") : named.c_str();
  if (display == nullptr || *display == '\0') {
    return kmr_common::make_error("waking the display: not available on this machine (no DISPLAY)");
  }
  XcbConnection c(xcb_connect(display, nullptr));
  if (xcb_connection_has_error(c.get()) != 0) {
    return kmr_common::make_error("waking the display: failed this time (cannot reach the X server)");
  }
  xcb_force_screen_saver(c.get(), XCB_SCREEN_SAVER_RESET);
  // A request of an extension the server lacks shuts the connection down.
  const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(c.get(), &xcb_dpms_id);
  if (dpms != nullptr && dpms->present != 0) {
    XcbReply<xcb_dpms_capable_reply_t> capable(
        xcb_dpms_capable_reply(c.get(), xcb_dpms_capable(c.get()), nullptr));
    if (capable && capable->capable != 0) xcb_dpms_force_level(c.get(), XCB_DPMS_DPMS_MODE_ON);
  }
  xcb_flush(c.get());
  // A round trip, so the requests are handled before we disconnect.
  XcbReply<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  if (!sync) return kmr_common::make_error("waking the display: failed this time (the X server went away)");
  return {};
}

}  // namespace platform
