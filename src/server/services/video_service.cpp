#include "server/services/video_service.hpp"

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <thread>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/camera.hpp"
#include "platform/capture.hpp"
#include "protocol/misc_rules.hpp"
#include "server/privacy_mode.hpp"
#include "server/services/static_refresh.hpp"

namespace marivolte::server::services {

static const kmr_common::log::Logger logger{"vuzadozedid::server::video_service"};

namespace {

constexpr uint32_t kMaxRepeatEncodes = 10;
constexpr auto kDisplayCheckPeriod = std::chrono::milliseconds(1000);
constexpr auto kSendCounterWindow = std::chrono::seconds(1);

// Registered with the quality control and the acknowledgement maps for the
// length of one pass.
class VideoServiceGuard {
 public:
  VideoServiceGuard(const VideoServiceDeps& deps, std::string name, uint32_t index)
      : deps_(deps), name_(std::move(name)), index_(index) {
    KMR_LOG_INFO(logger, "new video service: {}", name_);
    std::lock_guard lk(deps_.qos->mu);
    deps_.qos->qos.new_display(name_);
  }
  ~VideoServiceGuard() {
    KMR_LOG_INFO(logger, "stop video service: {}", name_);
    {
      std::lock_guard lk(deps_.qos->mu);
      deps_.qos->qos.remove_display(name_);
    }
    deps_.acks->remove_display_conn_ids(index_);
  }
  VideoServiceGuard(const VideoServiceGuard&) = delete;
  VideoServiceGuard& operator=(const VideoServiceGuard&) = delete;

