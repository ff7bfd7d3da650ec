#include "variz/common/encoder_cfg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace variz {
namespace {

// Floats print with a decimal point even when whole ("1.0"), as the log readers expect.
std::string float_text(float f) {
  if (std::isfinite(f) && f == std::trunc(f)) return fmt::format("{:.1f}", f);
  return fmt::format("{}", f);
}

std::string opt_text(const std::optional<uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

std::string opt_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : "None";
}

}  // namespace

std::string encoder_cfg_text(const EncoderCfg& cfg) {
  if (const auto* c = std::get_if<VpxEncoderConfig>(&cfg)) {
    return fmt::format(
        "VPX(VpxEncoderConfig {{ width: {}, height: {}, quality: {}, codec: {}, keyframe_interval: {} }})", c->width,
        c->height, float_text(c->quality), c->codec == VpxVideoCodecId::VP8 ? "VP8" : "VP9",
        opt_text(c->keyframe_interval));
  }
  if (const auto* c = std::get_if<AomEncoderConfig>(&cfg)) {
    return fmt::format("AOM(AomEncoderConfig {{ width: {}, height: {}, quality: {}, keyframe_interval: {} }})",
                       c->width, c->height, float_text(c->quality), opt_text(c->keyframe_interval));
  }
  const auto& c = std::get<HwRamEncoderConfig>(cfg);
  return fmt::format(
      "HWRAM(HwRamEncoderConfig {{ name: \"{}\", mc_name: {}, width: {}, height: {}, quality: {}, "
      "keyframe_interval: {} }})",
      c.name, opt_text(c.mc_name), c.width, c.height, float_text(c.quality), opt_text(c.keyframe_interval));
}

CodecFormat encoder_cfg_format(const EncoderCfg& cfg) {
  if (const auto* c = std::get_if<VpxEncoderConfig>(&cfg)) {
    return c->codec == VpxVideoCodecId::VP8 ? CodecFormat::VP8 : CodecFormat::VP9;
  }
  if (std::holds_alternative<AomEncoderConfig>(cfg)) return CodecFormat::AV1;
  std::string name = std::get<HwRamEncoderConfig>(cfg).name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (name.find("vp8") != std::string::npos) return CodecFormat::VP8;
  if (name.find("vp9") != std::string::npos) return CodecFormat::VP9;
  if (name.find("av1") != std::string::npos) return CodecFormat::AV1;
  // Software encoders found at run time are named after their library (libx264).
  if (name.find("h264") != std::string::npos || name.find("x264") != std::string::npos) return CodecFormat::H264;
  return CodecFormat::H265;
}

}  // namespace variz
