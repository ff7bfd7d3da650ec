/*
 * Wraps libaom's AV1 encoder and decoder in objects that own their contexts. `AomEncoder::create`
 * fills one configuration, opens the context, applies the control list and records the plane
 * layout that `encode` then demands of its input; `set_quality` later edits the same kept
 * configuration. The decoder peeks at each packet's sequence header, reopens its context when a
 * key frame shrinks the stream, and decodes into an AomFramePool reached through two C callbacks.
 * libaom's status codes pass through `aom_call`, which turns them into the project's errors.
 */
#include "variz/common/aomcodec.hpp"

#include <aom/aom_decoder.h>
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kmr_common/log/log.hpp"
#include "variz/common/codec_image.hpp"

namespace variz {
namespace {

const kmr_common::log::Logger logger{"variz::common::aom"};
const kmr_common::log::Logger webrtc_logger{"variz::common::aom::webrtc"};
constexpr std::string_view kModule = "variz::common::aom";
constexpr std::string_view kWebrtcModule = "variz::common::aom::webrtc";
constexpr uint32_t kThreadLimit = 64;
// Used both for the layout published by `create` and for the wrapping in `encode`; the two must
// agree, or planes would be read at the wrong offsets.
constexpr unsigned kStrideAlign = 64;

// The default `loc` is evaluated at the call site, so an error names the line of the failed libaom
// call rather than this helper.
kmr_common::Status aom_call(aom_codec_err_t r, std::string_view module = kModule,
                            std::source_location loc = std::source_location::current()) {
  if (r != AOM_CODEC_OK) return failed_call(errcode_text(r, module, loc));
  return {};
}

void apply_quality(aom_codec_enc_cfg_t& c, float quality, uint32_t width, uint32_t height) {
  codec_image::apply_quality(c, aom_quantizers(quality), quality, width, height);
}

// The smallest n with 2^n >= t: 1 gives 0, 4 gives 2, 6 gives 3. The 64-bit shift lets the loop
// end for values above 2^31 too.
int ceil_log2(uint32_t t) {
  int n = 0;
  while ((uint64_t{1} << n) < t) ++n;
  return n;
}

}  // namespace

void AomCodecDeleter::operator()(aom_codec_ctx* ctx) const {
  // Frees libaom's inner state; the struct itself came from `new` and is deleted below. libaom
  // also refuses a context that was never initialised, so a context may enter an AomCodecPtr only
  // after its init call succeeded.
  if (aom_codec_destroy(ctx) != AOM_CODEC_OK) {
    KMR_LOG_ERROR(logger, "failed to destroy aom codec");
    std::abort();
  }
  delete ctx;
}

std::vector<std::pair<int, int>> aom_encoder_controls(uint32_t width, uint32_t height, uint32_t threads) {
  const uint64_t p = uint64_t{width} * height;
  // The limits are 320 x 180 and 640 x 360 pixels; a higher number is faster and compresses less.
  // 1280 x 720 is 921600 pixels and gets 10.
  const int speed = p <= 57600 ? 8 : p <= 230400 ? 9 : 10;
  // The tile controls take a base-2 logarithm. 640 x 360 with 4 threads is split into 4 rows
  // (value 2), while 1920 x 1080 with 8 threads asks for 8 columns (value 3).
  const bool tile_rows = width == 640 && (height == 360 || height == 480) && threads == 4;
  // Fixed 64 x 64 blocks apply from 960 x 540 up to, but not including, 1920 x 1080, and only with
  // more than 3 threads. 1280 x 720 with 8 threads qualifies; with 2 threads libaom chooses.
  const int superblock =
      threads > 3 && p >= 518400 && p < 2073600 ? AOM_SUPERBLOCK_SIZE_64X64 : AOM_SUPERBLOCK_SIZE_DYNAMIC;
  return {
      {AOME_SET_CPUUSED, speed},
      {AV1E_SET_ENABLE_CDEF, 1},
      {AV1E_SET_ENABLE_TPL_MODEL, 0},
      {AV1E_SET_DELTAQ_MODE, 0},
      {AV1E_SET_ENABLE_ORDER_HINT, 0},
      {AV1E_SET_AQ_MODE, 3},
      {AOME_SET_MAX_INTRA_BITRATE_PCT, 300},
      {AV1E_SET_COEFF_COST_UPD_FREQ, 3},
      {AV1E_SET_MODE_COST_UPD_FREQ, 3},
      {AV1E_SET_MV_COST_UPD_FREQ, 3},
      {AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN},
      {AV1E_SET_ENABLE_PALETTE, 1},
      {tile_rows ? AV1E_SET_TILE_ROWS : AV1E_SET_TILE_COLUMNS, ceil_log2(threads)},
      {AV1E_SET_ROW_MT, 1},
      {AV1E_SET_ENABLE_OBMC, 0},
      {AV1E_SET_NOISE_SENSITIVITY, 0},
      {AV1E_SET_ENABLE_WARPED_MOTION, 0},
      {AV1E_SET_ENABLE_GLOBAL_MOTION, 0},
      {AV1E_SET_ENABLE_REF_FRAME_MVS, 0},
      {AV1E_SET_SUPERBLOCK_SIZE, superblock},
      {AV1E_SET_ENABLE_CFL_INTRA, 0},
      {AV1E_SET_ENABLE_SMOOTH_INTRA, 0},
      {AV1E_SET_ENABLE_ANGLE_DELTA, 0},
      {AV1E_SET_ENABLE_FILTER_INTRA, 0},
      {AV1E_SET_INTRA_DEFAULT_TX_ONLY, 1},
      {AV1E_SET_DISABLE_TRELLIS_QUANT, 1},
      {AV1E_SET_ENABLE_DIST_WTD_COMP, 0},
      {AV1E_SET_ENABLE_DIFF_WTD_COMP, 0},
      {AV1E_SET_ENABLE_DUAL_FILTER, 0},
      {AV1E_SET_ENABLE_INTERINTRA_COMP, 0},
      {AV1E_SET_ENABLE_INTERINTRA_WEDGE, 0},
      {AV1E_SET_ENABLE_INTRA_EDGE_FILTER, 0},
      {AV1E_SET_ENABLE_INTRABC, 0},
      {AV1E_SET_ENABLE_MASKED_COMP, 0},
      {AV1E_SET_ENABLE_PAETH_INTRA, 0},
      {AV1E_SET_ENABLE_QM, 0},
      {AV1E_SET_ENABLE_RECT_PARTITIONS, 0},
      {AV1E_SET_ENABLE_RESTORATION, 0},
      {AV1E_SET_ENABLE_SMOOTH_INTERINTRA, 0},
      {AV1E_SET_ENABLE_TX64, 0},
      {AV1E_SET_MAX_REFERENCE_FRAMES, 3},
  };
}

AomEncoder::~AomEncoder() = default;

kmr_common::Result<std::unique_ptr<AomEncoder>> AomEncoder::create(const EncoderCfg& cfg, bool i444,
                                                                   std::optional<uint32_t> threads) {
  const auto* config = std::get_if<AomEncoderConfig>(&cfg);
  if (!config) return kmr_common::make_error("encoder type mismatch");
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  if (!iface) return bad_ptr("aom_codec_av1_cx returned null");

  auto c = std::make_unique<aom_codec_enc_cfg_t>();
  std::memset(c.get(), 0, sizeof(*c));
  // Must precede the assignments below, as it overwrites the whole struct with libaom's realtime
  // defaults.
  KMR_TRY(aom_call(aom_codec_enc_config_default(iface, c.get(), AOM_USAGE_REALTIME), kWebrtcModule));
  c->g_w = config->width;
  c->g_h = config->height;
  c->g_threads = threads ? *threads : codec_thread_num(kThreadLimit);
  // One tick is a millisecond, which lets `encode` pass its `ms` straight through as the
  // timestamp.
  c->g_timebase = {1, 1000};
  c->g_input_bit_depth = 8;
  if (config->keyframe_interval) {
    c->kf_min_dist = 0;
    c->kf_max_dist = static_cast<unsigned>(*config->keyframe_interval);
  } else {
    // Turns off automatic key-frame placement; the first frame of a stream is a key frame
    // regardless.
    c->kf_mode = AOM_KF_DISABLED;
  }
  apply_quality(*c, config->quality, config->width, config->height);
  c->rc_buf_optimal_sz = 600;
  c->rc_undershoot_pct = 50;
  c->rc_overshoot_pct = 50;
  c->rc_buf_sz = 1000;
  c->rc_buf_initial_sz = 600;
  c->g_error_resilient = 0;
  c->g_pass = AOM_RC_ONE_PASS;
  c->rc_end_usage = AOM_CBR;
  // With no look-ahead a frame's packet comes out of the same call that took the frame in.
  // `encode` depends on this when it treats an empty result as an error.
  c->g_lag_in_frames = 0;
  c->g_usage = AOM_USAGE_REALTIME;
  // AV1 profile 0 covers 4:2:0 only; 8-bit 4:4:4 needs profile 1.
  c->g_profile = i444 ? 1 : 0;

  std::unique_ptr<AomEncoder> enc(new AomEncoder());
  auto ctx = std::make_unique<aom_codec_ctx_t>();
  std::memset(ctx.get(), 0, sizeof(*ctx));
  KMR_TRY(aom_call(aom_codec_enc_init_ver(ctx.get(), iface, c.get(), 0, AOM_ENCODER_ABI_VERSION)));
  // Until here a plain unique_ptr holds the struct, so a failed init merely frees it and never
  // reaches the aborting deleter.
  enc->ctx_.reset(ctx.release());

  // A rejected control costs some efficiency, never the encoder.
  for (auto [id, value] : aom_encoder_controls(c->g_w, c->g_h, c->g_threads)) {
    auto st = aom_call(aom_codec_control(enc->ctx_.get(), id, value), kWebrtcModule);
    if (!st) KMR_LOG_WARN(webrtc_logger, "Failed to call call_aom_allow_err, {}", st.error());
  }

  aom_image_t img;
  // Wrapping only computes strides and plane pointers, so one byte is enough as a base address and
  // no pixel is touched. A null pointer would make libaom allocate an image instead.
  static unsigned char placeholder;
  if (!aom_img_wrap(&img, i444 ? AOM_IMG_FMT_I444 : AOM_IMG_FMT_I420, config->width, config->height, kStrideAlign,
                    &placeholder)) {
    return bad_ptr("aom_img_wrap returned null");
  }
  enc->yuvfmt_ = codec_image::layout_of(img, i444, 3, AOM_PLANE_Y, AOM_PLANE_U, AOM_PLANE_V);
  // Kept because libaom takes a complete configuration on every change; `set_quality` and
  // `bitrate` work on this one.
  enc->cfg_ = std::move(c);
  enc->width_ = config->width;
  enc->height_ = config->height;
  enc->i444_ = i444;
  return enc;
}

kmr_common::Result<std::vector<EncodedPacket>> AomEncoder::encode(std::span<const uint8_t> yuv, int64_t ms) {
  // libaom reads every plane in the 64-aligned layout, not just w x h x 1.5 bytes.
  if (yuv.size() < yuv_layout_size(yuvfmt_)) return with_context("Failed to encode", failed_call("len not enough"));
  aom_image_t img;
  // The cast is needed only for the signature of `aom_img_wrap`; the encoder reads the input
  // planes.
  if (!aom_img_wrap(&img, i444_ ? AOM_IMG_FMT_I444 : AOM_IMG_FMT_I420, width_, height_, kStrideAlign,
                    const_cast<uint8_t*>(yuv.data()))) {
    return with_context("Failed to encode", bad_ptr("aom_img_wrap returned null"));
  }
  auto st = aom_call(aom_codec_encode(ctx_.get(), &img, ms, 1, 0));
  if (!st) return with_context("Failed to encode", st.error_value());
  std::vector<EncodedPacket> out;
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(ctx_.get(), &iter)) {
    // libaom may also return statistics and other packet kinds, which carry no frame data.
    if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
    out.push_back({kmr_common::Bytes(static_cast<const uint8_t*>(pkt->data.frame.buf), pkt->data.frame.sz),
                   (pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0, pkt->data.frame.pts});
  }
  if (out.empty()) return kmr_common::make_error(std::string(kNoValidFrame));
  return out;
}

kmr_common::Status AomEncoder::set_quality(float quality) {
  return codec_image::change_quality(*cfg_, aom_quantizers(quality), quality, width_, height_, [this](const aom_codec_enc_cfg_t& c) {
    return aom_call(aom_codec_enc_config_set(ctx_.get(), &c));
  });
}

// In kilobits per second, libaom's unit for this field.
uint32_t AomEncoder::bitrate() const { return cfg_->rc_target_bitrate; }

AomFramePool::~AomFramePool() {
  for (const Buffer& b : buffers_) unmap(b);
}

void AomFramePool::unmap(const Buffer& b) { ::munmap(b.data, b.size); }

uint8_t* AomFramePool::take(size_t min_size, size_t& size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 10000 becomes (10000 + 4095) / 4096 * 4096 =
  // 12288. Comparing rounded sizes lets slightly different requests share buffers. A request of 0
  // stays 0, which `mmap` rejects, so the answer is null.
  const size_t want = (min_size + page - 1) / page * page;
  std::lock_guard lock(mutex_);
  current_size_ = want;
  for (Buffer& b : buffers_) {
    if (!b.used && b.size == want) {
      b.used = true;
      size = b.size;
      return b.data;
    }
  }
  // Free buffers of another size are left from an earlier frame size.
  std::erase_if(buffers_, [&](const Buffer& b) {
    if (b.used || b.size == want) return false;
    unmap(b);
    return true;
  });
  void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  buffers_.push_back({static_cast<uint8_t*>(p), want, true});
  size = want;
  // Growth of `buffers_` moves only the records; the mappings stay where they are, so pointers
  // held by libaom remain valid.
  return buffers_.back().data;
}

void AomFramePool::give_back(uint8_t* data) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(buffers_.begin(), buffers_.end(), [&](const Buffer& b) { return b.data == data; });
  if (it == buffers_.end()) return;
  it->used = false;
  // The counterpart of the clean-up in `take`, which cannot touch buffers in use. If requests went
  // from 12288 to 8192 bytes, a 12288-byte buffer still held by libaom is unmapped here on its
  // return.
  if (it->size != current_size_) {
    unmap(*it);
    buffers_.erase(it);
  }
}