 private:
  const VideoServiceDeps& deps_;
  std::string name_;
  uint32_t index_;
};

int32_t privacy_holder(const VideoServiceDeps& deps) {
  return deps.privacy ? deps.privacy->privacy_mode_conn_id().value_or(0) : 0;
}

bool has_pixels(const variz::CaptureFrame& f) {
  if (const auto* p = std::get_if<variz::PixelFrame>(&f)) return !p->data.empty();
  return std::get<variz::TextureFrame>(f).handle != 0;
}

}  // namespace

kmr_common::Status try_broadcast_display_changed(ConnService& svc, const VideoServiceDeps& deps, uint32_t index,
                                                 const CapturerInfo& info, bool refresh) {
  if (refresh) {
    if (auto list = deps.list_displays()) deps.displays->check_update_displays(*list);
  }
  const auto synced = deps.displays->get_sync_displays();
  if (info.current >= synced.size()) return {};
  const kmr::DisplayInfo& d = synced[info.current];
  const bool changed = synced.size() != info.ndisplay || d.x != info.origin.x || d.y != info.origin.y ||
                       d.width != static_cast<int32_t>(info.width) || d.height != static_cast<int32_t>(info.height);
  if (!changed) return {};
  KMR_LOG_INFO(logger, "Display {} changed", d.text_format());
  auto msg = make_display_changed_msg(*deps.displays, deps.modes.get(), index, d, false);
  if (!msg) return {};
  const auto shared = std::make_shared<const kmr::Message>(std::move(*msg));
  svc.send_shared(shared);
  (void)svc.snapshot([&shared](SnapshotScope<ConnInner>& scope) -> kmr_common::Status {
    scope.send_shared(shared);
    return {};
  });
  return switch_error();
}

kmr_common::Status check_privacy_mode_changed(ConnService& svc, const VideoServiceDeps& deps, uint32_t index,
                                              const CapturerInfo& info) {
  const int32_t holder = privacy_holder(deps);
  if (holder == info.privacy_mode_id) return {};
  if (holder != 0) {
    auto msg = protocol::privacy_notice_message(kmr::BackNotification::PrivacyModeState::PrvOnByOther);
    svc.send_shared_if(std::make_shared<const kmr::Message>(std::move(msg)), [holder](int32_t id) { return id != holder; });
  }
  KMR_LOG_INFO(logger, "switch due to privacy mode changed");
  (void)try_broadcast_display_changed(svc, deps, index, info, true);
  return switch_error();
}

namespace {

kmr_common::Result<std::unique_ptr<variz::Capturer>> open_display_capturer(const VideoServiceDeps& deps,
                                                                            uint32_t index, CapturerInfo& info) {
  KMR_TRY_ASSIGN(auto displays, deps.list_displays());
  if (index >= displays.size()) {
    return kmr_common::make_error(fmt::format("Failed to get display {}, displays len: {}", index, displays.size()));
  }
  const auto& d = displays[index];
  info.origin = d.bounds();
  info.width = d.width();
  info.height = d.height();
  info.ndisplay = static_cast<uint32_t>(displays.size());
  KMR_LOG_DEBUG(logger, "#displays={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}, name:{}",
                displays.size(), index, info.origin.x, info.origin.y, info.width, info.height,
                std::thread::hardware_concurrency(), std::thread::hardware_concurrency(), d.name());
  info.privacy_mode_id = privacy_holder(deps);
  KMR_LOG_DEBUG(logger, "Try create capturer with capturer privacy mode id {}", info.privacy_mode_id);
  if (info.privacy_mode_id != 0) KMR_LOG_INFO(logger, "In privacy mode, the peer side cannot watch the screen");
  KMR_LOG_DEBUG(logger, "Create capturer from variz");
  auto made = deps.new_display_capturer(d);
  if (!made) return kmr_common::make_error("Failed to create capturer: " + made.error());
  return std::move(made).value();
}

kmr_common::Result<std::unique_ptr<variz::Capturer>> open_camera_capturer(const VideoServiceDeps& deps,
                                                                           uint32_t index, CapturerInfo& info) {
  const auto cameras = deps.camera_infos ? deps.camera_infos() : std::vector<kmr::DisplayInfo>{};
  if (index >= cameras.size()) {
    return kmr_common::make_error(fmt::format("Failed to get camera {}, cameras len: {}", index, cameras.size()));
  }
  if (!deps.new_camera_capturer) return kmr_common::make_error("Failed to create capturer: no camera layer");
  KMR_TRY_ASSIGN(auto capturer, deps.new_camera_capturer(index));
  const auto& c = cameras[index];
  info.origin = {c.x, c.y};
  info.width = static_cast<uint32_t>(std::max(c.width, 0));
  info.height = static_cast<uint32_t>(std::max(c.height, 0));
  info.ndisplay = static_cast<uint32_t>(cameras.size());
  info.privacy_mode_id = privacy_holder(deps);
  KMR_LOG_DEBUG(logger, "#cameras={}, current={}, origin: ({}, {}), width={}, height={}, cpus={}/{}, name:{}",
                cameras.size(), index, info.origin.x, info.origin.y, info.width, info.height,
                std::thread::hardware_concurrency(), std::thread::hardware_concurrency(), c.name);
  return capturer;
}

// What the steps of one pass work on; all of it lives in run_video_pass.
struct Pass {
  ConnService& svc;
  const VideoServiceDeps& deps;
  VideoSource source;
  uint32_t index;
  bool monitor;
  const std::string& name;
  CapturerInfo& info;
  variz::Capturer& capturer;
  EncoderSetup& setup;
  variz::EncoderApi& encoder;
  VideoFrameController& frames;
  StaticRefreshState& refresh;
  RefreshPass& refresh_pass;
  ServiceClock& clock;
};

// What a pass carries from one frame to the next.
struct PassState {
  float quality = video_qos::VideoQoS::kInitialRatio;
  bool client_record = false;
  SteadyTime second_instant{}, last_check_displays{};
  FrameCounters counters;
  uint32_t repeat_encode_counter = 0;
  uint64_t send_counter = 0;
  std::vector<uint8_t> yuv, mid_data;
};

// The quality control's word for this frame: its period; a changed ratio goes
// to the encoder, or restarts the pass when the encoder cannot follow, and so
// does a changed recording choice. The frames sent are reported each second.
kmr_common::Status follow_quality(Pass& p, PassState& st, std::chrono::nanoseconds& spf) {
  std::lock_guard lk(p.deps.qos->mu);
  auto& qos = p.deps.qos->qos;
  spf = qos.spf();
  const float ratio = qos.checked_ratio();
  if (ratio != st.quality) {
    st.quality = ratio;
    if (p.encoder.support_changing_quality()) {
      if (auto changed = p.encoder.set_quality(ratio); !changed) {
        const auto at = std::source_location::current();
        KMR_LOG_DEBUG(logger, "{}, vuzadozedid::server::video_service:{}:{}:{}", changed.error(), at.file_name(),
                      at.line(), at.column());
      }
      qos.set_bitrate(p.encoder.bitrate());
    } else if (!((qos.abr() && qos.every_display_supports_changing_quality()) ||
                 qos.latest_user_choice().first == video_qos::QualityClass::kCustom)) {
      KMR_LOG_INFO(logger, "switch to change quality");
      return switch_error();
    }
  }
  if (qos.record() != st.client_record) {
    KMR_LOG_INFO(logger, "switch due to record changed");
    return switch_error();
  }
  const SteadyTime t = p.clock.now();
  if (t - st.second_instant > kSendCounterWindow) {
    st.second_instant = t;
    qos.update_display_data(p.name, st.send_counter, t);
    st.send_counter = 0;
  }
  return {};
}

// What else ends the pass before a capture: a refresh asked for, another
// codec or chroma, privacy mode.
kmr_common::Status check_switches(Pass& p, const PassState& st,
                                  const std::function<kmr_common::Status()>& privacy_step) {
  if (p.svc.get_option("refresh") == "1" &&
      (st.counters.first_frame || st.counters.produced_output || p.encoder.latency_free())) {
    if (p.monitor) (void)try_broadcast_display_changed(p.svc, p.deps, p.index, p.info, true);
    KMR_LOG_INFO(logger, "switch to refresh");
    return switch_error();
  }
  const auto negotiated = p.deps.codec->negotiation().negotiated_codec();
  if (negotiated != p.setup.codec_format) {
    KMR_LOG_INFO(logger, "switch due to codec changed, {} -> {}", variz::codec_format_name(p.setup.codec_format),
                 variz::codec_format_name(negotiated));
    return switch_error();
  }
  if (p.deps.codec->negotiation().use_i444(p.setup.cfg) != p.setup.use_i444) {
    KMR_LOG_INFO(logger, "switch due to i444 changed");
    return switch_error();
  }
  return privacy_step();
}

// A changed display list each second, and a newcomer.
kmr_common::Status check_displays(Pass& p, PassState& st, SteadyTime now) {
  if (p.monitor && now - st.last_check_displays > kDisplayCheckPeriod) {
    st.last_check_displays = now;
    KMR_TRY(try_broadcast_display_changed(p.svc, p.deps, p.index, p.info, false));
  }
  // On a still screen nothing may be encoded for a long time: a newcomer
  // beside live viewers restarts the pass now rather than at the next change.
  return p.svc.snapshot(switch_for_newcomers);
}

// One capture: a new frame is encoded and sent; while the screen is still the
// last one is encoded again a few times and the static refresh goes on.
kmr_common::Status capture_step(Pass& p, PassState& st, std::chrono::nanoseconds spf, SteadyTime now, int64_t ms) {
  auto frame = p.capturer.frame(std::chrono::duration_cast<std::chrono::milliseconds>(spf));
  if (!frame && variz::is_would_block(frame.error_value())) {
    if (!p.encoder.latency_free() && !st.yuv.empty() && st.repeat_encode_counter < kMaxRepeatEncodes) {
      ++st.repeat_encode_counter;
      const SteadyTime sent_at = p.clock.now();
      KMR_TRY_ASSIGN(auto r, handle_one_frame(p.index, p.svc, variz::EncodeInput{std::span<const uint8_t>(st.yuv)},
                                              ms, p.encoder, p.setup.recorder.get(), st.counters, p.info.width,
                                              p.info.height));
      p.refresh.after_repeat(r.sent_to, p.clock.now());
      p.frames.set_send(std::move(r.sent_to), sent_at);
      ++st.send_counter;
    }
    return p.refresh.step(p.refresh_pass, st.yuv, spf, now, ms, st.quality);
  }
  if (!frame) {
    if (p.monitor) KMR_TRY(try_broadcast_display_changed(p.svc, p.deps, p.index, p.info, true));
    return frame.error_value();
  }
  st.repeat_encode_counter = 0;
  if (!has_pixels(*frame)) return {};
  KMR_TRY(p.deps.screenshots->take(p.source, p.index, *frame));
  KMR_TRY_ASSIGN(auto input, variz::frame_to_encode_input(*frame, p.encoder.yuvfmt(), st.yuv, st.mid_data));
  p.refresh.on_captured();
  const SteadyTime sent_at = p.clock.now();
  KMR_TRY_ASSIGN(auto r, handle_one_frame(p.index, p.svc, input, ms, p.encoder, p.setup.recorder.get(), st.counters,
                                          p.info.width, p.info.height));
  p.refresh.after_captured(r, p.clock.now());
  p.frames.set_send(std::move(r.sent_to), sent_at);
  ++st.send_counter;
  return {};
}

}  // namespace

kmr_common::Status run_video_pass(ConnService& svc, const VideoServiceDeps& deps, VideoSource source, uint32_t index) {
  ServiceClock& clock = *deps.clock;
  const std::string name = svc.name();
  VideoServiceGuard guard(deps, name, index);
  const bool monitor = source == VideoSource::kMonitor;

  CapturerInfo info;
  info.current = index;
  KMR_TRY_ASSIGN(std::unique_ptr<variz::Capturer> capturer,
                 monitor ? open_display_capturer(deps, index, info) : open_camera_capturer(deps, index, info));

  PassState st;
  {
    std::lock_guard lk(deps.qos->mu);
    st.quality = deps.qos->qos.checked_ratio();
    st.client_record = deps.qos->qos.record();
  }
  const bool record_incoming = deps.record_incoming && deps.record_incoming();
  KMR_TRY_ASSIGN(auto setup, setup_encoder_with_fallback({info.width, info.height, name, st.client_record,
                                                          record_incoming, source, index, st.quality},
                                                         *deps.codec, deps.recorders, deps.uploads, *deps.qos));
  variz::EncoderApi& encoder = setup.encoder.encoder();
  if (svc.get_option("refresh") == "1") svc.set_option("refresh", "0");

  const SteadyTime start = clock.now();
  st.second_instant = st.last_check_displays = start;
  VideoFrameController frames(*deps.acks, index);
  StaticRefreshState refresh(start, index, info.width, info.height, !monitor, setup.codec_format,
                             hw_kind_of(setup.cfg));
  RefreshPass refresh_pass{svc, encoder, setup.recorder.get(), frames, clock};
  Pass p{svc, deps, source, index, monitor, name, info, *capturer, setup, encoder, frames, refresh, refresh_pass, clock};
  // When the current iteration was due: frames are paced on a grid of periods.
  SteadyTime due = start;
  const std::function<kmr_common::Status()> privacy_step = [&]() -> kmr_common::Status {
    return monitor ? check_privacy_mode_changed(svc, deps, index, info) : kmr_common::Status{};
  };

  while (svc.ok()) {
    std::chrono::nanoseconds spf{};
    KMR_TRY(follow_quality(p, st, spf));
    KMR_TRY(check_switches(p, st, privacy_step));
    const SteadyTime now = clock.now();
    KMR_TRY(check_displays(p, st, now));
    frames.reset();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    KMR_TRY(capture_step(p, st, spf, now, ms));
    KMR_TRY(frames.wait_taken(clock, privacy_step));
    const SteadyTime done = clock.now();
    const auto elapsed = done - now;
    KMR_LOG_TRACE(logger, "{} {}", now.time_since_epoch().count(), elapsed.count());
    // Sleeping to the next place on the grid, rather than for what is left of
    // this period, makes up for an iteration that overran and for the time
    // spent outside the measured part, so the rate holds. At most one period
    // is made up: a longer stall is not caught up with a burst.
    due += spf;
    if (done - due > spf) due = done - spf;
    if (due > done) clock.sleep_for(due - done);
  }
  return {};
}

kmr_common::Result<ConnService> new_video_service(VideoSource source, uint32_t index, VideoServiceDeps deps) {
  deps.acks->ensure_notifier(index);
  auto svc = ConnService::create(video_service_name(source, index), true, *deps.clock);
  auto started = svc.run([deps = std::move(deps), source, index](ConnService& self) {
    return run_video_pass(self, deps, source, index);
  });
  if (!started) return started.error_value();
  return svc;
}

void on_authenticated_connection_end(const VideoServiceDeps& deps, int32_t conn_id, bool video_kind,
                                     bool remote_control_left, SteadyTime now) {
  if (video_kind) {
    deps.codec->negotiation().update(variz::EncodingUpdate::remove(conn_id));
    std::lock_guard lk(deps.qos->mu);
    deps.qos->qos.on_connection_close(conn_id, now);
  }
  if (!remote_control_left && deps.modes) deps.displays->restore_resolutions(*deps.modes);
}

kmr_common::Result<std::unique_ptr<Service>> make_video_service(VideoSource source, uint32_t index) {
  KMR_TRY_ASSIGN(auto svc, new_video_service(source, index, default_video_service_deps()));
  return std::unique_ptr<Service>(std::make_unique<ConnService>(std::move(svc)));
}

kmr_common::Result<std::unique_ptr<Service>> make_display_service() {
  KMR_TRY_ASSIGN(auto svc, new_display_service(DisplayState::global(), default_video_service_deps().list_displays));
  return std::unique_ptr<Service>(std::make_unique<ConnService>(std::move(svc)));
}

kmr_common::Result<std::unique_ptr<Service>> make_window_focus_service() {
  std::shared_ptr<platform::FocusLocator> focus;
  if (auto f = platform::make_focus_locator()) {
    focus = std::move(f).value();
  } else {
    KMR_LOG_DEBUG(logger, "no focus tracking: {}", f.error());
  }
  KMR_TRY_ASSIGN(auto svc, new_window_focus_service(DisplayState::global(), std::move(focus)));
  return std::unique_ptr<Service>(std::make_unique<ConnService>(std::move(svc)));
}

void on_video_frame_fetched(uint32_t index, int32_t conn_id, std::optional<SteadyTime> queued) {
  FrameAckMaps::global().on_video_frame_fetched(index, conn_id, queued);
}

void on_video_frame_fetched_by_conn(int32_t conn_id, std::optional<SteadyTime> at) {
  FrameAckMaps::global().on_video_frame_fetched_by_conn(conn_id, at);
}

void set_take_screenshot(VideoSource source, uint32_t index, int32_t conn_id, std::string sid,
                         std::shared_ptr<connection::MessageChannel> tx) {
  ScreenshotRequests::global().file(source, index, conn_id, std::move(sid), std::move(tx));
}

void use_cameras(VideoServiceDeps& deps, std::shared_ptr<variz::camera::Cameras> cameras) {
  deps.camera_infos = [cameras]() -> std::vector<kmr::DisplayInfo> {
    auto cached = cameras->cached_info();
    if (!cached.empty()) return cached;
    auto all = cameras->all_info();
    if (!all.ok()) {
      KMR_LOG_WARN(logger, "Failed to list cameras: {}", all.error());
      return {};
    }
    return std::move(all).value();
  };
  deps.new_camera_capturer = [cameras](uint32_t index) { return cameras->new_capturer(index); };
}

VideoServiceDeps default_video_service_deps() {
  // One X connection for listing and making capturers; the backend wants one
  // caller at a time.
  struct Backend {
    std::mutex mu;
    kmr_common::Result<std::unique_ptr<platform::DisplayBackend>> backend = platform::make_display_backend();
  };
  static Backend b;
  static const std::shared_ptr<platform::DisplayModes> modes = [] {
    auto m = platform::make_display_modes();
    return m ? std::shared_ptr<platform::DisplayModes>(std::move(m).value()) : nullptr;
  }();
  static const std::shared_ptr<platform::PrivacyMode> privacy = server::privacy_holder(process_privacy_registry());
  VideoServiceDeps d;
  d.displays = &DisplayState::global();
  d.list_displays = []() -> kmr_common::Result<std::vector<variz::CaptureDisplay>> {
    std::lock_guard lk(b.mu);
    if (!b.backend) return b.backend.error_value();
    return variz::CaptureDisplay::all((*b.backend)->monitors());
  };
  d.new_display_capturer =
      [](const variz::CaptureDisplay& display) -> kmr_common::Result<std::unique_ptr<variz::Capturer>> {
    std::lock_guard lk(b.mu);
    if (!b.backend) return b.backend.error_value();
    KMR_TRY_ASSIGN(auto cap, (*b.backend)->new_capturer(display.id()));
    return std::unique_ptr<variz::Capturer>(std::move(cap));
  };
  d.modes = modes;
  d.privacy = privacy;
  d.qos = &video_qos::SharedVideoQoS::global();
  d.acks = &FrameAckMaps::global();
  d.screenshots = &ScreenshotRequests::global();
  d.codec = variz::process_codec_context();
  d.recorders = default_recorder_factory();
  d.uploads = default_upload_deps();
  d.record_incoming = [] { return kmr_common::config::Config::get_option("allow-auto-record-incoming") == "Y"; };
  d.clock = &real_service_clock();
  // The camera source lives as long as the process; without one there are no cameras.
  struct CameraSet {
    std::unique_ptr<variz::camera::CameraSource> source;
    std::shared_ptr<variz::camera::Cameras> cameras;
  };
  static const CameraSet cams = [] {
    CameraSet c;
    auto source = platform::make_camera_source();
    if (!source.ok()) {
      KMR_LOG_INFO(logger, "no camera layer: {}", source.error());
      return c;
    }
    c.source = std::move(source).value();
    c.cameras = std::make_shared<variz::camera::Cameras>(*c.source);
    return c;
  }();
  if (cams.cameras) use_cameras(d, cams.cameras);
  return d;
}

}  // namespace marivolte::server::services
