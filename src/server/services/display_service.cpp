#include "server/services/display_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kmr_common/log/log.hpp"
#include "protocol/peer_rules.hpp"

namespace marivolte::server::services {

static const kmr_common::log::Logger logger{"vuzadozedid::server::display_service"};

namespace {

int32_t logical(uint32_t pixels, double scale) {
  const double s = scale > 0 ? scale : 1.0;
  return static_cast<int32_t>(std::round(static_cast<double>(pixels) / s));
}

}  // namespace

DisplayState& DisplayState::global() {
  static DisplayState s;
  return s;
}

kmr::DisplayInfo DisplayState::display_info(const variz::CaptureDisplay& d) const {
  protocol::DisplayGeometry g;
  g.x = d.bounds().x;
  g.y = d.bounds().y;
  g.backing_scale = d.scale() > 1.0 ? d.scale() : 1.0;
  g.width_pt = static_cast<double>(d.width()) / g.backing_scale;
  g.height_pt = static_cast<double>(d.height()) / g.backing_scale;
  g.name = d.name();
  g.online = d.is_online();
  if (auto changed = changed_resolution(g.name)) {
    kmr::Resolution original;
    original.width = changed->original_width;
    original.height = changed->original_height;
    g.before_session = original;
  }
  // The list describes each display as captured on its own, at its pixel size.
  return protocol::display_info(g, 1);
}

std::vector<kmr::DisplayInfo> DisplayState::check_update_displays(const std::vector<variz::CaptureDisplay>& displays) {
  std::vector<kmr::DisplayInfo> infos;
  infos.reserve(displays.size());
  for (const auto& d : displays) infos.push_back(display_info(d));
  std::lock_guard lk(sync_mu_);
  if (infos != displays_) {
    displays_ = infos;
    is_synced_ = false;
  }
  return infos;
}

std::vector<kmr::DisplayInfo> DisplayState::get_sync_displays() const {
  std::lock_guard lk(sync_mu_);
  return displays_;
}

std::optional<std::vector<kmr::DisplayInfo>> DisplayState::take_unsent() {
  std::lock_guard lk(sync_mu_);
  if (is_synced_) return std::nullopt;
  is_synced_ = true;
  return displays_;
}

void DisplayState::mark_unsent() {
  std::lock_guard lk(sync_mu_);
  is_synced_ = false;
}

void DisplayState::set_last_changed_resolution(const std::string& name, int32_t original_w, int32_t original_h,
                                               int32_t changed_w, int32_t changed_h) {
  std::unique_lock lk(changed_mu_);
  auto [it, fresh] = changed_.try_emplace(name, ChangedResolution{original_w, original_h, changed_w, changed_h});
  if (!fresh) {
    it->second.changed_width = changed_w;
    it->second.changed_height = changed_h;
  }
}

std::optional<ChangedResolution> DisplayState::changed_resolution(const std::string& name) const {
  std::shared_lock lk(changed_mu_);
  auto it = changed_.find(name);
  if (it == changed_.end()) return std::nullopt;
  return it->second;
}

void DisplayState::restore_resolutions(platform::DisplayModes& modes) {
  {
    std::shared_lock lk(changed_mu_);
    for (const auto& [name, c] : changed_) {
      KMR_LOG_INFO(logger, "Restore resolution of display '{}' to ({}, {})", name, c.original_width,
                   c.original_height);
      const auto st = modes.change_resolution(name, static_cast<uint32_t>(std::max(c.original_width, 0)),
                                              static_cast<uint32_t>(std::max(c.original_height, 0)));
      if (!st) {
        KMR_LOG_ERROR(logger, "Failed to restore resolution of display '{}' to ({},{}): {}", name, c.original_width,
                      c.original_height, st.error());
      }
    }
  }
  std::unique_lock lk(changed_mu_);
  changed_.clear();
}

kmr_common::Result<std::pair<size_t, std::vector<kmr::DisplayInfo>>> get_displays(DisplayState& state,
                                                                                  const DisplayLister& list) {
  KMR_TRY_ASSIGN(auto displays, list());
  size_t primary = 0;
  for (size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].is_primary()) {
      primary = i;
      break;
    }
  }
  auto infos = state.check_update_displays(displays);
  if (primary >= infos.size()) primary = 0;
  return std::pair{primary, std::move(infos)};
}

