/*
 * Encodes raw YUV420P or NV12 pictures to H.264/H.265 packets with an FFmpeg encoder chosen by
 * name. Encoder::create opens an FFmpegRamEncoder through the C functions and learns the buffer
 * layout its input must have. Encoder::encode then points a frame at the caller's planes, uploads
 * it if the encoder is a VAAPI one, sends it, and lets collect() copy the resulting packets into
 * the vector passed for that call. The layout comes from ffmpeg_ram_linesize_offset_length, which
 * callers and open() share, so both sides agree on plane positions. test_encoders() runs one blank
 * picture through this path to find the encoders that work.
 */
#include "dadodur/native_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

#include "dadodur/log_bridge.hpp"
#include "dadodur/probe.hpp"
#include "dadodur/vendor_options.hpp"
#include "kmr_common/log/log.hpp"

namespace dadodur {
namespace {

const kmr_common::log::Logger logger{"dadodur::ffmpeg_ram::encode"};
constexpr std::string_view kTag = "FFMPEG_RAM_ENC";

void err(const std::string& m) { native_error(kTag, m); }

// Holds the settings and the FFmpeg objects of one encoder. ffmpeg_ram_new_encoder fills the plain
// fields before open(), and pointers start null so that the destructor can clean up at whatever
// step open() stopped.
struct FFmpegRamEncoder {
  AVCodecContext* c = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::string name;
  std::string mc_name;
  int32_t width = 0, height = 0, pixfmt = 0, align = 0, fps = 0, gop = 0, rc = 0, quality = 0, kbs = 0, q = 0,
          thread_count = 0, gpu = -1;
  EncodeCallback callback = nullptr;
  // Byte offsets of the second and third plane in the caller's buffer, at index 0 and 1; the first
  // plane starts at 0 and has no entry. open() sets them and fill_frame() reads them.
  int32_t offset[8] = {};
  AVHWDeviceType hw_device_type = AV_HWDEVICE_TYPE_NONE;
  // Stays -1 for a software encoder, which makes open() give the codec the plain pixfmt instead.
  int hw_pixfmt = -1;
  AVBufferRef* hw_device_ctx = nullptr;
  AVFrame* hw_frame = nullptr;

  ~FFmpegRamEncoder() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    av_frame_free(&hw_frame);
    av_buffer_unref(&hw_device_ctx);
    avcodec_free_context(&c);
  }

  // Describes the GPU surfaces: format is the surface type the encoder reads, sw_format the layout
  // of the pixels uploaded into it. Needs hw_device_ctx and c to exist already.
  bool set_hwframe_ctx() {
    AVBufferRef* frames_ref = av_hwframe_ctx_alloc(hw_device_ctx);
    if (!frames_ref) {
      err("av_hwframe_ctx_alloc failed");
      return false;
    }
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames_ref->data);
    fc->format = static_cast<AVPixelFormat>(hw_pixfmt);
    fc->sw_format = static_cast<AVPixelFormat>(pixfmt);
    fc->width = width;
    fc->height = height;
    // One surface is asked for up front, since open() takes a single hw_frame and encode() uploads
    // each picture into it.
    fc->initial_pool_size = 1;
    bool ok = true;
    int ret = av_hwframe_ctx_init(frames_ref);
    if (ret < 0) {
      err("av_hwframe_ctx_init failed, ret = " + av_error_text(ret));
      ok = false;
    } else {
      c->hw_frames_ctx = av_buffer_ref(frames_ref);
      if (!c->hw_frames_ctx) {
        err("av_buffer_ref failed");
        ok = false;
      }
    }
    // The codec context holds its own reference by now, so the local one is dropped on success and
    // on failure alike.
    av_buffer_unref(&frames_ref);
    return ok;
  }

