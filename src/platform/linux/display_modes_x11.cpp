// Display modes over XRandR: a display is a RandR monitor (named by its name
// atom in decimal, as the capture lists it; 0 is the whole screen without
// monitors), its modes are those of its first output, and a change sets that
// output's CRTC to the mode and the screen to the size of all CRTCs. X modes
// have no HiDPI variant: the choice is the first mode of the size.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "kmr_common/log/log.hpp"
#include "platform/display_modes.hpp"
#include "platform/linux/xcb_ptr.hpp"

namespace platform {
namespace {

using kmr_common::make_error;

const kmr_common::log::Logger logger{"vuzadozedid::platform"};

using x11::XcbPtr;

struct Conn {
  x11::ConnectionPtr c;
  xcb_screen_t* screen = nullptr;
};

kmr_common::Result<Conn> open(const std::string& display) {
  int n = 0;
  Conn out;
  out.c.reset(xcb_connect(display.empty() ? nullptr : display.c_str(), &n));
  if (xcb_connection_has_error(out.c.get()) != 0) return make_error("cannot reach the X server");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(out.c.get()));
  for (int i = 0; i < n && it.rem; ++i) xcb_screen_next(&it);
  out.screen = it.data;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(out.c.get(), &xcb_randr_id);
  if (ext == nullptr || ext->present == 0) return make_error("the X server has no RandR");
  XcbPtr<xcb_randr_query_version_reply_t> ver(
      xcb_randr_query_version_reply(out.c.get(), xcb_randr_query_version(out.c.get(), 1, 5), nullptr));
  if (!ver || (ver->major_version == 1 && ver->minor_version < 5)) return make_error("the X server's RandR is older than 1.5");
  return out;
}

// The output showing the display: the first output of the named monitor, or
// for "0" the first output of the primary (else first) monitor.
kmr_common::Result<xcb_randr_output_t> output_of(const Conn& x, const std::string& display_name) {
  KMR_TRY_ASSIGN(const uint32_t atom, parse_display_name(display_name));
  XcbPtr<xcb_randr_get_monitors_reply_t> mons(
      xcb_randr_get_monitors_reply(x.c.get(), xcb_randr_get_monitors(x.c.get(), x.screen->root, 1), nullptr));
  if (!mons) return make_error("RandR GetMonitors failed");
  std::optional<xcb_randr_output_t> first, primary;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    if (xcb_randr_monitor_info_outputs_length(m) == 0) continue;
    const xcb_randr_output_t o = xcb_randr_monitor_info_outputs(m)[0];
    if (atom != 0 && m->name == atom) return o;
    if (!first) first = o;
    if (m->primary != 0 && !primary) primary = o;
  }
  if (atom == 0 && (primary || first)) return primary ? *primary : *first;
  return make_error("no display named " + display_name);
}

struct OutputModes {
  xcb_randr_crtc_t crtc = 0;
  xcb_timestamp_t config_timestamp = 0;
  std::vector<xcb_randr_mode_info_t> modes;  // of the output, in its order
};

kmr_common::Result<OutputModes> modes_of(const Conn& x, xcb_randr_output_t output) {
  XcbPtr<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
      x.c.get(), xcb_randr_get_screen_resources_current(x.c.get(), x.screen->root), nullptr));
  if (!res) return make_error("RandR GetScreenResources failed");
  XcbPtr<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
      x.c.get(), xcb_randr_get_output_info(x.c.get(), output, res->config_timestamp), nullptr));
  if (!info) return make_error("RandR GetOutputInfo failed");
  OutputModes out;
  out.crtc = info->crtc;
  out.config_timestamp = res->config_timestamp;
  const xcb_randr_mode_info_t* all = xcb_randr_get_screen_resources_current_modes(res.get());
  const int n_all = xcb_randr_get_screen_resources_current_modes_length(res.get());
  const xcb_randr_mode_t* ids = xcb_randr_get_output_info_modes(info.get());
  for (int i = 0; i < xcb_randr_get_output_info_modes_length(info.get()); ++i) {
    for (int j = 0; j < n_all; ++j)
      if (all[j].id == ids[i]) out.modes.push_back(all[j]);
  }
  return out;
}

class XrandrDisplayModes final : public DisplayModes {
 public:
  explicit XrandrDisplayModes(std::string display) : display_(std::move(display)) {}

