// Static refresh: while a display stays still, its last captured picture is
// encoded again, a bounded number of times and at a bounded pace, so the
// peer's picture converges to a sharp one after coarse frames of motion.
// Cameras and AV1 never refresh.
//
// Lifecycle: one state per video service pass; the frame loop calls
// on_captured / after_captured around each captured frame, after_repeat after
// each repeat encoding, and step() once per iteration with nothing new.
// Threading: the service's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <span>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "server/services/frame_ack.hpp"
#include "server/services/service_tmpl.hpp"
#include "server/services/video_encode.hpp"
#include "variz/common/encoder_api.hpp"

namespace marivolte::server::services {

enum class HwKind { Nvenc, Qsv, Amf, Vaapi, VideoToolbox, MediaCodec, Other };
HwKind hw_kind_of(const variz::EncoderCfg& cfg);

// How many refresh frames may follow one captured frame.
uint32_t refresh_budget(variz::CodecFormat codec, HwKind kind, float quality);

// What one refresh step works with.
struct RefreshPass {
  ConnService& svc;
  variz::EncoderApi& encoder;
  RecorderSlot* recorder = nullptr;
  VideoFrameController& frames;
  ServiceClock& clock;
};

class StaticRefreshState {
 public:
  StaticRefreshState(SteadyTime start, uint32_t display_idx, uint32_t width, uint32_t height, bool is_camera,
                     variz::CodecFormat codec, HwKind kind)
      : reference_(start), display_idx_(display_idx), width_(width), height_(height), is_camera_(is_camera),
        codec_(codec), hw_kind_(kind) {}

  // A new picture is about to be encoded.
  void on_captured();
  // It was encoded at `now`, and went to `sent_to`.
  void after_captured(const OneFrame& r, SteadyTime now);
  // The last picture was encoded again at `now`.
  void after_repeat(const std::set<int32_t>& sent_to, SteadyTime now);
  // One iteration without a new picture: maybe one refresh frame. Fails
  // "SWITCH" when newcomers join live subscribers.
  kmr_common::Status step(RefreshPass& pass, std::span<const uint8_t> yuv, std::chrono::nanoseconds spf,
                          SteadyTime now, int64_t ms, float quality);

  uint32_t budget() const { return budget_; }
  uint32_t sent() const { return sent_; }

 private:
  SteadyTime reference_;
  uint32_t display_idx_;
  uint32_t width_, height_;
  uint32_t sent_ = 0;
  uint32_t budget_ = 0;
  uint32_t fruitless_ = 0;
  uint32_t failures_ = 0;
  bool is_camera_;
  bool armed_ = false;
  variz::CodecFormat codec_;
  HwKind hw_kind_;
  kmr_common::config::LogThrottle no_output_log_{std::chrono::seconds(60)};
  kmr_common::config::LogThrottle failure_log_{std::chrono::seconds(60)};
};

}  // namespace marivolte::server::services