  // The order matters: device, surface pool and options must be in place before avcodec_open2,
  // which reads them. The output arrays need room for eight entries and are meaningful only when
  // this returns true.
  bool open(int32_t* linesize_out, int32_t* offset_out, int32_t* length_out) {
    // The device follows from the encoder's name, not from a parameter: "h264_vaapi" selects
    // VAAPI, "libx264" leaves the encoder in software.
    if (name.find("vaapi") != std::string::npos) {
      hw_device_type = AV_HWDEVICE_TYPE_VAAPI;
      hw_pixfmt = AV_PIX_FMT_VAAPI;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) {
      err("Codec " + name + " not found");
      return false;
    }
    c = avcodec_alloc_context3(codec);
    if (!c) {
      err("Could not allocate video codec context");
      return false;
    }
    if (hw_device_type != AV_HWDEVICE_TYPE_NONE) {
      if (av_hwdevice_ctx_create(&hw_device_ctx, hw_device_type, nullptr, nullptr, 0) < 0) {
        err("av_hwdevice_ctx_create failed");
        return false;
      }
      if (!set_hwframe_ctx()) {
        err("set_hwframe_ctx failed");
        return false;
      }
      hw_frame = av_frame_alloc();
      if (!hw_frame) {
        err("av_frame_alloc failed");
        return false;
      }
      int ret = av_hwframe_get_buffer(c->hw_frames_ctx, hw_frame, 0);
      if (ret < 0) {
        err("av_hwframe_get_buffer failed, ret = " + av_error_text(ret));
        return false;
      }
      if (!hw_frame->hw_frames_ctx) {
        err("hw_frame_->hw_frames_ctx is NULL");
        return false;
      }
    }
    frame = av_frame_alloc();
    if (!frame) {
      err("Could not allocate video frame");
      return false;
    }
    frame->format = pixfmt;
    frame->width = width;
    frame->height = height;
    // This fixes the line sizes, which depend on align as well as width: a 1366-pixel row at align
    // 64 takes 1408 bytes. The layout helper makes the same call with the same values, so its
    // offsets fit this frame.
    int ret = av_frame_get_buffer(frame, align);
    if (ret < 0) {
      err("av_frame_get_buffer failed, ret = " + av_error_text(ret));
      return false;
    }
    pkt = av_packet_alloc();
    if (!pkt) {
      err("Could not allocate video packet");
      return false;
    }
    c->width = width;
    c->height = height;
    // A hardware encoder is told the surface type here and the layout of the uploaded pixels in
    // sw_pix_fmt; for a software encoder both are pixfmt.
    c->pix_fmt = static_cast<AVPixelFormat>(hw_pixfmt >= 0 ? hw_pixfmt : pixfmt);
    c->sw_pix_fmt = static_cast<AVPixelFormat>(pixfmt);
    set_av_codec_ctx(c, name, kbs, gop, fps);
    // The one option step whose failure stops open(). The four calls after it ignore their
    // results, so an encoder that lacks such an option can still be opened.
    if (!set_lantency_free(c->priv_data, name)) {
      err("set_lantency_free failed, name: " + name);
      return false;
    }
    (void)set_rate_control(c, name, rc, q);
    (void)set_gpu(c->priv_data, name, gpu);
    (void)set_hardware_only(c->priv_data, name);
    (void)set_encoder_hints(c->priv_data, name);
    if (name.find("mediacodec") != std::string::npos && !mc_name.empty()) {
      native_info(kTag, "mediacodec codec_name: " + mc_name);
      ret = av_opt_set(c->priv_data, "codec_name", mc_name.c_str(), 0);
      if (ret < 0) err("mediacodec codec_name failed, ret = " + av_error_text(ret));
    }
    ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0) {
      err("avcodec_open2 failed, ret = " + av_error_text(ret) + ", name: " + name);
      return false;
    }
    // Run after avcodec_open2, so a pixel format the helper cannot lay out fails here even if the
    // encoder accepted it.
    if (ffmpeg_ram_linesize_offset_length(pixfmt, width, height, align, nullptr, offset, length_out) != 0) return false;
    for (int i = 0; i < 8; ++i) {
      linesize_out[i] = frame->linesize[i];
      offset_out[i] = offset[i];
    }
    return true;
  }

  // Points the frame's planes into the caller's buffer without copying, after checking that the
  // buffer is long enough. The buffer must therefore stay valid while encode() runs.
  int fill_frame(const uint8_t* data, int32_t length) {
    // In 64 bits, so that the sizes below cannot wrap for large pictures and let a short buffer
    // pass the check.
    const int64_t h = height;
    switch (frame->format) {
      case AV_PIX_FMT_YUV420P: {
        // Chroma planes have half the rows, hence half of each chroma line size times the full
        // height. At 1920x1080 with line sizes 1920, 960 and 960 this is (1920 + 480 + 480) * 1080
        // = 3110400 bytes.
        const int64_t need = (int64_t{frame->linesize[0]} + frame->linesize[1] / 2 + frame->linesize[2] / 2) * h;
        if (length < need) {
          err(fmt::format("fill_frame: 420P data length error. data_length:{}, linesize[0]:{}, linesize[1]:{}, "
                          "linesize[2]:{}",
                          length, frame->linesize[0], frame->linesize[1], frame->linesize[2]));
          return -1;
        }
        frame->data[0] = const_cast<uint8_t*>(data);
        frame->data[1] = const_cast<uint8_t*>(data + offset[0]);
        frame->data[2] = const_cast<uint8_t*>(data + offset[1]);
        return 0;
      }
      case AV_PIX_FMT_NV12: {
        // NV12 interleaves both chroma parts in one plane with full-length rows but half as many:
        // (1920 + 960) * 1080 = 3110400 bytes at 1920x1080.
        const int64_t need = (int64_t{frame->linesize[0]} + frame->linesize[1] / 2) * h;
        if (length < need) {
          err(fmt::format("fill_frame: NV12 data length error. data_length:{}, linesize[0]:{}, linesize[1]:{}",
                          length, frame->linesize[0], frame->linesize[1]));
          return -1;
        }
        frame->data[0] = const_cast<uint8_t*>(data);
        frame->data[1] = const_cast<uint8_t*>(data + offset[0]);
        return 0;
      }
      default:
        err(fmt::format("fill_frame: unsupported format, {}", frame->format));
        return -1;
    }
  }

  // Returns 0 when at least one packet reached the callback, the FFmpeg error when a step up to
  // sending fails, and -1 for bad input or when no packet came out.
  int encode(const uint8_t* data, int32_t length, void* obj, int64_t ms) {
    // The encoder may still hold a reference to the buffers of the former picture; this call then
    // gives the frame new ones. It must come before the plane pointers are saved, because it can
    // change them.
    int ret = av_frame_make_writable(frame);
    if (ret != 0) {
      err("av_frame_make_writable failed, ret = " + av_error_text(ret));
      return ret;
    }
    // The frame's own buffers stay referenced; only the plane pointers move,
    // and they are put back before returning so a later unref frees the right memory.
    uint8_t* saved[8];
    for (int i = 0; i < 8; ++i) saved[i] = frame->data[i];
    // A destructor does the restoring, so it happens on the early returns below and also when the
    // callback throws.
    struct Restore {
      AVFrame* f;
      uint8_t** s;
      ~Restore() {
        for (int i = 0; i < 8; ++i) f->data[i] = s[i];
      }
    } restore{frame, saved};
    if (fill_frame(data, length) != 0) return -1;
    AVFrame* tx = frame;
    if (hw_device_type != AV_HWDEVICE_TYPE_NONE) {
      ret = av_hwframe_transfer_data(hw_frame, frame, 0);
      if (ret < 0) {
        err("av_hwframe_transfer_data failed, ret = " + av_error_text(ret));
        return ret;
      }
      tx = hw_frame;
    }
    // Set after the upload and on the frame that is sent, because the transfer copies pixels and
    // not the timestamp. The value returns to the caller as the packet's pts.
    tx->pts = ms;
    ret = avcodec_send_frame(c, tx);
    if (ret < 0) {
      err("avcodec_send_frame failed, ret = " + av_error_text(ret));
      return ret;
    }
    bool encoded = false;
    const auto start = std::chrono::steady_clock::now();
    // Takes the packets that are ready now, until EAGAIN ends the loop. The limit of one second is
    // checked between packets.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
      ret = avcodec_receive_packet(c, pkt);
      if (ret < 0) {
        // EAGAIN is not logged, but if it comes before the first packet the call still returns -1:
        // an encoder that holds pictures back counts as failing, so the low-delay options set in
        // open() matter here.
        if (ret != AVERROR(EAGAIN)) err("avcodec_receive_packet failed, ret = " + av_error_text(ret));
        break;
      }
      if (!pkt->data || pkt->size == 0) {
        err("avcodec_receive_packet failed, pkt size is 0");
        break;
      }
      encoded = true;
      callback(pkt->data, pkt->size, pkt->pts, pkt->flags & AV_PKT_FLAG_KEY, obj);
      av_packet_unref(pkt);
    }
    // Releases a packet left by the empty-packet exit above; on a blank packet it does nothing.
    av_packet_unref(pkt);
    return encoded ? 0 : -1;
  }
};

