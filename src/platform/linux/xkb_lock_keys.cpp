#include <xcb/xcb.h>
// xkb.h names a member "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>

#include "platform/linux/x11_capture.hpp"
#include "platform/lock_keys.hpp"

namespace platform {
namespace {

using kmr_common::make_error;
using x11::XcbPtr;

constexpr std::array<const char*, 3> kIndicatorNames = {"Caps Lock", "Num Lock", "Scroll Lock"};

class XkbLockKeys final : public LockKeys {
 public:
  XkbLockKeys(x11::Connection c, std::array<xcb_atom_t, 3> atoms) : c_(std::move(c)), atoms_(atoms) {}

  kmr_common::Result<bool> is_on(LockKey key) override {
    const auto i = static_cast<size_t>(key);
    xcb_connection_t* conn = c_.conn.get();
    if (xcb_connection_has_error(conn)) return make_error("the X server connection is broken");
    XcbPtr<xcb_xkb_get_named_indicator_reply_t> r(xcb_xkb_get_named_indicator_reply(
        conn,
        xcb_xkb_get_named_indicator(conn, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_LED_CLASS_DFLT_XI_CLASS,
                                    XCB_XKB_ID_DFLT_XI_ID, atoms_[i]),
        nullptr));
    if (!r) return make_error(std::string("could not read the ") + kIndicatorNames[i] + " indicator");
    if (!r->found) return make_error(std::string("the keyboard has no ") + kIndicatorNames[i] + " indicator");
    return r->on != 0;
  }

 private:
  x11::Connection c_;
  std::array<xcb_atom_t, 3> atoms_;
};

}  // namespace

kmr_common::Result<std::unique_ptr<LockKeys>> make_lock_keys(const std::string& display_name) {
  auto c = x11::connect(display_name);
  if (!c.ok()) return make_error(c.error());
  xcb_connection_t* conn = c.value().conn.get();
  XcbPtr<xcb_xkb_use_extension_reply_t> xkb(
      xcb_xkb_use_extension_reply(conn, xcb_xkb_use_extension(conn, 1, 0), nullptr));
  if (!xkb || !xkb->supported) return make_error("the X server has no XKB extension");
  std::array<xcb_intern_atom_cookie_t, 3> cookies{};
  for (size_t i = 0; i < kIndicatorNames.size(); ++i) {
    const std::string_view name = kIndicatorNames[i];
    cookies[i] = xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.data());
  }
  std::array<xcb_atom_t, 3> atoms{};
  for (size_t i = 0; i < cookies.size(); ++i) {
    XcbPtr<xcb_intern_atom_reply_t> a(xcb_intern_atom_reply(conn, cookies[i], nullptr));
    if (!a) return make_error("could not intern the lock indicator names");
    atoms[i] = a->atom;
  }
  return std::unique_ptr<LockKeys>(std::make_unique<XkbLockKeys>(std::move(c).value(), atoms));
}

}  // namespace platform
