// VP8 and VP9 over libvpx: the realtime screen encoder and the decoder.
//
// VpxEncoder: constant bitrate, no look-ahead, error resilient, a fixed speed
// and a flush after every frame, so each encode call returns the packets of
// the frame passed to it. VpxDecoder: decodes packets and hands out the last
// picture of each call. Each object is used by one thread at a time (the
// capture thread, or a session's video thread); libvpx runs its own workers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/encoder_api.hpp"
#include "variz/common/encoder_cfg.hpp"
#include "variz/common/software_encoder.hpp"

struct vpx_codec_ctx;
struct vpx_codec_enc_cfg;

namespace variz {

struct VpxCodecDeleter {
  void operator()(vpx_codec_ctx* ctx) const;  // ends the process if libvpx refuses
};
using VpxCodecPtr = std::unique_ptr<vpx_codec_ctx, VpxCodecDeleter>;

class VpxEncoder final : public SoftwareEncoder {
 public:
  // threads overrides the codec thread rule (benchmarks).
  static kmr_common::Result<std::unique_ptr<VpxEncoder>> create(const EncoderCfg& cfg, bool i444,
                                                                std::optional<uint32_t> threads = {});
  ~VpxEncoder() override;

  // "no valid frame" also when libvpx dropped the frame.
  kmr_common::Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> yuv, int64_t ms) override;
  kmr_common::Status set_quality(float quality) override;
  uint32_t bitrate() const override;  // kbit/s from the live configuration

 private:
  VpxEncoder() = default;
  CodecFormat format() const override { return vp9_ ? CodecFormat::VP9 : CodecFormat::VP8; }
  kmr_common::Status collect(std::vector<EncodedPacket>& out);

  VpxCodecPtr ctx_;
  std::unique_ptr<vpx_codec_enc_cfg> cfg_;  // the live configuration
  bool vp9_ = true;
};

class VpxDecoder {
 public:
  static kmr_common::Result<std::unique_ptr<VpxDecoder>> create(VpxVideoCodecId codec,
                                                                std::optional<uint32_t> threads = {});

  // The last picture this packet produced, valid until the next call on this decoder.
  kmr_common::Result<std::optional<YuvPicture>> decode(std::span<const uint8_t> packet);
  kmr_common::Result<std::optional<YuvPicture>> flush();

 private:
  VpxDecoder() = default;
  kmr_common::Result<std::optional<YuvPicture>> last_picture();

  VpxCodecPtr ctx_;
  VpxVideoCodecId codec_ = VpxVideoCodecId::VP9;
};

}  // namespace variz