// Copies the bytes, because encode() releases the packet as soon as this returns.
void collect(const uint8_t* data, int32_t size, int64_t pts, int32_t key, void* obj) {
  auto* list = static_cast<std::vector<EncodeFrame>*>(obj);
  list->push_back(EncodeFrame{std::vector<uint8_t>(data, data + size), pts, key});
}

}  // namespace

// Accepts a whole decimal number and gives -1 for anything else: "1" gives 1, while "1x", "abc",
// an empty string and values beyond 32 bits give -1.
int32_t parse_gpu(const char* text) {
  if (!text || !*text) return -1;
  // strtol sets errno on overflow but never clears it, so an old value would look like a failure.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return -1;
  return static_cast<int32_t>(v);
}

// Read at each Encoder::create, so a changed variable affects encoders made later, not open ones.
int32_t gpu_from_env() { return parse_gpu(std::getenv("VELTRANO_DADODUR_NVENC_GPU")); }

// Picks the input format for an encoder: the wanted one if it is listed, else YUV420P if that is,
// else the wanted one unchanged. With NV12 wanted and only YUV420P listed, the result is YUV420P.
// An unknown name also returns the wanted format, and opening the encoder fails later.
int32_t encoder_pixfmt(const std::string& name, int32_t wanted) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec || !codec->pix_fmts) return wanted;
  bool has_yuv420p = false;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == wanted) return wanted;
    // Only noted, not returned, since the wanted format may come later in the list.
    if (*p == AV_PIX_FMT_YUV420P) has_yuv420p = true;
  }
  return has_yuv420p ? kAvPixFmtYuv420p : wanted;
}

