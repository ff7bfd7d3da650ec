/*
 * Wraps libvpx as a VP8/VP9 encoder and decoder. create() configures a context and hands it to an
 * object whose deleter destroys it. The encoder reads frames in the plane layout computed at
 * creation, and encode() submits a frame, flushes and returns the packets of both steps together.
 * Its stored configuration serves quality changes and bitrate queries. The decoder checks a
 * declared picture size before decoding and returns the last picture of each call.
 */
#include "variz/common/vpxcodec.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstdlib>
#include <cstring>

#include "kmr_common/log/log.hpp"
#include "variz/common/codec_image.hpp"

namespace variz {
namespace {

const kmr_common::log::Logger logger{"variz::common::vpxcodec"};
constexpr std::string_view kModule = "variz::common::vpxcodec";
constexpr uint32_t kThreadLimit = 64;
// Both the layout reported to callers and the image wrapped in encode() use this alignment; if the
// two differed, libvpx would read the planes at wrong offsets.
constexpr unsigned kStrideAlign = 64;

// The default argument is evaluated where vpx_call() is called, so the error text gets the
// location of the failing call and not of this helper.
kmr_common::Status vpx_call(vpx_codec_err_t r, std::source_location loc = std::source_location::current()) {
  if (r != VPX_CODEC_OK) return failed_call(errcode_text(r, kModule, loc));
  return {};
}

void apply_quality(vpx_codec_enc_cfg_t& c, float quality, uint32_t width, uint32_t height) {
  codec_image::apply_quality(c, vpx_quantizers(quality), quality, width, height);
}

EncodeYuvFormat layout_of(const vpx_image_t& img, bool i444) {
  return codec_image::layout_of(img, i444, 4, VPX_PLANE_Y, VPX_PLANE_U, VPX_PLANE_V);
}

}  // namespace

// libvpx frees its own state inside the context, then delete frees the struct that create()
// allocated. A failed destroy ends the process.
void VpxCodecDeleter::operator()(vpx_codec_ctx* ctx) const {
  if (vpx_codec_destroy(ctx) != VPX_CODEC_OK) {
    KMR_LOG_ERROR(logger, "failed to destroy vpx codec");
    std::abort();
  }
  delete ctx;
}

VpxEncoder::~VpxEncoder() = default;

kmr_common::Result<std::unique_ptr<VpxEncoder>> VpxEncoder::create(const EncoderCfg& cfg, bool i444,
                                                                   std::optional<uint32_t> threads) {
  const auto* config = std::get_if<VpxEncoderConfig>(&cfg);
  if (!config) return kmr_common::make_error("encoder type mismatch");
  const bool vp9 = config->codec == VpxVideoCodecId::VP9;
  i444 = i444 && vp9;  // 4:4:4 exists only in VP9 profile 1

  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  if (!iface) return bad_ptr("vpx_codec_vp9_cx/vpx_codec_vp8_cx returned null");

  auto c = std::make_unique<vpx_codec_enc_cfg_t>();
  // The configuration is zeroed, then filled with libvpx's defaults, and only then adjusted;
  // loading the defaults later would overwrite the settings below.
  std::memset(c.get(), 0, sizeof(*c));
  KMR_TRY(vpx_call(vpx_codec_enc_config_default(iface, c.get(), 0)));
  c->g_w = config->width;
  c->g_h = config->height;
  c->g_timebase = {1, 1000};  // time stamps in milliseconds
  c->rc_undershoot_pct = 95;
  // Below this buffer level, in percent, rate control may drop a frame. encode() then has no
  // packet to return and reports that as an error.
  c->rc_dropframe_thresh = 25;
  c->g_threads = threads ? *threads : codec_thread_num(kThreadLimit);
  c->g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  c->rc_end_usage = VPX_CBR;
  c->g_lag_in_frames = 0;  // no look-ahead: every frame comes out of its own call
  // With an interval of 240, for example, libvpx places a key frame after at most 240 frames.
  // Without one, automatic key frames are switched off.
  if (config->keyframe_interval) {
    c->kf_min_dist = 0;
    c->kf_max_dist = static_cast<unsigned>(*config->keyframe_interval);
  } else {
    c->kf_mode = VPX_KF_DISABLED;
  }
  apply_quality(*c, config->quality, config->width, config->height);
  c->g_profile = i444 ? 1 : 0;

  std::unique_ptr<VpxEncoder> enc(new VpxEncoder());
  // Held by a plain unique_ptr until the init succeeds, so a failed init just frees the struct.
  // VpxCodecDeleter would try to destroy a context that was not set up, and abort.
  auto ctx = std::make_unique<vpx_codec_ctx_t>();
  std::memset(ctx.get(), 0, sizeof(*ctx));
  KMR_TRY(vpx_call(vpx_codec_enc_init_ver(ctx.get(), iface, c.get(), 0, VPX_ENCODER_ABI_VERSION)));
  // From here on enc owns the context, so an early return below destroys it properly.
  enc->ctx_.reset(ctx.release());

  if (vp9) {
    // The speed scales differ: VP9 goes up to 9 and VP8 up to 16, so the 12 used for VP8 would be
    // out of range here.
    KMR_TRY(vpx_call(vpx_codec_control(enc->ctx_.get(), VP8E_SET_CPUUSED, 7)));
    KMR_TRY(vpx_call(vpx_codec_control(enc->ctx_.get(), VP9E_SET_ROW_MT, 1)));
    // 4 asks for up to 16 columns, but libvpx limits them by a minimum tile width of 256 pixels: a
    // 1920 wide picture gets 4.
    KMR_TRY(vpx_call(vpx_codec_control(enc->ctx_.get(), VP9E_SET_TILE_COLUMNS, 4)));  // log2 of the columns
  } else {
    KMR_TRY(vpx_call(vpx_codec_control(enc->ctx_.get(), VP8E_SET_CPUUSED, 12)));
  }

  vpx_image_t img;
  // A placeholder pointer: only the plane offsets and strides are wanted.
  static unsigned char placeholder;
  if (!vpx_img_wrap(&img, i444 ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420, config->width, config->height, kStrideAlign,
                    &placeholder)) {
    return bad_ptr("vpx_img_wrap returned null");
  }
  enc->yuvfmt_ = layout_of(img, i444);
  enc->cfg_ = std::move(c);
  enc->width_ = config->width;
  enc->height_ = config->height;
  enc->vp9_ = vp9;
  enc->i444_ = i444;
  return enc;
}

// Appends to out, which lets encode() gather the packets of the frame and of the flush in one
// vector. Packets that carry no frame data, such as statistics, are skipped.
kmr_common::Status VpxEncoder::collect(std::vector<EncodedPacket>& out) {
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(ctx_.get(), &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    out.push_back({kmr_common::Bytes(static_cast<const uint8_t*>(pkt->data.frame.buf), pkt->data.frame.sz),
                   (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0, pkt->data.frame.pts});
  }
  return {};
}

kmr_common::Result<std::vector<EncodedPacket>> VpxEncoder::encode(std::span<const uint8_t> yuv, int64_t ms) {
  // libvpx reads every plane in the 64-aligned layout, which is larger than
  // w x h x 1.5 whenever the width is not a multiple of the alignment.
  if (yuv.size() < yuv_layout_size(yuvfmt_)) return with_context("Failed to encode", failed_call("len not enough"));
  vpx_image_t img;
  // Wrapping copies nothing, so yuv must stay valid through the encode call. The cast is needed
  // because vpx_img_wrap() takes a non-const pointer, though encoding only reads the image.
  if (!vpx_img_wrap(&img, i444_ ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420, width_, height_, kStrideAlign,
                    const_cast<uint8_t*>(yuv.data()))) {
    return with_context("Failed to encode", bad_ptr("vpx_img_wrap returned null"));
  }
  // ms is the time stamp in the 1/1000 timebase and must increase from frame to frame; the 1 after
  // it is the duration.
  auto st = vpx_call(vpx_codec_encode(ctx_.get(), &img, ms, 1, 0, VPX_DL_REALTIME));
  if (!st) return with_context("Failed to encode", st.error_value());
  std::vector<EncodedPacket> out;
  KMR_TRY(collect(out));
  // A null image asks for whatever libvpx still holds back, so no packet of this frame is left for
  // the next call.
  st = vpx_call(vpx_codec_encode(ctx_.get(), nullptr, -1, 1, 0, VPX_DL_REALTIME));
  if (!st) return with_context("Failed to flush", st.error_value());
  KMR_TRY(collect(out));
  // A successful result therefore holds at least one packet.
  if (out.empty()) return vpx_no_output();
  return out;
}

// Works on cfg_, the configuration the encoder was created with, and installs the changed one in
// the running context through the callback. The context is kept, so the stream goes on without a
// new encoder.
kmr_common::Status VpxEncoder::set_quality(float quality) {
  return codec_image::change_quality(*cfg_, vpx_quantizers(quality), quality, width_, height_, [this](const vpx_codec_enc_cfg_t& c) {
    return vpx_call(vpx_codec_enc_config_set(ctx_.get(), &c));
  });
}

// The target in kilobits per second from the stored configuration, not a measured rate.
uint32_t VpxEncoder::bitrate() const { return cfg_->rc_target_bitrate; }

kmr_common::Result<std::unique_ptr<VpxDecoder>> VpxDecoder::create(VpxVideoCodecId codec,
                                                                   std::optional<uint32_t> threads) {
  vpx_codec_iface_t* iface = codec == VpxVideoCodecId::VP9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
  if (!iface) return bad_ptr("vpx_codec_vp9_dx/vpx_codec_vp8_dx returned null");
  // The two zeros are width and height, unknown at this point; libvpx takes them from the stream.
  vpx_codec_dec_cfg_t cfg{threads ? *threads : codec_thread_num(kThreadLimit), 0, 0};
  auto ctx = std::make_unique<vpx_codec_ctx_t>();
  std::memset(ctx.get(), 0, sizeof(*ctx));
  KMR_TRY(vpx_call(vpx_codec_dec_init_ver(ctx.get(), iface, &cfg, 0, VPX_DECODER_ABI_VERSION)));
  std::unique_ptr<VpxDecoder> dec(new VpxDecoder());
  dec->ctx_.reset(ctx.release());
  dec->codec_ = codec;
  return dec;
}

// Drains all the pictures of the last decode call and keeps the newest; last stays null when there
// was none. The planes still belong to libvpx.
kmr_common::Result<std::optional<YuvPicture>> VpxDecoder::last_picture() {
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* last = nullptr;
  while (const vpx_image_t* img = vpx_codec_get_frame(ctx_.get(), &iter)) last = img;
  return codec_image::picture_of(last, VPX_IMG_FMT_I420, VPX_IMG_FMT_I444);
}

kmr_common::Result<std::optional<YuvPicture>> VpxDecoder::decode(std::span<const uint8_t> packet) {
  // libvpx takes the length as a 32-bit unsigned, so a longer packet would be cut by the casts
  // below.
  if (packet.size() > UINT32_MAX) return kmr_common::make_error("packet too large");
  // A key frame declares the picture size; refuse sizes no display of ours has
  // before libvpx allocates frame buffers for them.
  vpx_codec_stream_info_t si{};
  // libvpx checks this field first; left at 0, the peek would fail and the size check would be
  // skipped.
  si.sz = sizeof(si);
  vpx_codec_iface_t* iface = codec_ == VpxVideoCodecId::VP9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
  // A failed peek is no error here: vpx_codec_decode() judges the packet. Frames that declare no
  // size leave w and h at 0 and go on to the decoder.
  if (!packet.empty() &&
      vpx_codec_peek_stream_info(iface, packet.data(), static_cast<unsigned>(packet.size()), &si) == VPX_CODEC_OK &&
      si.w > 0 && si.h > 0) {
    KMR_TRY(check_picture_size(si.w, si.h));
  }
  KMR_TRY(vpx_call(
      vpx_codec_decode(ctx_.get(), packet.data(), static_cast<unsigned>(packet.size()), nullptr, 0)));
  return last_picture();
}

kmr_common::Result<std::optional<YuvPicture>> VpxDecoder::flush() {
  // Null data with length 0 is libvpx's signal to flush.
  KMR_TRY(vpx_call(vpx_codec_decode(ctx_.get(), nullptr, 0, nullptr, 0)));
  return last_picture();
}

}  // namespace variz
