// The video service of one display ("monitor<N>") or camera ("camera<N>").
// Each pass builds a capturer and an encoder, then loops: capture (waiting at
// most one frame period), encode, hand the frame to the live subscribers,
// wait until their connections took it, sleep out the period. Whatever the
// capturer or encoder depends on changing (newcomers beside live viewers,
// codec, 4:4:4, quality the encoder cannot change, recording, privacy mode,
// the display's geometry, a refresh request) ends the pass with "SWITCH", and
// the framework starts the next after its back-off.
//
// Lifecycle: new_video_service → the framework calls passes while anyone is
// subscribed → join (through Service). The dependencies must outlive it.
// Threading: a pass runs on the service's thread; connections reach it only
// through the framework and the shared maps (acknowledgements, screenshots).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "platform/display_modes.hpp"
#include "server/services/display_service.hpp"
#include "server/services/frame_ack.hpp"
#include "server/services/screenshot.hpp"
#include "server/services/service_tmpl.hpp"
#include "server/services/video_encode.hpp"
#include "server/video_qos/video_qos.hpp"
#include "variz/capture/camera.hpp"
#include "variz/capture/capturer.hpp"
#include "variz/common/codec_context.hpp"

namespace marivolte::server::services {

struct VideoServiceDeps {
  DisplayState* displays = nullptr;
  DisplayLister list_displays;
  std::function<kmr_common::Result<std::unique_ptr<variz::Capturer>>(const variz::CaptureDisplay&)> new_display_capturer;
  std::function<std::vector<kmr::DisplayInfo>()> camera_infos;
  std::function<kmr_common::Result<std::unique_ptr<variz::Capturer>>(uint32_t)> new_camera_capturer;
  std::shared_ptr<platform::DisplayModes> modes;
  std::shared_ptr<platform::PrivacyMode> privacy;
  video_qos::SharedVideoQoS* qos = nullptr;
  FrameAckMaps* acks = nullptr;
  ScreenshotRequests* screenshots = nullptr;
  std::shared_ptr<variz::CodecContext> codec;
  RecorderFactory recorders;
  UploadDeps uploads;
  std::function<bool()> record_incoming;  // "allow-auto-record-incoming"
  ServiceClock* clock = nullptr;
};

// The process's wiring: the X display backend, the cameras, the shared state, the options.
VideoServiceDeps default_video_service_deps();

// Camera passes list and open the cameras of `cameras`; the list is built
// when the cache is empty (a pass runs on its own thread, so it may wait).
void use_cameras(VideoServiceDeps& deps, std::shared_ptr<variz::camera::Cameras> cameras);

// What a pass fixed about its source when it made the capturer.
struct CapturerInfo {
  variz::DisplayOrigin origin;
  uint32_t width = 0, height = 0;
  uint32_t ndisplay = 0;
  uint32_t current = 0;
  int32_t privacy_mode_id = 0;
};

// "SWITCH" (after telling the subscribers) when the synced list shows the
// display moved or resized, or the number of displays changed.
kmr_common::Status try_broadcast_display_changed(ConnService& svc, const VideoServiceDeps& deps, uint32_t index,
                                                 const CapturerInfo& info, bool refresh);
// "SWITCH" when the privacy-mode holder changed; the other viewers are told.
kmr_common::Status check_privacy_mode_changed(ConnService& svc, const VideoServiceDeps& deps, uint32_t index,
                                              const CapturerInfo& info);

// One pass.
kmr_common::Status run_video_pass(ConnService& svc, const VideoServiceDeps& deps, VideoSource source, uint32_t index);

// Creates the notifier of the index, then the service, and starts its loop.
kmr_common::Result<ConnService> new_video_service(VideoSource source, uint32_t index, VideoServiceDeps deps);

// The end of an authenticated connection, as far as video and displays go:
// a remote-control or camera-view connection leaves the codec negotiation
// and the quality control; when no remote-control connection is left, the
// resolutions changed for peers are restored.
void on_authenticated_connection_end(const VideoServiceDeps& deps, int32_t conn_id, bool video_kind,
                                     bool remote_control_left, SteadyTime now);

// The process's video and display services, boxed for the server registry.
kmr_common::Result<std::unique_ptr<Service>> make_video_service(VideoSource source, uint32_t index);
kmr_common::Result<std::unique_ptr<Service>> make_display_service();
kmr_common::Result<std::unique_ptr<Service>> make_window_focus_service();

// A connection's reports, on the process's maps.
void on_video_frame_fetched(uint32_t index, int32_t conn_id, std::optional<SteadyTime> queued);
void on_video_frame_fetched_by_conn(int32_t conn_id, std::optional<SteadyTime> at);
void set_take_screenshot(VideoSource source, uint32_t index, int32_t conn_id, std::string sid,
                         std::shared_ptr<connection::MessageChannel> tx);

}  // namespace marivolte::server::services