std::optional<FrameLayout> linesize_offset_length(int32_t pixfmt, int32_t width, int32_t height, int32_t align) {
  FrameLayout l;
  if (ffmpeg_ram_linesize_offset_length(pixfmt, width, height, align, l.linesize.data(), l.offset.data(),
                                        &l.length) != 0)
    return std::nullopt;
  return l;
}

std::optional<Encoder> Encoder::create(EncodeContext ctx) {
  init_av_log();
  // Both formats store chroma at half width and half height, so odd sizes are refused.
  if (ctx.width % 2 != 0 || ctx.height % 2 != 0) return std::nullopt;
  // An embedded NUL would cut the name short at c_str() and could select a different encoder.
  if (ctx.name.find('\0') != std::string::npos) return std::nullopt;
  if (ctx.mc_name && ctx.mc_name->find('\0') != std::string::npos) return std::nullopt;
  Encoder e;
  const std::string mc = ctx.mc_name.value_or("");
  e.handle_ = ffmpeg_ram_new_encoder(ctx.name.c_str(), mc.c_str(), ctx.width, ctx.height, ctx.pixfmt, ctx.align,
                                     ctx.fps, ctx.gop, ctx.rc, ctx.quality, ctx.kbs, ctx.q, ctx.thread_count,
                                     gpu_from_env(), e.layout_.linesize.data(), e.layout_.offset.data(),
                                     &e.layout_.length, collect);
  if (!e.handle_) return std::nullopt;
  // Moved only now, because the call above still needed the strings in ctx.
  e.ctx_ = std::move(ctx);
  return e;
}

// The address of frames_ is passed with each encode call and not kept by the native side, so an
// open encoder can be moved. Nulling the old handle leaves one owner.
Encoder::Encoder(Encoder&& o) noexcept
    : ctx_(std::move(o.ctx_)), handle_(o.handle_), frames_(std::move(o.frames_)), layout_(o.layout_) {
  o.handle_ = nullptr;
}

