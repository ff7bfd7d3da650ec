#include "dadodur/hw_ram.hpp"

#include <fmt/format.h>
#include <libyuv.h>

#include <cmath>
#include <limits>

#include "kmr_common/log/log.hpp"
#include "dadodur/config_codec_options.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/codec_context.hpp"

namespace dadodur {
namespace {

const kmr_common::log::Logger logger{"variz::common::dadodur"};

variz::CodecFormat codec_format_of(DataFormat f) {
  switch (f) {
    case DataFormat::H264: return variz::CodecFormat::H264;
    case DataFormat::H265: return variz::CodecFormat::H265;
    case DataFormat::VP8: return variz::CodecFormat::VP8;
    case DataFormat::VP9: return variz::CodecFormat::VP9;
    case DataFormat::AV1: return variz::CodecFormat::AV1;
  }
  return variz::CodecFormat::Unknown;
}

uint32_t truncate_kbs(float v) {
  if (!(v > 0.0f)) return 0;  // negative and NaN
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

std::string pixfmt_label(int32_t f) {
  if (f == kAvPixFmtNv12) return "AV_PIX_FMT_NV12";
  if (f == kAvPixFmtYuv420p) return "AV_PIX_FMT_YUV420P";
  return std::to_string(f);
}

}  // namespace

std::optional<DataFormat> data_format_of(variz::CodecFormat f) {
  switch (f) {
    case variz::CodecFormat::H264: return DataFormat::H264;
    case variz::CodecFormat::H265: return DataFormat::H265;
    case variz::CodecFormat::VP8: return DataFormat::VP8;
    case variz::CodecFormat::VP9: return DataFormat::VP9;
    case variz::CodecFormat::AV1: return DataFormat::AV1;
    default: return std::nullopt;
  }
}

uint32_t hw_bitrate(std::string_view name, uint32_t width, uint32_t height, float quality) {
  const float b = static_cast<float>(variz::base_bitrate(width, height)) * quality;
  float factor;
  if (is_h264_name(name)) {
    factor = b <= 2000.0f ? 2.0f : 1.0f / ((b - 2000.0f) * 0.001f + 1.0f) + 1.0f;
  } else {
    factor = b <= 2000.0f ? 1.5f : 0.5f / ((b - 2000.0f) * 0.001f + 1.0f) + 1.0f;
  }
  return truncate_kbs(b * factor);
}

// ------------------------------------------------------------------ encoder

std::optional<CodecInfo> HwRamEncoder::try_get(variz::CodecFormat format, HwConfigState& state) {
  if (format != variz::CodecFormat::H264 && format != variz::CodecFormat::H265) return std::nullopt;
  return CodecInfo::prioritized(state.get().ram_encode).of(*data_format_of(format));
}

kmr_common::Result<std::unique_ptr<HwRamEncoder>> HwRamEncoder::create(const variz::EncoderCfg& cfg, bool,
                                                                       HwConfigState& state) {
  const auto* c = std::get_if<variz::HwRamEncoderConfig>(&cfg);
  if (!c) return kmr_common::make_error("encoder type mismatch");
  const uint32_t kbs = hw_bitrate(c->name, c->width, c->height, c->quality);
  EncodeContext ctx;
  ctx.name = c->name;
  ctx.mc_name = c->mc_name;
  if (c->width > static_cast<uint32_t>(INT32_MAX) || c->height > static_cast<uint32_t>(INT32_MAX))
    return kmr_common::make_error("Failed to create encoder");
  ctx.width = static_cast<int32_t>(c->width);
  ctx.height = static_cast<int32_t>(c->height);
  KMR_TRY_ASSIGN(const NativeCodecs* codecs, native_codecs());
  ctx.pixfmt = codecs->encoder_pixfmt(c->name, kAvPixFmtNv12);
  ctx.align = 0;
  ctx.fps = 30;
  ctx.gop = c->keyframe_interval && *c->keyframe_interval <= static_cast<uint64_t>(INT32_MAX)
                ? static_cast<int32_t>(*c->keyframe_interval)
                : 2147483647;
  ctx.rc = 1;
  ctx.quality = 0;
  ctx.kbs = static_cast<int32_t>(std::min<uint32_t>(kbs, INT32_MAX));
  ctx.q = -1;
  ctx.thread_count = static_cast<int32_t>(variz::codec_thread_num(16));
  auto format = format_from_encoder_name(c->name);
  if (!format) return kmr_common::make_error("failed to get format from name:" + c->name);
  auto enc = codecs->new_encoder(std::move(ctx));
  if (!enc) return kmr_common::make_error("Failed to create encoder");
  return std::unique_ptr<HwRamEncoder>(new HwRamEncoder(std::move(enc), *c, *format, kbs, state));
}

kmr_common::Result<std::vector<EncodeFrame>*> HwRamEncoder::encode(std::span<const uint8_t> yuv, int64_t ms) {
  return encoder_->encode(yuv, ms);
}

kmr_common::Result<kmr::VideoFrame> HwRamEncoder::encode_to_message(const variz::EncodeInput& input, int64_t ms) {
  KMR_TRY_ASSIGN(auto yuv, variz::yuv_bytes(input));
  auto frames = encode(yuv, ms);
  if (!frames.ok()) return variz::with_context("Failed to encode", frames.error_value());
  std::vector<variz::EncodedPacket> packets;
  packets.reserve((*frames)->size());
  for (auto& f : **frames) {
    packets.push_back(variz::EncodedPacket{kmr_common::Bytes(std::move(f.data)), f.key == 1, f.pts});
  }
  if (packets.empty()) return kmr_common::make_error(std::string(variz::kNoValidFrame));
  if (format_ != DataFormat::H264 && format_ != DataFormat::H265)
    return kmr_common::make_error(fmt::format("unsupported format: {}", data_format_name(format_)));
  return variz::video_frame_of(codec_format_of(format_), packets);
}

variz::EncodeYuvFormat HwRamEncoder::yuvfmt() const {
  variz::EncodeYuvFormat f;
  const auto& ctx = encoder_->ctx();
  const auto& l = encoder_->layout();
  f.pixfmt = ctx.pixfmt == kAvPixFmtNv12 ? variz::Pixfmt::NV12 : variz::Pixfmt::I420;
  f.w = static_cast<uint32_t>(ctx.width);
  f.h = static_cast<uint32_t>(ctx.height);
  for (int32_t s : l.linesize) f.stride.push_back(static_cast<uint32_t>(s));
  f.u = static_cast<uint32_t>(l.offset[0]);
  f.v = f.pixfmt == variz::Pixfmt::I420 ? static_cast<uint32_t>(l.offset[1]) : 0;
  return f;
}

kmr_common::Status HwRamEncoder::set_quality(float ratio) {
  const uint32_t kbs = hw_bitrate(config_.name, config_.width, config_.height, ratio);
  if (kbs != 0) {
    (void)encoder_->set_bitrate(static_cast<int32_t>(std::min<uint32_t>(kbs, INT32_MAX)));
    bitrate_ = kbs;
  }
  config_.quality = ratio;
  return {};
}

// FFmpeg's libx265 wrapper never reconfigures a running encoder, so a new
// rate needs a new encoder; the VAAPI encoders likewise.
bool HwRamEncoder::support_changing_quality() const {
  return config_.name.find("vaapi") == std::string::npos && config_.name.find("libx265") == std::string::npos;
}

bool HwRamEncoder::latency_free() const {
  return config_.name.find("mediacodec") == std::string::npos && config_.name.find("videotoolbox") == std::string::npos;
}

void HwRamEncoder::disable() { state_.clear_config(false, true); }

// ------------------------------------------------------------------ decoder

std::optional<CodecInfo> HwRamDecoder::try_get(variz::CodecFormat format, const variz::CodecOptions& options,
                                               HwConfigState& state) {
  auto df = data_format_of(format);
  if (!df) return std::nullopt;
  std::optional<CodecInfo> info = CodecInfo::soft().of(*df);
  if (variz::dadodur_enabled(options)) {
    auto ranked = CodecInfo::prioritized(state.get().ram_decode);
    if (ranked.of(*df)) info = ranked.of(*df);
  }
  return info;
}

kmr_common::Result<std::unique_ptr<HwRamDecoder>> HwRamDecoder::create(variz::CodecFormat format,
                                                                       const variz::CodecOptions& options,
                                                                       HwConfigState& state) {
  auto info = try_get(format, options, state);
  KMR_LOG_INFO(logger, "try create {} ram decoder", info ? "Some(" + codec_info_text(*info) + ")" : "None");
  if (!info) return kmr_common::make_error(fmt::format("unsupported format: {}", variz::codec_format_name(format)));
  KMR_TRY_ASSIGN(const NativeCodecs* codecs, native_codecs());
  auto d = codecs->new_decoder(
      DecodeContext{info->name, info->hwdevice, static_cast<int32_t>(variz::codec_thread_num(16))});
  if (!d) {
    state.clear_config(false, false);
    return kmr_common::make_error("Failed to create decoder");
  }
  return std::unique_ptr<HwRamDecoder>(new HwRamDecoder(std::move(d), std::move(*info)));
}

kmr_common::Result<bool> HwRamDecoder::decode(const kmr::EncodedVideoFrames& frames, variz::ImageRgb& rgb) {
  bool converted = false;
  for (const auto& f : frames.frames) {
    int32_t code = 0;
    // Each call lets go of the pictures of the one before.
    last_ = nullptr;
    auto out = decoder_->decode(f.data.span(), &code);
    if (!out) return kmr_common::make_error(fmt::format("decode failed, code: {}", code));
    // The pictures live in the decoder's list until its next call.
    for (const auto& pic : **out) {
      if (frame_to_image(pic, rgb, &scaled_).ok()) {
        converted = true;
        last_ = &pic;
      }
    }
  }
  return converted;
}

kmr_common::Result<bool> HwRamDecoder::convert_again(variz::ImageRgb& rgb) {
  if (last_ == nullptr) return false;
  KMR_TRY(frame_to_image(*last_, rgb, &scaled_));
  return true;
}

kmr_common::Status HwRamDecoder::frame_to_image(const DecodeFrame& frame, variz::ImageRgb& rgb,
                                                std::vector<uint8_t>* planes) {
  if (frame.width <= 0 || frame.height <= 0) return kmr_common::make_error("empty picture");
  KMR_TRY(variz::check_picture_size(static_cast<uint64_t>(frame.width), static_cast<uint64_t>(frame.height)));
  const bool nv12 = frame.pixfmt == kAvPixFmtNv12 && frame.data.size() == 2;
  const bool i420 = frame.pixfmt == kAvPixFmtYuv420p && frame.data.size() == 3;
  const bool abgr = rgb.fmt == variz::ImageFormat::ABGR;
  if ((!nv12 && !i420) || (!abgr && rgb.fmt != variz::ImageFormat::ARGB)) {
    return kmr_common::make_error(fmt::format("unsupported format: {} -> {}", pixfmt_label(frame.pixfmt),
                                              variz::image_format_name(rgb.fmt)));
  }
  const auto& p = frame.data;
  const auto& l = frame.linesize;
  if (i420) {
    // The software path's conversion, so a shown part is scaled there too.
    variz::YuvPicture pic{variz::Pixfmt::I420, static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height),
                          {p[0].data(), p[1].data(), p[2].data()}, {l[0], l[1], l[2]}};
    KMR_TRY(variz::picture_to_rgb(pic, rgb, planes));
    return {};
  }
  rgb.part.reset();
  rgb.source_w = rgb.w = static_cast<uint32_t>(frame.width);
  rgb.source_h = rgb.h = static_cast<uint32_t>(frame.height);
  const uint32_t stride = rgb.stride();
  rgb.raw.resize(static_cast<size_t>(stride) * rgb.h);
  const int w = frame.width, h = frame.height, s = static_cast<int>(stride);
  const int r = abgr ? libyuv::NV12ToABGR(p[0].data(), l[0], p[1].data(), l[1], rgb.raw.data(), s, w, h)
                     : libyuv::NV12ToARGB(p[0].data(), l[0], p[1].data(), l[1], rgb.raw.data(), s, w, h);
  if (r != 0) return kmr_common::make_error(variz::errcode_text(r, "dadodur::hw_ram"));
  return {};
}

// ------------------------------------------------------------------ layer

std::optional<variz::HwEncoderDesc> DadodurCodecLayer::try_get_encoder(variz::CodecFormat format) const {
  auto info = HwRamEncoder::try_get(format, state_);
  if (!info) return std::nullopt;
  return variz::HwEncoderDesc{info->name, info->mc_name, format};
}

bool DadodurCodecLayer::try_get_decoder(variz::CodecFormat format) const {
  return HwRamDecoder::try_get(format, *options_, state_).has_value();
}

kmr_common::Result<std::unique_ptr<variz::EncoderApi>> DadodurCodecLayer::new_encoder(
    const variz::HwRamEncoderConfig& cfg) {
  KMR_TRY_ASSIGN(auto e, HwRamEncoder::create(variz::EncoderCfg(cfg), false, state_));
  return std::unique_ptr<variz::EncoderApi>(std::move(e));
}

kmr_common::Result<std::unique_ptr<variz::HwRamDecoderApi>> DadodurCodecLayer::new_decoder(variz::CodecFormat format) {
  KMR_TRY_ASSIGN(auto d, HwRamDecoder::create(format, *options_, state_));
  return std::unique_ptr<variz::HwRamDecoderApi>(std::move(d));
}

void install_dadodur_codec_layer() {
  auto options = std::make_shared<ConfigCodecOptions>();
  auto layer = std::make_shared<DadodurCodecLayer>(options, process_config_state());
  variz::install_process_codec_context(std::make_shared<variz::CodecContext>(options, layer));
}

}  // namespace dadodur