namespace {

int take_frame_buffer(void* priv, size_t min_size, aom_codec_frame_buffer_t* fb) {
  fb->data = static_cast<AomFramePool*>(priv)->take(min_size, fb->size);
  fb->priv = nullptr;
  // libaom's callback contract: 0 for success, a negative value when no buffer could be provided.
  return fb->data ? 0 : -1;
}

int give_back_frame_buffer(void* priv, aom_codec_frame_buffer_t* fb) {
  if (fb->data) static_cast<AomFramePool*>(priv)->give_back(fb->data);
  return 0;
}

}  // namespace

kmr_common::Result<std::unique_ptr<AomDecoder>> AomDecoder::create(std::optional<uint32_t> threads) {
  std::unique_ptr<AomDecoder> dec(new AomDecoder());
  dec->threads_ = threads ? *threads : codec_thread_num(kThreadLimit);
  KMR_TRY(dec->open());
  return dec;
}

kmr_common::Status AomDecoder::open() {
  aom_codec_iface_t* iface = aom_codec_av1_dx();
  if (!iface) return bad_ptr("aom_codec_av1_dx returned null");
  // In order: threads, width, height and permission for 8-bit buffers. Zero width and height leave
  // the size to the stream.
  aom_codec_dec_cfg_t cfg{threads_, 0, 0, 1};
  auto ctx = std::make_unique<aom_codec_ctx_t>();
  std::memset(ctx.get(), 0, sizeof(*ctx));
  KMR_TRY(aom_call(aom_codec_dec_init_ver(ctx.get(), iface, &cfg, 0, AOM_DECODER_ABI_VERSION)));
  AomCodecPtr fresh(ctx.release());
  // libaom accepts these functions only before the first decode, so each new context needs them
  // again.
  KMR_TRY(aom_call(aom_codec_set_frame_buffer_functions(fresh.get(), take_frame_buffer, give_back_frame_buffer, &pool_)));
  // Replaces the old context only once the new one is complete; a failure above leaves the decoder
  // as it was. The old context is destroyed here and returns its frames to the pool that both
  // share.
  ctx_ = std::move(fresh);
  return {};
}