Encoder& Encoder::operator=(Encoder&& o) noexcept {
  if (this != &o) {
    ffmpeg_ram_free_encoder(handle_);
    ctx_ = std::move(o.ctx_);
    handle_ = o.handle_;
    frames_ = std::move(o.frames_);
    layout_ = o.layout_;
    o.handle_ = nullptr;
  }
  return *this;
}

Encoder::~Encoder() {
  // Moved-from objects and failed creations have no handle; they leave here without logging a
  // dropped encoder.
  if (!handle_) return;
  ffmpeg_ram_free_encoder(handle_);
  handle_ = nullptr;
  KMR_LOG_TRACE(logger, "Encoder dropped");
}

// Clears the former packets first, so pointers from an earlier encode() lose their contents here.
// Frames beyond INT32_MAX bytes are refused because the C interface takes a 32-bit length.
int32_t Encoder::encode_code(std::span<const uint8_t> frame, int64_t ms) {
  frames_.clear();
  if (frame.size() > static_cast<size_t>(INT32_MAX)) return -1;
  return ffmpeg_ram_encode(handle_, frame.data(), static_cast<int32_t>(frame.size()), &frames_, ms);
}

kmr_common::Result<std::vector<EncodeFrame>*> Encoder::encode(std::span<const uint8_t> frame, int64_t ms) {
  int32_t r = encode_code(frame, ms);
  // Also reached when FFmpeg accepted the picture but gave no packet, so a successful result holds
  // at least one.
  if (r != 0) return kmr_common::make_error(fmt::format("RAM encode failed: {}", r));
  return &frames_;
}

bool Encoder::set_bitrate(int32_t kbs) { return ffmpeg_ram_set_bitrate(handle_, kbs) == 0; }

std::optional<DataFormat> Encoder::format_from_name(std::string_view name) { return format_from_encoder_name(name); }

// The order of the list decides, since test_encoders() keeps the first candidate that passes for a
// format. The VAAPI entries carry kHwDeviceNone because open() finds the device from the name.
std::vector<CodecInfo> Encoder::encoder_candidates() {
  std::vector<CodecInfo> out;
  const HwProbe p = probe_hardware();
  // Hardware first (priority 0); FFmpeg's software wrappers rank behind (1).
  if (p.h264_encoder) out.push_back(CodecInfo{"h264_vaapi", std::nullopt, DataFormat::H264, 0, kHwDeviceNone});
  if (p.hevc_encoder) out.push_back(CodecInfo{"hevc_vaapi", std::nullopt, DataFormat::H265, 0, kHwDeviceNone});
  // Present only if the FFmpeg in use was built with this library.
  if (avcodec_find_encoder_by_name("libx264"))
    out.push_back(CodecInfo{"libx264", std::nullopt, DataFormat::H264, 1, kHwDeviceNone});
  if (avcodec_find_encoder_by_name("libx265"))
    out.push_back(CodecInfo{"libx265", std::nullopt, DataFormat::H265, 1, kHwDeviceNone});
  return out;
}

std::vector<CodecInfo> Encoder::available_encoders(const EncodeContext& ctx, const std::optional<std::string>&) {
  return test_encoders(ctx, encoder_candidates());
}

