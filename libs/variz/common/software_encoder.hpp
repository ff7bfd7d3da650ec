// SoftwareEncoder: what the libvpx and libaom encoders share. Both change
// quality on the fly, hand out every frame from the call that took it and
// read their input in one fixed plane layout, set when they are made.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/encoder_api.hpp"

namespace variz {

class SoftwareEncoder : public EncoderApi {
 public:
  // Encodes one frame laid out as yuvfmt() says; "no valid frame" when nothing came out.
  virtual kmr_common::Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> yuv, int64_t ms) = 0;

  // EncoderApi
  kmr_common::Result<kmr::VideoFrame> encode_to_message(const EncodeInput& input, int64_t ms) override {
    KMR_TRY_ASSIGN(auto yuv, yuv_bytes(input));
    KMR_TRY_ASSIGN(auto packets, encode(yuv, ms));
    return video_frame_of(format(), packets);
  }
  EncodeYuvFormat yuvfmt() const override { return yuvfmt_; }
  bool support_changing_quality() const override { return true; }
  bool latency_free() const override { return true; }
  bool is_hardware() const override { return false; }
  void disable() override {}

  bool i444() const { return i444_; }

 protected:
  // The member of the VideoFrame union the packets go to.
  virtual CodecFormat format() const = 0;

  EncodeYuvFormat yuvfmt_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool i444_ = false;
};

}  // namespace variz
