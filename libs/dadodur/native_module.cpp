// The FFmpeg module (libmarivolte_ffmpeg.so): NativeCodecs over Encoder,
// Decoder and the hardware probe. Every call catches what the native code
// might throw, so nothing crosses back into the core.
#include "dadodur/codec_info.hpp"
#include "dadodur/native_codecs.hpp"
#include "dadodur/probe.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/module/shared_module.hpp"

namespace dadodur {
namespace {

const kmr_common::log::Logger logger{"variz::common::dadodur"};

class OpenEncoder final : public NativeEncoderApi {
 public:
  explicit OpenEncoder(Encoder e) : e_(std::move(e)) {}
  kmr_common::Result<std::vector<EncodeFrame>*> encode(std::span<const uint8_t> frame, int64_t ms) override {
    try {
      return e_.encode(frame, ms);
    } catch (...) {
      return kmr_common::make_error("encoding failed");
    }
  }
  bool set_bitrate(int32_t kbs) override {
    try {
      return e_.set_bitrate(kbs);
    } catch (...) {
      return false;
    }
  }
  const EncodeContext& ctx() const override { return e_.ctx(); }
  const FrameLayout& layout() const override { return e_.layout(); }

 private:
  Encoder e_;
};

class OpenDecoder final : public NativeDecoderApi {
 public:
  explicit OpenDecoder(Decoder d) : d_(std::move(d)) {}
  std::optional<std::vector<DecodeFrame>*> decode(std::span<const uint8_t> packet, int32_t* code) override {
    try {
      return d_.decode(packet, code);
    } catch (...) {
      if (code) *code = -1;
      return std::nullopt;
    }
  }

 private:
  Decoder d_;
};

class Codecs final : public NativeCodecs {
 public:
  int32_t encoder_pixfmt(const std::string& name, int32_t wanted) const override {
    return dadodur::encoder_pixfmt(name, wanted);
  }
  std::unique_ptr<NativeEncoderApi> new_encoder(EncodeContext ctx) const override {
    try {
      auto e = Encoder::create(std::move(ctx));
      return e ? std::make_unique<OpenEncoder>(std::move(*e)) : nullptr;
    } catch (...) {
      return nullptr;
    }
  }
  std::unique_ptr<NativeDecoderApi> new_decoder(DecodeContext ctx) const override {
    try {
      auto d = Decoder::create(std::move(ctx));
      return d ? std::make_unique<OpenDecoder>(std::move(*d)) : nullptr;
    } catch (...) {
      return nullptr;
    }
  }
  std::string check_available() const override {
    try {
      init_parent_death_monitor();
      EncodeContext ctx;
      ctx.width = 1280;
      ctx.height = 720;
      ctx.pixfmt = kAvPixFmtNv12;
      ctx.align = 0;
      ctx.fps = 30;
      ctx.gop = 2147483647;
      ctx.rc = 1;
      ctx.quality = 0;
      ctx.kbs = 1000;
      ctx.q = -1;
      ctx.thread_count = 4;
      DaDodurConfig c;
      c.ram_encode = Encoder::available_encoders(ctx, std::nullopt);
      c.ram_decode = Decoder::available_decoders();
      c.signature = dadodur::hardware_signature();
      KMR_LOG_DEBUG(logger, "{}", dadodur_config_text(c));
      return dadodur_config_to_json(c, false);
    } catch (...) {
      KMR_LOG_ERROR(logger, "the hardware check failed");
      return dadodur_config_to_json(DaDodurConfig{}, false);
    }
  }
  uint64_t hardware_signature() const override {
    try {
      return dadodur::hardware_signature();
    } catch (...) {
      return signature_of(HwProbe{});
    }
  }
};

}  // namespace
}  // namespace dadodur

extern "C" __attribute__((visibility("default"))) const void* veltrano_native_codecs(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  static const dadodur::Codecs codecs;
  return &codecs;
}