// Gives each candidate one blank picture and keeps at most one encoder per format, in the order
// given. Once h264_vaapi passes, libx264 is not tried; if it fails, libx264 gets its turn.
std::vector<CodecInfo> Encoder::test_encoders(const EncodeContext& ctx, std::vector<CodecInfo> candidates) {
  std::vector<CodecInfo> result;
  if (ctx.pixfmt == kAvPixFmtYuv420p) {
    std::erase_if(candidates, [](const CodecInfo& c) { return c.name.find("qsv") != std::string::npos; });
  }
  for (const auto& cand : candidates) {
    bool have = false;
    for (const auto& r : result) have = have || r.format == cand.format;
    if (have) continue;
    KMR_LOG_DEBUG(logger, "Testing encoder: {}", cand.name);
    EncodeContext c = ctx;
    c.name = cand.name;
    c.mc_name = cand.mc_name;
    // Chosen for each candidate before the layout is computed, so the test buffer and the encoder
    // use the same format.
    c.pixfmt = encoder_pixfmt(cand.name, ctx.pixfmt);
    auto layout = linesize_offset_length(c.pixfmt, c.width, c.height, c.align);
    if (!layout) {
      KMR_LOG_DEBUG(logger, "Failed to generate dummy YUV data");
      continue;
    }
    // Exactly as long as fill_frame() requires, since both sizes come from the same line sizes.
    std::vector<uint8_t> yuv(static_cast<size_t>(layout->length), 0);
    auto enc = Encoder::create(c);
    if (!enc) {
      KMR_LOG_DEBUG(logger, "Failed to create encoder {}", cand.name);
      continue;
    }
    KMR_LOG_DEBUG(logger, "Encoder {} created successfully", cand.name);
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = enc->encode_code(yuv, 0);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    bool passed = false;
    if (r != 0) {
      KMR_LOG_DEBUG(logger, "Encoder {} test attempt 1 returned error: {}", cand.name, r);
    } else if (enc->frames().size() == 1) {
      const auto& f = enc->frames().front();
      // The first picture must give one key packet at once, as a stream cannot be decoded from
      // anything else. key is 1 here because collect() receives the packet flag itself, whose
      // value is 1. The time covers the encode call, not the creation of the encoder.
      if (f.key == 1 && elapsed < 1000) {
        KMR_LOG_DEBUG(logger, "Encoder {} test passed on attempt 1", cand.name);
        result.push_back(cand);
        passed = true;
      } else {
        KMR_LOG_DEBUG(logger, "Encoder {} test failed on attempt 1 - key: {}, timeout: {}ms", cand.name, f.key,
                      elapsed);
      }
    } else {
      KMR_LOG_DEBUG(logger, "Encoder {} test failed on attempt 1 - wrong frame count: {}", cand.name,
                    enc->frames().size());
    }
    if (!passed) {
      if (r != 0) {
        KMR_LOG_DEBUG(logger, "Encoder {} test failed after retries (last err: {})", cand.name, r);
      } else {
        KMR_LOG_DEBUG(logger, "Encoder {} test failed after retries", cand.name);
      }
    }
  }
  return result;
}

}  // namespace dadodur

