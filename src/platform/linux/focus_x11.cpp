// make_focus_locator for X11.
#include <xcb/xcb.h>

#include <string>

#include "platform/focus.hpp"
#include "platform/linux/x11_capture.hpp"

namespace platform {
namespace {

class X11FocusLocator final : public FocusLocator {
 public:
  explicit X11FocusLocator(x11::Connection c) : c_(std::move(c)) {
    const char name[] = "_NET_ACTIVE_WINDOW";
    x11::XcbPtr<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c_.conn.get(), xcb_intern_atom(c_.conn.get(), 1, sizeof name - 1, name), nullptr));
    if (r) active_atom_ = r->atom;
  }

  std::optional<size_t> main_display_id(const std::vector<kmr::DisplayInfo>& displays) override {
    auto point = active_window_centre();
    if (!point) point = pointer();
    if (!point) return std::nullopt;
    auto monitors = x11::list_monitors(c_);
    if (!monitors) return std::nullopt;
    for (const auto& m : *monitors) {
      if (point->first < m.x || point->second < m.y || point->first >= m.x + static_cast<int64_t>(m.width) ||
          point->second >= m.y + static_cast<int64_t>(m.height)) {
        continue;
      }
      const std::string name = std::to_string(m.id);
      for (size_t i = 0; i < displays.size(); ++i) {
        if (displays[i].name == name) return i;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  using Point = std::pair<int64_t, int64_t>;

  std::optional<Point> active_window_centre() {
    if (active_atom_ == XCB_ATOM_NONE) return std::nullopt;
    xcb_connection_t* c = c_.conn.get();
    x11::XcbPtr<xcb_get_property_reply_t> prop(xcb_get_property_reply(
        c, xcb_get_property(c, 0, c_.screen->root, active_atom_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!prop || prop->type != XCB_ATOM_WINDOW || xcb_get_property_value_length(prop.get()) < 4) return std::nullopt;
    const xcb_window_t win = *static_cast<xcb_window_t*>(xcb_get_property_value(prop.get()));
    if (win == XCB_WINDOW_NONE) return std::nullopt;
    x11::XcbPtr<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, win), nullptr));
    if (!geo) return std::nullopt;
    x11::XcbPtr<xcb_translate_coordinates_reply_t> tr(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, win, c_.screen->root, 0, 0), nullptr));
    if (!tr) return std::nullopt;
    return Point{int64_t{tr->dst_x} + geo->width / 2, int64_t{tr->dst_y} + geo->height / 2};
  }

  std::optional<Point> pointer() {
    xcb_connection_t* c = c_.conn.get();
    x11::XcbPtr<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, c_.screen->root), nullptr));
    if (!p || !p->same_screen) return std::nullopt;
    return Point{p->root_x, p->root_y};
  }

  x11::Connection c_;
  xcb_atom_t active_atom_ = XCB_ATOM_NONE;
};

}  // namespace

kmr_common::Result<std::unique_ptr<FocusLocator>> make_focus_locator(const std::string& display_name) {
  KMR_TRY_ASSIGN(auto c, x11::connect(display_name));
  return std::unique_ptr<FocusLocator>(std::make_unique<X11FocusLocator>(std::move(c)));
}

}  // namespace platform
