// VideoEncoder: the encoder facade of the controlled side's video service.
//
// The service reads the negotiated format, builds an EncoderCfg, asks
// use_i444, and creates the facade, which owns one EncoderApi: VpxEncoder
// (VP8/VP9), AomEncoder (AV1) or a hardware RAM encoder. A failed hardware
// creation withdraws the hardware encoders from the negotiation and leaves the
// negotiated format at VP9, so the service falls back to software.
//
// The static functions are the negotiation of the process (CodecNegotiation
// of process_codec_context()). A VideoEncoder is used by its service's thread
// only; create() may run on several service threads at once.
#pragma once

#include <memory>
#include <optional>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "variz/common/codec_context.hpp"
#include "variz/common/encoder_api.hpp"
#include "variz/common/encoder_cfg.hpp"

namespace variz {

class VideoEncoder {
 public:
  static kmr_common::Result<VideoEncoder> create(const EncoderCfg& cfg, bool i444, CodecContext& ctx);

  EncoderApi& encoder() { return *encoder_; }
  const EncoderApi& encoder() const { return *encoder_; }

  // The process-wide negotiation.
  static void update(const EncodingUpdate& u);
  static std::optional<kmr::SupportedEncoding> usable_encoding();
  static kmr::SupportedEncoding supported_encoding();

 private:
  explicit VideoEncoder(std::unique_ptr<EncoderApi> e) : encoder_(std::move(e)) {}
  std::unique_ptr<EncoderApi> encoder_;
};

}  // namespace variz
