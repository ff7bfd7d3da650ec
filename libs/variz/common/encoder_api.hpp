// EncoderApi: the interface of one video encoder, as the video service drives
// it. Implemented by VpxEncoder (VP8, VP9), AomEncoder (AV1) and the hardware
// RAM encoder of the hardware codec layer. One thread at a time (the service's
// capture thread) calls an encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/convert.hpp"

namespace variz {

class EncoderApi {
 public:
  virtual ~EncoderApi() = default;
  // Encodes one input (a frame in yuvfmt's layout) stamped in milliseconds.
  virtual kmr_common::Result<kmr::VideoFrame> encode_to_message(const EncodeInput& input, int64_t ms) = 0;
  virtual EncodeYuvFormat yuvfmt() const = 0;
  virtual kmr_common::Status set_quality(float ratio) = 0;
  virtual uint32_t bitrate() const = 0;  // kbit/s
  // Whether set_quality takes effect without re-creating the encoder.
  virtual bool support_changing_quality() const = 0;
  // Whether every frame comes out of the call that took it.
  virtual bool latency_free() const = 0;
  virtual bool is_hardware() const = 0;
  // Withdraws this kind of encoder from future use.
  virtual void disable() = 0;
};

// "not pixelfbuffer frame" for anything but YUV bytes.
kmr_common::Result<std::span<const uint8_t>> yuv_bytes(const EncodeInput& input);

// A VideoFrame whose union holds the packets under the format's member
// (vp8s, vp9s, av1s, h264s, h265s); other fields stay at their defaults.
kmr::VideoFrame video_frame_of(CodecFormat format, const std::vector<EncodedPacket>& packets);

}  // namespace variz
