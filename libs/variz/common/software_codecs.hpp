// The software codecs (VP8/VP9 over libvpx, AV1 over libaom) as the codec
// facades reach them: one factory per library, each in a module of its own
// (libmarivolte_vpx.so, libmarivolte_aom.so), which software_codecs() opens on
// the first use of one of its formats, so that a process that never encodes or
// decodes maps neither library and a VP9 session's window maps no libaom (nor
// an AV1 one libvpx).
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

// A module's factory refuses what belongs to the other one.
class SoftwareCodecs {
 public:
  virtual ~SoftwareCodecs() = default;
  // A VpxEncoderConfig (libvpx) or AomEncoderConfig (libaom).
  virtual kmr_common::Result<std::unique_ptr<EncoderApi>> new_encoder(const EncoderCfg& cfg, bool i444) const = 0;
  // VP8 or VP9 (libvpx), AV1 (libaom).
  virtual kmr_common::Result<std::unique_ptr<YuvDecoderApi>> new_decoder(CodecFormat format) const = 0;
  // libaom: the AV1 self-test's encoder (1920 x 1080, quality 1.0, 4:2:0).
  virtual kmr_common::Result<std::unique_ptr<Av1Probe>> new_av1_probe() const = 0;
};

inline constexpr const char* kVpxCodecsModule = "libmarivolte_vpx.so";
inline constexpr const char* kVpxCodecsEntry = "veltrano_vpx_codecs";
inline constexpr const char* kAomCodecsModule = "libmarivolte_aom.so";
inline constexpr const char* kAomCodecsEntry = "veltrano_aom_codecs";

// The factory of the module that holds `format` (VP8, VP9 or AV1), opened on
// first use; an error names why it is missing or that no module holds it.
kmr_common::Result<const SoftwareCodecs*> software_codecs(CodecFormat format);
// The factory of the module that builds encoders of `cfg` (not a hardware one).
kmr_common::Result<const SoftwareCodecs*> software_codecs(const EncoderCfg& cfg);

}  // namespace variz
