// The software codecs (VP8/VP9 over libvpx, AV1 over libaom) as the codec
// facades reach them: one factory, implemented in the module
// libmarivolte_vpx.so, which software_codecs() opens on first use so that a
// process that never encodes or decodes maps neither library.
//
// The factory is process-wide and used from any thread; each object it makes is
// used by one thread at a time, as VpxEncoder/VpxDecoder say. No call throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kmr_common/base/result.hpp"
#include "variz/common/av1_probe.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/encoder_api.hpp"
#include "variz/common/encoder_cfg.hpp"

namespace variz {

// A VP8, VP9 or AV1 decoder: the last picture of each call, valid until the next call.
class YuvDecoderApi {
 public:
  virtual ~YuvDecoderApi() = default;
  virtual kmr_common::Result<std::optional<YuvPicture>> decode(std::span<const uint8_t> packet) = 0;
  virtual kmr_common::Result<std::optional<YuvPicture>> flush() = 0;
};

class SoftwareCodecs {
 public:
  virtual ~SoftwareCodecs() = default;
  // A VpxEncoderConfig or AomEncoderConfig; a hardware configuration is refused.
  virtual kmr_common::Result<std::unique_ptr<EncoderApi>> new_encoder(const EncoderCfg& cfg, bool i444) const = 0;
  // VP8, VP9 or AV1.
  virtual kmr_common::Result<std::unique_ptr<YuvDecoderApi>> new_decoder(CodecFormat format) const = 0;
  // The AV1 self-test's encoder (1920 x 1080, quality 1.0, 4:2:0).
  virtual kmr_common::Result<std::unique_ptr<Av1Probe>> new_av1_probe() const = 0;
};

inline constexpr const char* kSoftwareCodecsModule = "libmarivolte_vpx.so";
inline constexpr const char* kSoftwareCodecsEntry = "veltrano_software_codecs";

// The module's factory, opened on first use; an error names why it is missing.
kmr_common::Result<const SoftwareCodecs*> software_codecs();

}  // namespace variz
