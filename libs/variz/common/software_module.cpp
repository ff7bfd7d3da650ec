// The software codecs module (libmarivolte_vpx.so): SoftwareCodecs over
// VpxEncoder/VpxDecoder and AomEncoder/AomDecoder. Every call catches what the
// codec code might throw, so nothing crosses back into the core.
#include <exception>

#include "kmr_common/log/log.hpp"
#include "kmr_common/module/shared_module.hpp"
#include "variz/common/aomcodec.hpp"
#include "variz/common/software_codecs.hpp"
#include "variz/common/vpxcodec.hpp"

namespace variz {
namespace {

// The probe's encoder is made for this one size, so the test frames given to it must follow the
// layout its yuvfmt() reports.
constexpr uint32_t kProbeWidth = 1920;
constexpr uint32_t kProbeHeight = 1080;

// A null e means that the thrown object does not derive from std::exception and has no text to
// quote; the message then reads, for example, "encoding failed: unknown error".
kmr_common::Error failure(const char* what, const std::exception* e) {
  return kmr_common::make_error(std::string(what) + " failed: " + (e ? e->what() : "unknown error"));
}

// Runs f and turns an exception into an error result, so the return type of f must be
// constructible from kmr_common::Error. An error that f returns by itself passes through
// unchanged; `what` is used for exceptions only.
template <class F>
auto guarded(const char* what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return failure(what, &e);
  } catch (...) {
    return failure(what, nullptr);
  }
}

// Adapts a concrete decoder to YuvDecoderApi by template, so Dec needs no common base, just
// decode() and flush() with matching results. The plane pointers of a picture pass through as dec_
// gave them.
template <class Dec>
class YuvDecoder final : public YuvDecoderApi {
 public:
  explicit YuvDecoder(std::unique_ptr<Dec> d) : dec_(std::move(d)) {}
  kmr_common::Result<std::optional<YuvPicture>> decode(std::span<const uint8_t> packet) override {
    return guarded("decoding", [&] { return dec_->decode(packet); });
  }
  kmr_common::Result<std::optional<YuvPicture>> flush() override {
    return guarded("flushing the decoder", [&] { return dec_->flush(); });
  }

 private:
  std::unique_ptr<Dec> dec_;
};

// Encoders are handed out as they are: their EncoderApi calls get the same guard.
class GuardedEncoder final : public EncoderApi {
 public:
  // Takes sole ownership; e must not be null, because the forwarding calls go straight through it.
  explicit GuardedEncoder(std::unique_ptr<EncoderApi> e) : enc_(std::move(e)) {}
  kmr_common::Result<kmr::VideoFrame> encode_to_message(const EncodeInput& input, int64_t ms) override {
    return guarded("encoding", [&] { return enc_->encode_to_message(input, ms); });
  }
  // The plain getters return no Result that could carry an error, so they forward without
  // guarded().
  EncodeYuvFormat yuvfmt() const override { return enc_->yuvfmt(); }
  kmr_common::Status set_quality(float ratio) override {
    return guarded("setting the quality", [&] { return enc_->set_quality(ratio); });
  }
  uint32_t bitrate() const override { return enc_->bitrate(); }
  bool support_changing_quality() const override { return enc_->support_changing_quality(); }
  bool latency_free() const override { return enc_->latency_free(); }
  bool is_hardware() const override { return false; }
  void disable() override { enc_->disable(); }

 private:
  std::unique_ptr<EncoderApi> enc_;
};

// Presents an AomEncoder as an Av1Probe, reducing each encode call to success or failure.
class AomProbe final : public Av1Probe {
 public:
  explicit AomProbe(std::unique_ptr<AomEncoder> enc) : enc_(std::move(enc)), fmt_(enc_->yuvfmt()) {}
  const EncodeYuvFormat& yuvfmt() const override { return fmt_; }
  kmr_common::Status encode(std::span<const uint8_t> yuv, int64_t ms) override {
    return guarded("encoding", [&]() -> kmr_common::Status {
      // The packets are dropped here; an encoder error leaves the lambda at this point and reaches
      // the caller as the Status.
      KMR_TRY(enc_->encode(yuv, ms));
      return {};
    });
  }

 private:
  // Must stay declared before fmt_: members are initialised in declaration order, and the
  // constructor reads the layout through enc_ after moving the encoder into it.
  std::unique_ptr<AomEncoder> enc_;
  EncodeYuvFormat fmt_;
};

// Has no data members and const methods, so one instance can serve several threads; each
// successful call builds a new object that the caller owns.
class Codecs final : public SoftwareCodecs {
 public:
  kmr_common::Result<std::unique_ptr<EncoderApi>> new_encoder(const EncoderCfg& cfg, bool i444) const override {
    return guarded("creating the encoder", [&]() -> kmr_common::Result<std::unique_ptr<EncoderApi>> {
      // Typed as the base class so that both branches fill the same pointer and the wrapping below
      // is written once.
      std::unique_ptr<EncoderApi> e;
      if (std::holds_alternative<VpxEncoderConfig>(cfg)) {
        KMR_TRY_ASSIGN(e, VpxEncoder::create(cfg, i444));
      } else if (std::holds_alternative<AomEncoderConfig>(cfg)) {
        KMR_TRY_ASSIGN(e, AomEncoder::create(cfg, i444));
      } else {
        return kmr_common::make_error("not a software encoder configuration");
      }
      // The guard around this lambda ends when creation does; the wrapper is what catches
      // exceptions in later calls on the encoder.
      return std::unique_ptr<EncoderApi>(std::make_unique<GuardedEncoder>(std::move(e)));
    });
  }

  kmr_common::Result<std::unique_ptr<YuvDecoderApi>> new_decoder(CodecFormat format) const override {
    return guarded("creating the decoder", [&]() -> kmr_common::Result<std::unique_ptr<YuvDecoderApi>> {
      if (format == CodecFormat::VP8 || format == CodecFormat::VP9) {
        KMR_TRY_ASSIGN(auto d, VpxDecoder::create(format == CodecFormat::VP8 ? VpxVideoCodecId::VP8
                                                                             : VpxVideoCodecId::VP9));
        return std::unique_ptr<YuvDecoderApi>(std::make_unique<YuvDecoder<VpxDecoder>>(std::move(d)));
      }
      if (format == CodecFormat::AV1) {
        KMR_TRY_ASSIGN(auto d, AomDecoder::create());
        return std::unique_ptr<YuvDecoderApi>(std::make_unique<YuvDecoder<AomDecoder>>(std::move(d)));
      }
      return kmr_common::make_error("not a software codec format");
    });
  }

  kmr_common::Result<std::unique_ptr<Av1Probe>> new_av1_probe() const override {
    return guarded("creating the AV1 probe", [&]() -> kmr_common::Result<std::unique_ptr<Av1Probe>> {
      KMR_TRY_ASSIGN(auto enc,
                     AomEncoder::create(AomEncoderConfig{kProbeWidth, kProbeHeight, 1.0f, std::nullopt}, false));
      return std::unique_ptr<Av1Probe>(std::make_unique<AomProbe>(std::move(enc)));
    });
  }
};

}  // namespace
}  // namespace variz

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain name. The host
// has to be adopted before the factory is handed out; a refusal gives null.
extern "C" __attribute__((visibility("default"))) const void* veltrano_software_codecs(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::adopt_host(host)) return nullptr;
  // Built once, on the first call that gets this far, even when threads race for it. The caller
  // borrows the pointer and must not delete it.
  static const variz::Codecs codecs;
  return &codecs;
}
