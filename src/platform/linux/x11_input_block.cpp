#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "platform/input_block.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/restore_keeper.hpp"

namespace platform {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::platform::input_block"};
using x11::XcbPtr;

constexpr std::string_view kEnabledProperty = "Device Enabled";

class X11InputBlocker final : public InputBlocker {
 public:
  X11InputBlocker(x11::Connection c, xcb_atom_t enabled) : c_(std::move(c)), enabled_(enabled) {}
  ~X11InputBlocker() override {
    if (auto st = unblock(); !st.ok()) KMR_LOG_WARN(logger, "{}", st.error());
  }

  // The machine's own keyboards and pointers that are on now; never the
  // XTEST devices, which carry what is injected for the peer.
  kmr_common::Result<std::vector<xcb_input_device_id_t>> local_enabled() {
    xcb_connection_t* c = c_.conn.get();
    XcbPtr<xcb_input_xi_query_device_reply_t> devices(
        xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!devices) return kmr_common::make_error("blocking input: failed this time (cannot list the input devices)");
    std::vector<xcb_input_device_id_t> found;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
      const xcb_input_xi_device_info_t* d = it.data;
      const bool slave = d->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER ||
                         d->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD;
      const std::string_view name(xcb_input_xi_device_info_name(const_cast<xcb_input_xi_device_info_t*>(d)),
                                  static_cast<size_t>(xcb_input_xi_device_info_name_length(d)));
      if (!slave || !d->enabled || name.find("XTEST") != std::string_view::npos) continue;
      found.push_back(d->deviceid);
    }
    return found;
  }

  kmr_common::Status block() override {
    KMR_TRY_ASSIGN(const auto found, local_enabled());
    for (const auto id : found) {
      if (std::find(disabled_.begin(), disabled_.end(), id) != disabled_.end()) continue;
      KMR_TRY(set_enabled(id, false));
      disabled_.push_back(id);
    }
    KMR_LOG_INFO(logger, "local input blocked ({} devices)", disabled_.size());
    return {};
  }

  kmr_common::Status unblock() override {
    kmr_common::Status out;
    for (const auto id : disabled_) {
      // A device unplugged meanwhile is gone: nothing to enable.
      if (auto st = set_enabled(id, true); !st.ok() && out.ok()) out = st;
    }
    if (!disabled_.empty()) KMR_LOG_INFO(logger, "local input unblocked ({} devices)", disabled_.size());
    disabled_.clear();
    return out;
  }

  kmr_common::Status set_enabled(xcb_input_device_id_t id, bool on) {
    xcb_connection_t* c = c_.conn.get();
    const uint8_t value = on ? 1 : 0;
    const auto cookie = xcb_input_xi_change_property_checked(c, id, XCB_PROP_MODE_REPLACE,
                                                             XCB_INPUT_PROPERTY_FORMAT_8_BITS, enabled_,
                                                             XCB_ATOM_INTEGER, 1, &value);
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(c, cookie));
    if (err) {
      return kmr_common::make_error(std::string(on ? "unblocking" : "blocking") + " input: device " +
                                    std::to_string(id) + " refused (X error " + std::to_string(err->error_code) +
                                    ")");
    }
    return {};
  }

 private:
  x11::Connection c_;
  xcb_atom_t enabled_;
  std::vector<xcb_input_device_id_t> disabled_;
};

kmr_common::Result<std::unique_ptr<X11InputBlocker>> open_blocker(const std::string& display_name) {
  auto c = x11::connect(display_name);
  if (!c.ok()) return kmr_common::make_error("blocking input: not available on this machine (" + c.error() + ")");
  xcb_connection_t* conn = c->conn.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_input_id);
  if (ext == nullptr || ext->present == 0) {
    return kmr_common::make_error("blocking input: not available on this machine (no XInput extension)");
  }
  XcbPtr<xcb_input_xi_query_version_reply_t> v(
      xcb_input_xi_query_version_reply(conn, xcb_input_xi_query_version(conn, 2, 0), nullptr));
  if (!v || v->major_version < 2) {
    return kmr_common::make_error("blocking input: not available on this machine (no XInput 2)");
  }
  XcbPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 1, static_cast<uint16_t>(kEnabledProperty.size()), kEnabledProperty.data()),
      nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) {
    return kmr_common::make_error("blocking input: not available on this machine (no \"Device Enabled\" property)");
  }
  return std::make_unique<X11InputBlocker>(std::move(c).value(), atom->atom);
}

}  // namespace

kmr_common::Result<std::unique_ptr<InputBlocker>> make_input_blocker(const std::string& display_name) {
  KMR_TRY_ASSIGN(auto b, open_blocker(display_name));
  return std::unique_ptr<InputBlocker>(std::move(b));
}

kmr_common::Result<std::vector<uint16_t>> local_input_devices(const std::string& display_name) {
  KMR_TRY_ASSIGN(auto b, open_blocker(display_name));
  KMR_TRY_ASSIGN(auto ids, b->local_enabled());
  return std::vector<uint16_t>(ids.begin(), ids.end());
}

kmr_common::Status enable_input_devices(const std::string& display_name, const std::vector<uint16_t>& ids) {
  KMR_TRY_ASSIGN(auto b, open_blocker(display_name));
  kmr_common::Status out;
  for (const auto id : ids) {
    // A device unplugged meanwhile is gone: nothing to enable.
    if (auto st = b->set_enabled(id, true); !st.ok() && out.ok()) out = st;
  }
  return out;
}

kmr_common::Status run_input_keeper(const std::filesystem::path& note) {
  const auto display = keeper_hello();
  if (!display) return kmr_common::make_error("blocking input keeper: no display from its owner");
  auto devices = local_input_devices(*display);
  if (!devices.ok()) {
    keeper_answer(devices.error());
    return kmr_common::make_error(devices.error());
  }
  keeper_answer("ready");
  if (!keeper_owner_died()) return {};
  KMR_LOG_WARN(logger, "blocking input keeper: its owner ended with input blocked; enabling {} devices",
               devices->size());
  KMR_TRY(enable_input_devices(*display, *devices));
  std::error_code ec;
  std::filesystem::remove(note, ec);
  if (ec) KMR_LOG_WARN(logger, "blocking input keeper: cannot remove {}: {}", note.string(), ec.message());
  return {};
}

}  // namespace platform
