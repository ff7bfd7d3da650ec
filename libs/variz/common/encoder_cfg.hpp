// Encoder configurations: one record per encoder kind, chosen by the video
// service after the codec negotiation and handed to the encoder facade.
// Plain values; the text form is what the "new encoder: " log line prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "variz/common/codec_base.hpp"

namespace variz {

enum class VpxVideoCodecId : uint8_t { VP8, VP9 };

struct VpxEncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;  // ratio to the base bitrate
  VpxVideoCodecId codec = VpxVideoCodecId::VP9;
  std::optional<uint64_t> keyframe_interval;  // frames; absent: only the first frame is a key frame
};

struct AomEncoderConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;
  std::optional<uint64_t> keyframe_interval;
};

struct HwRamEncoderConfig {
  std::string name;  // hardware encoder name from the hardware codec descriptions
  std::optional<std::string> mc_name;
  uint32_t width = 0;
  uint32_t height = 0;
  float quality = 1.0f;
  std::optional<uint64_t> keyframe_interval;
};

using EncoderCfg = std::variant<VpxEncoderConfig, AomEncoderConfig, HwRamEncoderConfig>;

// VPX(VpxEncoderConfig { width: 1920, ..., keyframe_interval: None })
std::string encoder_cfg_text(const EncoderCfg& cfg);

// The format an encoder built from cfg produces; a hardware name is matched by
// the codec it contains ("vp8", "vp9", "av1", "h264", else H265).
CodecFormat encoder_cfg_format(const EncoderCfg& cfg);

}  // namespace variz
