#include "server/services/static_refresh.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "kmr_common/log/log.hpp"

namespace marivolte::server::services {

static const kmr_common::log::Logger logger{"vuzadozedid::server::video_service::static_refresh"};

namespace {

constexpr uint32_t kFruitlessLimit = 99;
constexpr uint32_t kHwFailureLimit = 2;
constexpr auto kShortInterval = std::chrono::nanoseconds(33'333'333);
constexpr auto kLongInterval = std::chrono::milliseconds(100);

using Row = std::array<uint32_t, 4>;  // quality bands A..D

size_t band(float q) {
  if (q < 0.5f) return 0;
  if (q < 0.67f) return 1;
  if (q < 1.5f) return 2;
  return 3;
}

Row h264_row(HwKind k) {
  switch (k) {
    case HwKind::Nvenc: return {80, 50, 60, 30};
    case HwKind::Qsv: return {80, 70, 130, 110};
    case HwKind::Amf: return {150, 150, 170, 110};
    case HwKind::Vaapi: return {150, 100, 90, 60};
    case HwKind::VideoToolbox: return {90, 60, 60, 30};
    case HwKind::MediaCodec: return {50, 20, 20, 10};
    case HwKind::Other: break;
  }
  return {90, 60, 60, 30};
}

Row h265_row(HwKind k) {
  switch (k) {
    case HwKind::Nvenc: return {160, 90, 60, 30};
    case HwKind::Qsv: return {150, 30, 30, 30};
    case HwKind::Amf: return {200, 200, 200, 120};
    case HwKind::Vaapi: return {90, 60, 60, 30};
    case HwKind::VideoToolbox: return {90, 90, 50, 90};
    case HwKind::MediaCodec: return {90, 20, 20, 20};
    case HwKind::Other: break;
  }
  return {90, 60, 60, 30};
}

bool has_picture(const kmr::VideoFrame& vf) {
  using C = kmr::VideoFrame::UnionCase;
  switch (vf.union_case()) {
    case C::kVp8s: return !vf.vp8s().frames.empty();
    case C::kVp9s: return !vf.vp9s().frames.empty();
    case C::kAv1s: return !vf.av1s().frames.empty();
    case C::kH264s: return !vf.h264s().frames.empty();
    case C::kH265s: return !vf.h265s().frames.empty();
    default: return false;
  }
}

bool is_vpx(variz::CodecFormat c) { return c == variz::CodecFormat::VP8 || c == variz::CodecFormat::VP9; }

}  // namespace

HwKind hw_kind_of(const variz::EncoderCfg& cfg) {
  const auto* hw = std::get_if<variz::HwRamEncoderConfig>(&cfg);
  if (!hw) return HwKind::Other;
  static const std::map<std::string_view, HwKind> kinds = {
      {"h264_nvenc", HwKind::Nvenc},           {"hevc_nvenc", HwKind::Nvenc},
      {"h264_qsv", HwKind::Qsv},               {"hevc_qsv", HwKind::Qsv},
      {"h264_amf", HwKind::Amf},               {"hevc_amf", HwKind::Amf},
      {"h264_vaapi", HwKind::Vaapi},           {"hevc_videotoolbox", HwKind::VideoToolbox},
      {"h264_mediacodec", HwKind::MediaCodec}, {"hevc_mediacodec", HwKind::MediaCodec},
  };
  auto it = kinds.find(hw->name);
  return it == kinds.end() ? HwKind::Other : it->second;
}

uint32_t refresh_budget(variz::CodecFormat codec, HwKind kind, float quality) {
  Row row{0, 0, 0, 0};
  switch (codec) {
    case variz::CodecFormat::VP8: row = {20, 20, 20, 30}; break;
    case variz::CodecFormat::VP9: row = {40, 20, 20, 20}; break;
    case variz::CodecFormat::H264: row = h264_row(kind); break;
    case variz::CodecFormat::H265: row = h265_row(kind); break;
    default: break;
  }
  return row[band(quality)];
}

void StaticRefreshState::on_captured() {
  armed_ = false;
  budget_ = 0;
  sent_ = 0;
  fruitless_ = 0;
}

void StaticRefreshState::after_captured(const OneFrame& r, SteadyTime now) {
  reference_ = now;
  if (!r.sent_to.empty() || (is_vpx(codec_) && r.no_output)) {
    armed_ = true;
    failures_ = 0;
  }
}

void StaticRefreshState::after_repeat(const std::set<int32_t>& sent_to, SteadyTime now) {
  reference_ = now;
  if (!sent_to.empty()) {
    armed_ = true;
    failures_ = 0;
  }
}

kmr_common::Status StaticRefreshState::step(RefreshPass& pass, std::span<const uint8_t> yuv,
                                            std::chrono::nanoseconds spf, SteadyTime now, int64_t ms, float quality) {
  budget_ = std::max(budget_, refresh_budget(codec_, hw_kind_, quality));
  const bool hw_codec = codec_ == variz::CodecFormat::H264 || codec_ == variz::CodecFormat::H265;
  if (is_camera_ || codec_ == variz::CodecFormat::AV1 || !armed_ || (hw_codec && failures_ > kHwFailureLimit) ||
      fruitless_ > kFruitlessLimit || sent_ >= budget_ || yuv.empty()) {
    return {};
  }
  std::chrono::nanoseconds short_iv = spf, long_iv = spf;
  if (spf < std::chrono::seconds(1)) {
    short_iv = std::max(spf, kShortInterval);
    long_iv = std::max<std::chrono::nanoseconds>(short_iv, kLongInterval);
  }
  const bool first = sent_ == 0 && fruitless_ == 0;
  if (now - reference_ < (is_vpx(codec_) || first ? long_iv : short_iv)) return {};

  KMR_TRY(pass.svc.snapshot([](SnapshotScope<ConnInner>& scope) -> kmr_common::Status {
    if (scope.has_subscribes()) return switch_error();
    return {};
  }));
  auto vf = pass.encoder.encode_to_message(variz::EncodeInput{yuv}, ms);
  reference_ = is_vpx(codec_) ? pass.clock.now() : now;
  if (!vf) {
    ++fruitless_;
    ++failures_;
    const SteadyTime t = pass.clock.now();
    if (variz::is_vpx_no_output(vf.error_value())) {
      if (auto n = no_output_log_.check(t)) {
        KMR_LOG_TRACE(logger, "{}", kmr_common::config::with_occurrence_count(
                                        "static refresh produced no output: " + vf.error(), *n));
      }
    } else if (auto n = failure_log_.check(t)) {
      KMR_LOG_DEBUG(logger, "{}", kmr_common::config::with_occurrence_count(
                                      "static refresh failed (" + std::to_string(failures_) + "): " + vf.error(), *n));
    }
    return {};
  }
  if (!has_picture(*vf)) {
    ++fruitless_;
    return {};
  }
  ++sent_;
  failures_ = 0;
  vf->display = static_cast<int32_t>(display_idx_);
  kmr::Message msg;
  msg.set_video_frame(std::move(vf).value());
  if (pass.recorder) {
    std::lock_guard lk(pass.recorder->mu);
    if (pass.recorder->recorder) (void)pass.recorder->recorder->write_message(msg, width_, height_);
  }
  const SteadyTime sent_at = pass.clock.now();
  pass.frames.set_send(pass.svc.send_video_frame(std::move(msg)), sent_at);
  return {};
}

}  // namespace marivolte::server::services