extern "C" {

// Copies both strings and takes a null mc_name as empty. On success the caller owns the result and
// releases it with ffmpeg_ram_free_encoder; null means missing arguments, a failed open() or an
// exception.
void* ffmpeg_ram_new_encoder(const char* name, const char* mc_name, int32_t width, int32_t height, int32_t pixfmt,
                             int32_t align, int32_t fps, int32_t gop, int32_t rc, int32_t quality, int32_t kbs,
                             int32_t q, int32_t thread_count, int32_t gpu, int32_t* linesize, int32_t* offset,
                             int32_t* length, EncodeCallback callback) {
  using dadodur::FFmpegRamEncoder;
  try {
    if (!name || !linesize || !offset || !length || !callback) return nullptr;
    auto* e = new FFmpegRamEncoder();
    e->name = name;
    e->mc_name = mc_name ? mc_name : "";
    e->width = width;
    e->height = height;
    e->pixfmt = pixfmt;
    e->align = align;
    e->fps = fps;
    e->gop = gop;
    e->rc = rc;
    e->quality = quality;
    e->kbs = kbs;
    e->q = q;
    e->thread_count = thread_count;
    e->gpu = gpu;
    e->callback = callback;
    if (!e->open(linesize, offset, length)) {
      delete e;
      return nullptr;
    }
    return e;
  } catch (const std::exception& ex) {
    dadodur::err(std::string("new FFmpegRamEncoder failed, ") + ex.what());
  } catch (...) {
    dadodur::err("ffmpeg_ram_new_encoder: unknown exception");
  }
  return nullptr;
}

int32_t ffmpeg_ram_encode(void* encoder, const uint8_t* data, int32_t length, void* obj, int64_t ms) {
  try {
    // The span of an empty frame may have a null data pointer, which ends here as -1.
    if (!encoder || !data) return -1;
    return static_cast<dadodur::FFmpegRamEncoder*>(encoder)->encode(data, length, obj, ms);
  } catch (const std::exception& ex) {
    dadodur::err(std::string("ffmpeg_ram_encode failed, ") + ex.what());
  } catch (...) {
    dadodur::err("ffmpeg_ram_encode: unknown exception");
  }
  return -1;
}

int32_t ffmpeg_ram_set_bitrate(void* encoder, int32_t kbs) {
  try {
    if (!encoder) return -1;
    auto* e = static_cast<dadodur::FFmpegRamEncoder*>(encoder);
    // Works on the open context, so the rate can change between pictures without a new encoder.
    // The name is passed along because the handling can depend on the encoder.
    dadodur::change_bit_rate(e->c, e->name, kbs);
    return 0;
  } catch (const std::exception& ex) {
    dadodur::err(std::string("ffmpeg_ram_set_bitrate failed, ") + ex.what());
  } catch (...) {
    dadodur::err("ffmpeg_ram_set_bitrate: unknown exception");
  }
  return -1;
}

void ffmpeg_ram_free_encoder(void* encoder) {
  try {
    // Deleting null does nothing, so assigning to a moved-from Encoder is allowed.
    delete static_cast<dadodur::FFmpegRamEncoder*>(encoder);
  } catch (const std::exception& ex) {
    dadodur::err(std::string("free encoder failed, ") + ex.what());
  } catch (...) {
    dadodur::err("ffmpeg_ram_free_encoder: unknown exception");
  }
}

// Allocates a real frame to learn the line sizes FFmpeg picks, then derives plane offsets and
// total length from them. Each output may be null. Returns 0, a negative FFmpeg error, or -1 for a
// format other than NV12 and YUV420P or a size that does not fit.
int32_t ffmpeg_ram_linesize_offset_length(int32_t pixfmt, int32_t width, int32_t height, int32_t align,
                                          int32_t* linesize, int32_t* offset, int32_t* length) {
  AVFrame* f = av_frame_alloc();
  if (!f) {
    dadodur::err("Alloc frame failed");
    return -1;
  }
  f->format = pixfmt;
  f->width = width;
  f->height = height;
  int ret = av_frame_get_buffer(f, align);
  if (ret < 0) {
    dadodur::err("av_frame_get_buffer, ret = " + dadodur::av_error_text(ret));
    av_frame_free(&f);
    return ret;
  }
  if (linesize)
    for (int i = 0; i < 8; ++i) linesize[i] = f->linesize[i];
  int32_t result = 0;
  if (offset || length) {
    // Computed in 64 bits, so that a total beyond INT32_MAX is detected below instead of wrapping.
    const int64_t y = int64_t{f->linesize[0]} * height;
    int64_t off[2] = {0, 0};
    int64_t len = 0;
    if (pixfmt == AV_PIX_FMT_NV12) {
      off[0] = y;
      len = y + int64_t{f->linesize[1]} * height / 2;
    } else if (pixfmt == AV_PIX_FMT_YUV420P) {
      // At 1920x1080 with line sizes 1920, 960 and 960, the second plane starts at 2073600, the
      // third at 2592000, and the length is 3110400.
      off[0] = y;
      off[1] = y + int64_t{f->linesize[1]} * height / 2;
      len = off[1] + int64_t{f->linesize[2]} * height / 2;
    } else {
      dadodur::err(fmt::format("unsupported pixfmt{}", pixfmt));
      result = -1;
    }
    if (result == 0) {
      if (len > INT32_MAX) {
        result = -1;
      } else {
        // Only non-zero offsets are written, so NV12, which has one, leaves the second entry as
        // the caller set it; the encoder's own array starts zeroed.
        if (offset)
          for (int i = 0; i < 2; ++i)
            if (off[i] != 0) offset[i] = static_cast<int32_t>(off[i]);
        if (length) *length = static_cast<int32_t>(len);
      }
    }
  }
  av_frame_free(&f);
  return result;
}

}  // extern "C"
