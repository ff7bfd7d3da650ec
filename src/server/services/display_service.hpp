// The display service ("display") and the display state the server shares:
// the synced display list, the DisplayInfo records made from the capture
// layer's displays, the display-switch message, and the resolutions changed
// for peers with their restore when the last remote-control peer has gone.
//
// The service polls the display list every 300 ms and sends it (as a
// peer_info with only `displays` set) to its subscribers whenever it changed,
// and to everyone when a newcomer joins live subscribers.
//
// Threading: DisplayState locks itself (a mutex for the synced list, a
// read-write lock for the changed resolutions); no lock is held while a
// message is sent. The process uses DisplayState::global(); tests make their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "platform/display_modes.hpp"
#include "platform/focus.hpp"
#include "server/services/service_tmpl.hpp"
#include "variz/capture/displays.hpp"

namespace marivolte::server::services {

inline constexpr auto kDisplayPollPeriod = std::chrono::milliseconds(300);

// The capture layer's display list, as the services read it.
using DisplayLister = std::function<kmr_common::Result<std::vector<variz::CaptureDisplay>>()>;

struct ChangedResolution {
  int32_t original_width = 0, original_height = 0;
  int32_t changed_width = 0, changed_height = 0;
};

class DisplayState {
 public:
  static DisplayState& global();

  // Makes the records of the list and stores them when they differ from the
  // last list seen (which then counts as not yet sent).
  std::vector<kmr::DisplayInfo> check_update_displays(const std::vector<variz::CaptureDisplay>& displays);
  std::vector<kmr::DisplayInfo> get_sync_displays() const;
  // The list when it has not been sent since it last changed; it counts as sent now.
  std::optional<std::vector<kmr::DisplayInfo>> take_unsent();
  void mark_unsent();

  // Before a peer's resolution change: the first original survives later changes.
  void set_last_changed_resolution(const std::string& name, int32_t original_w, int32_t original_h, int32_t changed_w,
                                   int32_t changed_h);
  std::optional<ChangedResolution> changed_resolution(const std::string& name) const;
  // Puts every changed display back to its original size, then forgets them.
  void restore_resolutions(platform::DisplayModes& modes);

  kmr::DisplayInfo display_info(const variz::CaptureDisplay& d) const;

 private:
  mutable std::mutex sync_mu_;
  std::vector<kmr::DisplayInfo> displays_;
  bool is_synced_ = false;
  mutable std::shared_mutex changed_mu_;
  std::map<std::string, ChangedResolution> changed_;
};

// (primary index, records) of the capture layer's displays; updates the state.
kmr_common::Result<std::pair<size_t, std::vector<kmr::DisplayInfo>>> get_displays(DisplayState& state,
                                                                                  const DisplayLister& list);

// The switch_display message for the display (or camera) at `index`; none
// when the index is beyond the list.
std::optional<kmr::Message> make_display_changed_msg(DisplayState& state, platform::DisplayModes* modes, size_t index,
                                                     std::optional<kmr::DisplayInfo> info, bool camera,
                                                     const std::vector<kmr::DisplayInfo>& cameras = {},
                                                     std::optional<kmr::Resolution> camera_resolution = {});

// A peer's resolution change of the display at `index`: the size must be one
// of the display's modes; 0 x 0 puts back the size recorded before the first
// change. The record keeps the first original size. Refusals and failures
// are logged and returned.
kmr_common::Status change_display_resolution(DisplayState& state, const DisplayLister& list,
                                             platform::DisplayModes* modes, int32_t index, int32_t width,
                                             int32_t height);

inline constexpr auto kWindowFocusPeriod = std::chrono::milliseconds(33);

// Creates and starts the "window_focus" service: it tells its subscribers
// (follow_current_display) when the focus moves to another display.
kmr_common::Result<ConnService> new_window_focus_service(DisplayState& state,
                                                         std::shared_ptr<platform::FocusLocator> focus,
                                                         ServiceClock& clock = real_service_clock());

// Creates and starts the "display" service.
kmr_common::Result<ConnService> new_display_service(DisplayState& state, DisplayLister list,
                                                    ServiceClock& clock = real_service_clock());

}  // namespace marivolte::server::services
