// The VP8/VP9 module (libmarivolte_vpx.so): SoftwareCodecs over VpxEncoder and
// VpxDecoder; AV1 is the other module's.
#include "kmr_common/module/shared_module.hpp"
#include "variz/common/software_guard.hpp"
#include "variz/common/vpxcodec.hpp"

namespace variz {
namespace {

using guard::guarded;

// Holds no state, so the single instance below can serve several threads at once.
class VpxCodecs final : public SoftwareCodecs {
 public:
  kmr_common::Result<std::unique_ptr<EncoderApi>> new_encoder(const EncoderCfg& cfg, bool i444) const override {
    return guarded("creating the encoder", [&]() -> kmr_common::Result<std::unique_ptr<EncoderApi>> {
      // Tested here so that a configuration for the other module gets an error that names the
      // mismatch.
      if (!std::holds_alternative<VpxEncoderConfig>(cfg)) return kmr_common::make_error("not a VP8/VP9 configuration");
      KMR_TRY_ASSIGN(std::unique_ptr<EncoderApi> e, VpxEncoder::create(cfg, i444));
      // Creation is guarded by this lambda, later calls by the wrapper; the caller receives
      // nothing but the EncoderApi interface.
      return std::unique_ptr<EncoderApi>(std::make_unique<guard::GuardedEncoder>(std::move(e)));
    });
  }

  kmr_common::Result<std::unique_ptr<YuvDecoderApi>> new_decoder(CodecFormat format) const override {
    return guarded("creating the decoder", [&]() -> kmr_common::Result<std::unique_ptr<YuvDecoderApi>> {
      // With other formats ruled out, the choice below can treat whatever is not VP8 as VP9.
      if (format != CodecFormat::VP8 && format != CodecFormat::VP9) return kmr_common::make_error("not VP8 or VP9");
      KMR_TRY_ASSIGN(auto d, VpxDecoder::create(format == CodecFormat::VP8 ? VpxVideoCodecId::VP8
                                                                           : VpxVideoCodecId::VP9));
      return std::unique_ptr<YuvDecoderApi>(std::make_unique<guard::YuvDecoder<VpxDecoder>>(std::move(d)));
    });
  }

  kmr_common::Result<std::unique_ptr<Av1Probe>> new_av1_probe() const override {
    return kmr_common::make_error("the AV1 probe is the AV1 module's");
  }
};

}  // namespace
}  // namespace variz

// The name must match kVpxCodecsEntry, and C linkage keeps it unmangled for the lookup. Null tells
// the loader that the host was not adopted.
extern "C" __attribute__((visibility("default"))) const void* veltrano_vpx_codecs(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  static const variz::VpxCodecs codecs;
  // The pointer travels as void and software_codecs() casts it back to SoftwareCodecs. That relies
  // on SoftwareCodecs being the sole base, at the same address; another base placed before it
  // would break the cast.
  return &codecs;
}
