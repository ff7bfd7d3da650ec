/*
 * Picks the module entry that serves a codec format and returns that module's factory. An encoder
 * configuration is first reduced to a format, so modules are opened in one place.
 */
#include "variz/common/software_codecs.hpp"

#include "kmr_common/module/shared_module.hpp"

namespace variz {

kmr_common::Result<const SoftwareCodecs*> software_codecs(CodecFormat format) {
  const bool vpx = format == CodecFormat::VP8 || format == CodecFormat::VP9;
  // Refused before open_module(), so H264, H265 or Unknown loads nothing.
  if (!vpx && format != CodecFormat::AV1) return kmr_common::make_error("not a software codec format");
  KMR_TRY_ASSIGN(const void* f, kmr_common::module::open_module(vpx ? kVpxCodecsModule : kAomCodecsModule,
                                                                 vpx ? kVpxCodecsEntry : kAomCodecsEntry));
  return static_cast<const SoftwareCodecs*>(f);
}

kmr_common::Result<const SoftwareCodecs*> software_codecs(const EncoderCfg& cfg) {
  // VP9 stands for VP8 as well: both formats lead to the same module.
  if (std::holds_alternative<VpxEncoderConfig>(cfg)) return software_codecs(CodecFormat::VP9);
  if (std::holds_alternative<AomEncoderConfig>(cfg)) return software_codecs(CodecFormat::AV1);
  return kmr_common::make_error("not a software encoder configuration");
}

}  // namespace variz