std::optional<kmr::Message> make_display_changed_msg(DisplayState& state, platform::DisplayModes* modes, size_t index,
                                                     std::optional<kmr::DisplayInfo> info, bool camera,
                                                     const std::vector<kmr::DisplayInfo>& cameras,
                                                     std::optional<kmr::Resolution> camera_resolution) {
  if (!info) {
    const auto list = camera ? cameras : state.get_sync_displays();
    if (index >= list.size()) return std::nullopt;
    info = list[index];
  }
  kmr::SupportedResolutions resolutions;
  if (camera) {
    if (camera_resolution) resolutions.resolutions.push_back(*camera_resolution);
  } else if (!info->name.empty() && modes) {
    resolutions.resolutions = modes->display_resolutions(info->name);
  }
  kmr::SwitchDisplay sd;
  sd.display = static_cast<int32_t>(index);
  sd.x = info->x;
  sd.y = info->y;
  sd.width = info->width;
  sd.height = info->height;
  sd.cursor_embedded = false;
  sd.resolutions.set(std::move(resolutions));
  sd.original_resolution.set(info->original_resolution.get());
  kmr::Misc misc;
  misc.set_switch_display(std::move(sd));
  kmr::Message msg;
  msg.set_misc(std::move(misc));
  return msg;
}

kmr_common::Status change_display_resolution(DisplayState& state, const DisplayLister& list,
                                             platform::DisplayModes* modes, int32_t index, int32_t width,
                                             int32_t height) {
  KMR_TRY_ASSIGN(auto displays, list());
  if (index < 0 || static_cast<size_t>(index) >= displays.size()) {
    return kmr_common::make_error(fmt::format("no display {} of {}", index, displays.size()));
  }
  const auto& d = displays[static_cast<size_t>(index)];
  const std::string name = d.name();
  auto refuse = [&](std::string why) {
    KMR_LOG_WARN(logger, "Refused to change resolution '{}' to ({},{}): {}", name, width, height, why);
    return kmr_common::make_error(std::move(why));
  };
  if (!modes) return refuse("no display modes on this machine");
  if (width == 0 && height == 0) {
    const auto recorded = state.changed_resolution(name);
    if (!recorded) return refuse("no size recorded before a change");
    width = recorded->original_width;
    height = recorded->original_height;
  } else {
    const auto offered = modes->display_resolutions(name);
    const bool listed = std::any_of(offered.begin(), offered.end(), [&](const kmr::Resolution& r) {
      return r.width == width && r.height == height;
    });
    if (!listed) return refuse("not one of the display's modes");
  }
  const double scale = d.scale() > 1.0 ? d.scale() : 1.0;
  state.set_last_changed_resolution(name, logical(d.width(), scale), logical(d.height(), scale), width, height);
  auto st = modes->change_resolution(name, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  if (!st) KMR_LOG_ERROR(logger, "Failed to change resolution '{}' to ({},{}): {}", name, width, height, st.error());
  return st;
}

kmr_common::Result<ConnService> new_window_focus_service(DisplayState& state,
                                                         std::shared_ptr<platform::FocusLocator> focus,
                                                         ServiceClock& clock) {
  auto svc = ConnService::create("window_focus", false, clock);
  // 0 at start (a first report of any other display), -1 after subscribers
  // left (the first pass only records where the focus is).
  auto started = svc.repeat<int32_t>(
      kWindowFocusPeriod,
      [&state, focus = std::move(focus)](ConnService& self, int32_t& current) -> kmr_common::Status {
        const auto displays = state.get_sync_displays();
        if (displays.size() < 2 || !focus) return {};
        const auto idx = focus->main_display_id(displays);
        if (!idx) return {};
        const auto index = static_cast<int32_t>(*idx);
        if (current != -1 && current != index) {
          kmr::Misc misc;
          misc.set_follow_current_display(index);
          kmr::Message msg;
          msg.set_misc(std::move(misc));
          self.send(std::move(msg));
        }
        current = index;
        return {};
      },
      -1);
  if (!started) return started.error_value();
  return svc;
}

kmr_common::Result<ConnService> new_display_service(DisplayState& state, DisplayLister list, ServiceClock& clock) {
  auto svc = ConnService::create("display", true, clock);
  auto started = svc.run([&state, list = std::move(list)](ConnService& self) -> kmr_common::Status {
    while (self.ok()) {
      KMR_TRY(self.snapshot([&state](SnapshotScope<ConnInner>& scope) -> kmr_common::Status {
        if (!scope.has_subscribes()) return {};
        state.mark_unsent();
        return kmr_common::make_error("new subscriber");
      }));
      if (auto displays = list()) {
        state.check_update_displays(*displays);
        if (auto unsent = state.take_unsent()) {
          kmr::PeerInfo pi;
          pi.displays = std::move(*unsent);
          kmr::Message msg;
          msg.set_peer_info(std::move(pi));
          self.send(std::move(msg));
          KMR_LOG_INFO(logger, "Displays changed");
        }
      }
      self.clock().sleep_for(kDisplayPollPeriod);
    }
    return {};
  });
  if (!started) return started.error_value();
  return svc;
}

}  // namespace marivolte::server::services
