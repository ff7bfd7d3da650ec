// The codec facades' view of the hardware layer: HwRamEncoder (an EncoderApi
// over a native encoder of the FFmpeg module, frames through system memory), HwRamDecoder (the
// native Decoder with FFmpeg's software h264/hevc as fallback, pictures
// converted to RGB) and DadodurCodecLayer, the HwCodecLayer installed in the
// process codec context.
//
// Codec choice reads the configuration of hw_config.hpp; a codec that cannot
// be created is reported back there (its list is cleared). An encoder or a
// decoder is used by one thread at a time; the layer itself by any thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "dadodur/codec_info.hpp"
#include "dadodur/hw_config.hpp"
#include "dadodur/native_codecs.hpp"
#include "variz/common/codec_options.hpp"
#include "variz/common/hw_codec.hpp"

namespace dadodur {

std::optional<DataFormat> data_format_of(variz::CodecFormat f);

// base_bitrate x quality, boosted 2x (H.264) or 1.5x up to 2000 kbit/s and
// less above, in 32-bit float arithmetic, truncated.
uint32_t hw_bitrate(std::string_view name, uint32_t width, uint32_t height, float quality);

class HwRamEncoder final : public variz::EncoderApi {
 public:
  static std::optional<CodecInfo> try_get(variz::CodecFormat format, HwConfigState& state);
  static kmr_common::Result<std::unique_ptr<HwRamEncoder>> create(const variz::EncoderCfg& cfg, bool i444,
                                                                  HwConfigState& state);

  kmr_common::Result<kmr::VideoFrame> encode_to_message(const variz::EncodeInput& input, int64_t ms) override;
  variz::EncodeYuvFormat yuvfmt() const override;
  kmr_common::Status set_quality(float ratio) override;
  uint32_t bitrate() const override { return bitrate_; }
  bool support_changing_quality() const override;
  bool latency_free() const override;
  bool is_hardware() const override { return true; }
  void disable() override;

  kmr_common::Result<std::vector<EncodeFrame>*> encode(std::span<const uint8_t> yuv, int64_t ms);
  const EncodeContext& context() const { return encoder_->ctx(); }

 private:
  HwRamEncoder(std::unique_ptr<NativeEncoderApi> e, variz::HwRamEncoderConfig cfg, DataFormat f, uint32_t kbs,
               HwConfigState& state)
      : encoder_(std::move(e)), config_(std::move(cfg)), format_(f), bitrate_(kbs), state_(state) {}
  std::unique_ptr<NativeEncoderApi> encoder_;
  variz::HwRamEncoderConfig config_;
  DataFormat format_;
  uint32_t bitrate_;
  HwConfigState& state_;
};

class HwRamDecoder final : public variz::HwRamDecoderApi {
 public:
  static std::optional<CodecInfo> try_get(variz::CodecFormat format, const variz::CodecOptions& options,
                                          HwConfigState& state);
  static kmr_common::Result<std::unique_ptr<HwRamDecoder>> create(variz::CodecFormat format,
                                                                  const variz::CodecOptions& options,
                                                                  HwConfigState& state);
  kmr_common::Result<bool> decode(const kmr::EncodedVideoFrames& frames, variz::ImageRgb& rgb) override;
  kmr_common::Result<bool> convert_again(variz::ImageRgb& rgb) override;
  // `planes`, when given, holds a shown part's scaled planes from frame to
  // frame, so a scaled picture allocates nothing new.
  static kmr_common::Status frame_to_image(const DecodeFrame& frame, variz::ImageRgb& rgb,
                                           std::vector<uint8_t>* planes = nullptr);
  const CodecInfo& info() const { return info_; }

 private:
  HwRamDecoder(std::unique_ptr<NativeDecoderApi> d, CodecInfo info) : decoder_(std::move(d)), info_(std::move(info)) {}
  std::unique_ptr<NativeDecoderApi> decoder_;
  CodecInfo info_;
  std::vector<uint8_t> scaled_;
  // The last converted picture, in the decoder's list until its next call.
  const DecodeFrame* last_ = nullptr;
};

class DadodurCodecLayer final : public variz::HwCodecLayer {
 public:
  DadodurCodecLayer(std::shared_ptr<const variz::CodecOptions> options, HwConfigState& state)
      : options_(std::move(options)), state_(state) {}
  std::optional<variz::HwEncoderDesc> try_get_encoder(variz::CodecFormat format) const override;
  bool try_get_decoder(variz::CodecFormat format) const override;
  kmr_common::Result<std::unique_ptr<variz::EncoderApi>> new_encoder(const variz::HwRamEncoderConfig& cfg) override;
  kmr_common::Result<std::unique_ptr<variz::HwRamDecoderApi>> new_decoder(variz::CodecFormat format) override;
  void clear_encoders() override { state_.clear_list(false, true); }

 private:
  std::shared_ptr<const variz::CodecOptions> options_;
  HwConfigState& state_;
};

// Installs the process codec context of this process: options from the
// configuration store and this layer over the process-wide configuration.
// Called once at start-up, before any connection or video service exists.
void install_dadodur_codec_layer();

}  // namespace dadodur