  std::vector<kmr::Resolution> display_resolutions(const std::string& display_name) override {
    std::lock_guard lk(mu_);
    auto x = open(display_);
    if (!x.ok()) return {};
    auto output = output_of(*x, display_name);
    if (!output.ok()) return {};
    auto m = modes_of(*x, *output);
    if (!m.ok()) return {};
    std::vector<kmr::Resolution> out;
    for (const auto& mode : m->modes) {
      kmr::Resolution r;
      r.width = mode.width;
      r.height = mode.height;
      out.push_back(r);
    }
    return offered_resolutions(std::move(out));
  }

  kmr_common::Status change_resolution(const std::string& display_name, uint32_t width, uint32_t height) override {
    std::lock_guard lk(mu_);
    KMR_TRY(parse_display_name(display_name));
    KMR_TRY_ASSIGN(auto x, open(display_));
    KMR_TRY_ASSIGN(auto output, output_of(x, display_name));
    KMR_TRY_ASSIGN(auto m, modes_of(x, output));
    if (m.crtc == 0) return make_error("display " + display_name + " is off");
    auto* c = x.c.get();
    XcbPtr<xcb_randr_get_crtc_info_reply_t> crtc(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, m.crtc, m.config_timestamp), nullptr));
    if (!crtc) return make_error("RandR GetCrtcInfo failed");
    if (crtc->width == width && crtc->height == height) return {};
    KMR_LOG_WARN(logger, "Change resolution of '{}' to ({},{})", display_name, width, height);
    auto mode = std::find_if(m.modes.begin(), m.modes.end(),
                             [&](const auto& mi) { return mi.width == width && mi.height == height; });
    if (mode == m.modes.end()) {
      return make_error(std::to_string(width) + "x" + std::to_string(height) + " is not a mode of display " +
                        display_name);
    }
    // The screen must hold the new mode before the CRTC shows it, and shrinks to all CRTCs after.
    const uint32_t need_w = std::max<uint32_t>(x.screen->width_in_pixels, crtc->x + width);
    const uint32_t need_h = std::max<uint32_t>(x.screen->height_in_pixels, crtc->y + height);
    if (need_w != x.screen->width_in_pixels || need_h != x.screen->height_in_pixels) {
      if (auto s = set_screen_size(x, need_w, need_h); !s.ok()) return s;
    }
    XcbPtr<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, m.crtc, XCB_CURRENT_TIME, m.config_timestamp, crtc->x, crtc->y, mode->id,
                                  crtc->rotation, 1, &output),
        nullptr));
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
      return make_error("the X server refused " + std::to_string(width) + "x" + std::to_string(height));
    }
    return fit_screen(x);
  }

 private:
  static kmr_common::Status set_screen_size(const Conn& x, uint32_t w, uint32_t h) {
    // Keep the physical size's density: 96 dpi when the server reports none.
    const uint32_t mm_w = x.screen->width_in_millimeters ? w * x.screen->width_in_millimeters / x.screen->width_in_pixels
                                                         : w * 254 / 960;
    const uint32_t mm_h = x.screen->height_in_millimeters
                              ? h * x.screen->height_in_millimeters / x.screen->height_in_pixels
                              : h * 254 / 960;
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(
        x.c.get(), xcb_randr_set_screen_size_checked(x.c.get(), x.screen->root, static_cast<uint16_t>(w),
                                                     static_cast<uint16_t>(h), mm_w, mm_h)));
    if (err) return make_error("the X server refused a screen of " + std::to_string(w) + "x" + std::to_string(h));
    return {};
  }

  // The screen becomes the bounding box of the CRTCs that show something.
  static kmr_common::Status fit_screen(const Conn& x) {
    auto* c = x.c.get();
    XcbPtr<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, x.screen->root),
                                                     nullptr));
    if (!res) return make_error("RandR GetScreenResources failed");
    uint32_t w = 0, h = 0;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res.get()); ++i) {
      XcbPtr<xcb_randr_get_crtc_info_reply_t> ci(
          xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
      if (!ci || ci->mode == 0) continue;
      w = std::max<uint32_t>(w, static_cast<uint32_t>(ci->x + ci->width));
      h = std::max<uint32_t>(h, static_cast<uint32_t>(ci->y + ci->height));
    }
    if (w == 0 || h == 0 || (w == x.screen->width_in_pixels && h == x.screen->height_in_pixels)) return {};
    return set_screen_size(x, w, h);
  }

  std::mutex mu_;
  std::string display_;
};

}  // namespace

kmr_common::Result<std::unique_ptr<DisplayModes>> make_display_modes(const std::string& display) {
  return std::unique_ptr<DisplayModes>(std::make_unique<XrandrDisplayModes>(display));
}

}  // namespace platform
