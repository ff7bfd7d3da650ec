// The hardware codec layer as the codec facades see it: lookups of the
// configured H.264/H.265 encoders and decoders, their creation, and the
// withdrawal of the encoders after a failure. The hardware codec layer
// implements it over FFmpeg; NoHardwareCodecs stands in where there is none.
//
// Implementations are called from several video service and session threads
// at once and must lock their own state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/encoder_api.hpp"
#include "variz/common/encoder_cfg.hpp"

namespace variz {

// One configured hardware encoder, as HwRamEncoderConfig names it.
struct HwEncoderDesc {
  std::string name;
  std::optional<std::string> mc_name;
  CodecFormat format = CodecFormat::H264;
};

// A RAM decoder of one H.264/H.265 stream.
class HwRamDecoderApi {
 public:
  virtual ~HwRamDecoderApi() = default;
  // Decodes every frame of the batch and converts what comes out into rgb:
  // true when a new picture is there, false when the decoder has none yet
  // (that is not a failure), an error when a frame could not be decoded; the
  // pictures decoded before such a frame are converted all the same.
  virtual kmr_common::Result<bool> decode(const kmr::EncodedVideoFrames& frames, ImageRgb& rgb) = 0;
  // Converts the last picture decode converted again, for the part rgb names
  // now: true when it did, false when there is none.
  virtual kmr_common::Result<bool> convert_again(ImageRgb& rgb) = 0;
};

class HwCodecLayer {
 public:
  virtual ~HwCodecLayer() = default;
  // The configured encoder for H264 or H265, if any.
  virtual std::optional<HwEncoderDesc> try_get_encoder(CodecFormat format) const = 0;
  // Whether an H264 or H265 decoder (hardware, or FFmpeg's software one) exists.
  virtual bool try_get_decoder(CodecFormat format) const = 0;
  virtual kmr_common::Result<std::unique_ptr<EncoderApi>> new_encoder(const HwRamEncoderConfig& cfg) = 0;
  virtual kmr_common::Result<std::unique_ptr<HwRamDecoderApi>> new_decoder(CodecFormat format) = 0;
  // Empties the list of hardware encoders of the cached configuration (after a
  // failed creation). The caller renegotiates afterwards.
  virtual void clear_encoders() = 0;
};

// No hardware codecs at all: every lookup finds nothing.
class NoHardwareCodecs final : public HwCodecLayer {
 public:
  std::optional<HwEncoderDesc> try_get_encoder(CodecFormat) const override { return std::nullopt; }
  bool try_get_decoder(CodecFormat) const override { return false; }
  kmr_common::Result<std::unique_ptr<EncoderApi>> new_encoder(const HwRamEncoderConfig&) override {
    return kmr_common::make_error("hardware codecs are not available");
  }
  kmr_common::Result<std::unique_ptr<HwRamDecoderApi>> new_decoder(CodecFormat) override {
    return kmr_common::make_error("hardware codecs are not available");
  }
  void clear_encoders() override {}
};

}  // namespace variz
