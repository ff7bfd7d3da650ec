// The AV1 module (libmarivolte_aom.so): SoftwareCodecs over AomEncoder and
// AomDecoder; VP8/VP9 are the other module's.
#include "kmr_common/module/shared_module.hpp"
#include "variz/common/aomcodec.hpp"
#include "variz/common/software_guard.hpp"

namespace variz {
namespace {

using guard::guarded;

constexpr uint32_t kProbeWidth = 1920;
constexpr uint32_t kProbeHeight = 1080;

// Times only the encoder's work: the packets are dropped and just success or failure is passed on,
// which includes the encoder's error for a frame that yielded no packet.
class AomProbe final : public Av1Probe {
 public:
  // `fmt_` reads through the member `enc_`, because the parameter is already moved from. This
  // relies on `enc_` being declared before `fmt_`.
  explicit AomProbe(std::unique_ptr<AomEncoder> enc) : enc_(std::move(enc)), fmt_(enc_->yuvfmt()) {}
  const EncodeYuvFormat& yuvfmt() const override { return fmt_; }
  kmr_common::Status encode(std::span<const uint8_t> yuv, int64_t ms) override {
    return guarded("encoding", [&]() -> kmr_common::Status {
      KMR_TRY(enc_->encode(yuv, ms));
      return {};
    });
  }

 private:
  std::unique_ptr<AomEncoder> enc_;
  EncodeYuvFormat fmt_;
};

class AomCodecs final : public SoftwareCodecs {
 public:
  kmr_common::Result<std::unique_ptr<EncoderApi>> new_encoder(const EncoderCfg& cfg, bool i444) const override {
    return guarded("creating the encoder", [&]() -> kmr_common::Result<std::unique_ptr<EncoderApi>> {
      // Caught before `create`, which would answer the same mistake with its own "encoder type
      // mismatch".
      if (!std::holds_alternative<AomEncoderConfig>(cfg)) return kmr_common::make_error("not an AV1 configuration");
      KMR_TRY_ASSIGN(std::unique_ptr<EncoderApi> e, AomEncoder::create(cfg, i444));
      return std::unique_ptr<EncoderApi>(std::make_unique<guard::GuardedEncoder>(std::move(e)));
    });
  }

  kmr_common::Result<std::unique_ptr<YuvDecoderApi>> new_decoder(CodecFormat format) const override {
    return guarded("creating the decoder", [&]() -> kmr_common::Result<std::unique_ptr<YuvDecoderApi>> {
      if (format != CodecFormat::AV1) return kmr_common::make_error("not AV1");
      KMR_TRY_ASSIGN(auto d, AomDecoder::create());
      return std::unique_ptr<YuvDecoderApi>(std::make_unique<guard::YuvDecoder<AomDecoder>>(std::move(d)));
    });
  }

  kmr_common::Result<std::unique_ptr<Av1Probe>> new_av1_probe() const override {
    return guarded("creating the AV1 probe", [&]() -> kmr_common::Result<std::unique_ptr<Av1Probe>> {
      // Without a key-frame interval the encoder places no periodic key frames, so after the first
      // frame the probe sees the cost of ordinary ones.
      KMR_TRY_ASSIGN(auto enc,
                     AomEncoder::create(AomEncoderConfig{kProbeWidth, kProbeHeight, 1.0f, std::nullopt}, false));
      return std::unique_ptr<Av1Probe>(std::make_unique<AomProbe>(std::move(enc)));
    });
  }
};

}  // namespace
}  // namespace variz

// C linkage keeps the symbol name unmangled and default visibility exports it, so that it can be
// looked up by name in the shared library.
extern "C" __attribute__((visibility("default"))) const void* veltrano_aom_codecs(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  // Built on the first call that gets past the host check and shared by later ones. The caller
  // borrows the pointer and must not delete it.
  static const variz::AomCodecs codecs;
  return &codecs;
}