kmr_common::Result<std::optional<YuvPicture>> AomDecoder::last_picture() {
  aom_codec_iter_t iter = nullptr;
  const aom_image_t* last = nullptr;
  while (const aom_image_t* img = aom_codec_get_frame(ctx_.get(), &iter)) last = img;
  // `last` is still null when the packet produced no picture; of several pictures only the final
  // one is passed on.
  return codec_image::picture_of(last, AOM_IMG_FMT_I420, AOM_IMG_FMT_I444);
}

kmr_common::Result<std::optional<YuvPicture>> AomDecoder::decode(std::span<const uint8_t> packet) {
  // A sequence header declares the largest frame of the stream; refuse sizes no
  // display of ours has before libaom sizes its buffers for them.
  aom_codec_stream_info_t si{};
  if (!packet.empty() &&
      aom_codec_peek_stream_info(aom_codec_av1_dx(), packet.data(), packet.size(), &si) == AOM_CODEC_OK &&
      si.w > 0 && si.h > 0) {
    KMR_TRY(check_picture_size(si.w, si.h));
    // libaom keeps its per-block state and its row threads' buffers at the
    // largest size it was ever given. A key frame refreshes every reference,
    // so a smaller stream from one on decodes the same in a fresh context.
    const uint64_t area = uint64_t{si.w} * si.h;
    // After 1920 x 1080 (2073600 pixels), a 1280 x 720 key frame (921600) opens a fresh context.
    // Other frames must keep the context, since their references live in it. The first packet
    // never reopens, as `sized_for_` starts at 0.
    if (si.is_kf && area < sized_for_) KMR_TRY(open());
    // A key frame sets the mark even downwards, matching the fresh context; any other frame can
    // only raise it.
    if (si.is_kf || area > sized_for_) sized_for_ = area;
  }
  KMR_TRY(aom_call(aom_codec_decode(ctx_.get(), packet.data(), packet.size(), nullptr)));
  return last_picture();
}

kmr_common::Result<std::optional<YuvPicture>> AomDecoder::flush() {
  // Null data with size 0 is libaom's signal to flush.
  KMR_TRY(aom_call(aom_codec_decode(ctx_.get(), nullptr, 0, nullptr)));
  return last_picture();
}

}  // namespace variz
