/*
 * Turns H.264/H.265 packets into pictures copied to vectors in system memory. Decoder::create
 * passes collect() through the C functions to FFmpegRamDecoder, whose open() sets up the codec
 * and, for a device, the frame it downloads into. Decoder::decode then sends one packet, receives
 * the finished pictures and has collect() copy them into the Pictures passed for that call. Error
 * codes travel back the same way, and exceptions stop at the C functions. Vectors rotate between
 * the frames and spare lists, so results last until the next decode. available_decoders() tries
 * hardware decoders over this same path.
 */
#include "dadodur/native_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <utility>

#include "dadodur/log_bridge.hpp"
#include "dadodur/native_encoder.hpp"
#include "dadodur/probe.hpp"
#include "dadodur/test_units.hpp"
#include "kmr_common/log/log.hpp"
#include "variz/common/convert.hpp"

namespace dadodur {
namespace {

const kmr_common::log::Logger logger{"dadodur::ffmpeg_ram::decode"};
constexpr std::string_view kTag = "FFMPEG_RAM_DEC";

void err(const std::string& m) { native_error(kTag, m); }

// The peer's parameter sets declare the picture size. FFmpeg asks for the
// pixel format once it knows the size and before it sizes its per-picture
// tables and buffers (HEVC has then only sized its per-block tables), so the
// same caps as the software decoders are refused there; max_pixels keeps every
// later buffer request within them too.
AVPixelFormat capped_format(AVCodecContext* c, const AVPixelFormat* formats) {
  // The coded size can exceed the visible one, since H.264 codes whole 16-pixel blocks: 1920x1080
  // is coded as 1920x1088, and 1088 is the height checked. The 64-bit type keeps the product below
  // from overflowing.
  const int64_t w = std::max(c->width, c->coded_width), h = std::max(c->height, c->coded_height);
  if (w > variz::kMaxPictureSide || h > variz::kMaxPictureSide ||
      static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > variz::kMaxPicturePixels) {
    err(fmt::format("picture size {}x{} exceeds the limit", w, h));
    // With no format to use, FFmpeg fails the packet, which decode() reports as -1.
    return AV_PIX_FMT_NONE;
  }
  return avcodec_default_get_format(c, formats);
}

// Owns its FFmpeg objects. ffmpeg_ram_new_decoder fills name, device_type, thread_count and
// callback before open(). Pointers start null, so the destructor also cleans up after an open()
// that stopped halfway.
struct FFmpegRamDecoder {
  AVCodecContext* c = nullptr;
  AVBufferRef* hw_device_ctx = nullptr;
  AVFrame* sw_frame = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  bool hwaccel = false;
  std::string name;
  AVHWDeviceType device_type = AV_HWDEVICE_TYPE_NONE;
  int thread_count = 1;
  DecodeCallback callback = nullptr;
  DataFormat format = DataFormat::H264;

  ~FFmpegRamDecoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_frame_free(&sw_frame);
    // The flag is looked up by the context pointer, so it is dropped before the context is freed;
    // a later context could get the same address and inherit it.
    if (c) forget_missing_reference_flag(c);
    avcodec_free_context(&c);
    av_buffer_unref(&hw_device_ctx);
  }

  bool open() {
    // A substring match, so "h264" and "h264_qsv" both count as H264. The format only decides
    // whether decode() looks at the missing-reference flag.
    if (name.find("h264") != std::string::npos) {
      format = DataFormat::H264;
    } else if (name.find("hevc") != std::string::npos) {
      format = DataFormat::H265;
    } else {
      err("unsupported data format:" + name);
      return false;
    }
    hwaccel = device_type != AV_HWDEVICE_TYPE_NONE;
    const AVCodec* codec = avcodec_find_decoder_by_name(name.c_str());
    if (!codec) {
      err("avcodec_find_decoder_by_name " + name + " failed");
      return false;
    }
    c = avcodec_alloc_context3(codec);
    if (!c) {
      err("Could not allocate video codec context");
      return false;
    }
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->max_pixels = static_cast<int64_t>(variz::kMaxPicturePixels);
    c->get_format = capped_format;
    // Slice threads split one picture among them; frame threads would hold pictures back, one more
    // for each thread.
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = hwaccel ? 1 : thread_count;
    if (name.find("qsv") != std::string::npos) {
      if (av_opt_set(c->priv_data, "async_depth", "1", 0) < 0) {
        err("qsv set opt async_depth 1 failed");
        return false;
      }
      c->pkt_timebase = AVRational{1, 30};
    }
    if (hwaccel) {
      int ret = av_hwdevice_ctx_create(&hw_device_ctx, device_type, nullptr, nullptr, 0);
      if (ret < 0) {
        err("av_hwdevice_ctx_create failed, ret = " + av_error_text(ret));
        return false;
      }
      // The codec context gets a reference of its own, released with it; the destructor releases
      // the one kept in this struct.
      c->hw_device_ctx = av_buffer_ref(hw_device_ctx);
      sw_frame = av_frame_alloc();
      if (!sw_frame) {
        err("av_frame_alloc failed");
        return false;
      }
    }
    pkt = av_packet_alloc();
    if (!pkt) {
      err("av_packet_alloc failed");
      return false;
    }
    frame = av_frame_alloc();
    if (!frame) {
      err("av_frame_alloc failed");
      return false;
    }
    int ret = avcodec_open2(c, codec, nullptr);
    if (ret != 0) {
      err("avcodec_open2 failed, ret = " + av_error_text(ret));
      return false;
    }
    return true;
  }

  // 0 when the packet was taken: its pictures went to the callback, or the
  // decoder holds it for reordering and has none yet; -1 on a failure.
  int decode(const uint8_t* data, int32_t length, void* obj) {
    int status = -1;
    // An empty packet is refused here because FFmpeg reads one as the end of the stream, after
    // which the decoder would take no more input.
    if (!data || length <= 0) {
      err("illegal decode parameter");
    } else {
      pkt->data = const_cast<uint8_t*>(data);
      pkt->size = length;
      int ret = avcodec_send_packet(c, pkt);
      if (ret < 0) {
        err("avcodec_send_packet failed, ret = " + av_error_text(ret));
      } else {
        bool delivered = false, failed = false;
        const auto start = std::chrono::steady_clock::now();
        // One packet may release several pictures, so this receives until EAGAIN, which means that
        // more input is needed. The limit of one second is checked between pictures and does not
        // interrupt a call; reaching it is not a failure by itself.
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
          ret = avcodec_receive_frame(c, frame);
          if (ret == AVERROR(EAGAIN)) break;
          if (ret < 0) {
            err("avcodec_receive_frame failed, ret = " + av_error_text(ret));
            failed = true;
            break;
          }
          AVFrame* out = frame;
          if (hwaccel) {
            if (!frame->hw_frames_ctx) {
              err("hw_frames_ctx is NULL");
              failed = true;
              break;
            }
            // The transfer reuses the buffers sw_frame already has and allocates them only when it
            // is blank. After a change from 1280x720 to 1920x1080 the old buffers no longer fit,
            // so they are dropped first.
            if ((sw_frame->width || sw_frame->height) &&
                (sw_frame->width != frame->width || sw_frame->height != frame->height))
              av_frame_unref(sw_frame);
            ret = av_hwframe_transfer_data(sw_frame, frame, 0);
            if (ret < 0) {
              err("av_hwframe_transfer_data failed, ret = " + av_error_text(ret));
              failed = true;
              break;
            }
            // Size, format and planes now come from the downloaded copy. The key flag is still
            // read from frame, because the transfer copies picture data and not frame properties.
            out = sw_frame;
          }
          // FFmpeg 5.1 has no AV_FRAME_FLAG_KEY; key_frame carries the same fact.
          callback(obj, out->width, out->height, out->format, out->linesize, out->data, frame->key_frame ? 2 : 0);
          delivered = true;
        }
        // Pictures already handed over outweigh a later error: two pictures and then a failed
        // receive give 0, an immediate EAGAIN gives 0, and an error before the first picture gives
        // -1.
        status = delivered || !failed ? 0 : -1;
      }
      // The bytes belong to the caller, and pkt holds no buffer reference to them, so the pointer
      // is cleared rather than freed.
      pkt->data = nullptr;
      pkt->size = 0;
      av_packet_unref(pkt);
    }
    // Asked after the receive loop, so that reports raised by this packet count. It overrides the
    // status, so -2 can be returned even though pictures reached the callback.
    if (format == DataFormat::H265 && take_missing_reference_flag(c)) return -2;
    return status;
  }
};

// Runs inside decode(), where the planes are valid, and so copies them. A spare DecodeFrame brings
// vectors that already have capacity, and assign() then needs no allocation while the picture size
// stays the same.
void collect(void* obj, int32_t width, int32_t height, int32_t pixfmt, const int32_t* linesize, uint8_t* const* data,
             int32_t key) {
  auto* list = static_cast<Decoder::Pictures*>(obj);
  DecodeFrame f;
  if (!list->spare.empty()) {
    f = std::move(list->spare.back());
    list->spare.pop_back();
  }
  f.pixfmt = pixfmt;
  f.width = width;
  f.height = height;
  f.key = key != 0;
  int planes = 0;
  if (pixfmt == AV_PIX_FMT_NV12) {
    planes = 2;
  } else if (pixfmt == AV_PIX_FMT_YUV420P) {
    planes = 3;
  } else {
    // Logged once per decoder. The picture is left out while the packet still counts as decoded,
    // so the caller sees success with fewer pictures or none.
    if (!std::exchange(list->unsupported_said, true)) KMR_LOG_ERROR(logger, "unsupported pixfmt {}", pixfmt);
    return;
  }
  f.data.resize(static_cast<size_t>(planes));
  f.linesize.clear();
  for (int i = 0; i < planes; ++i) {
    // Rows are copied with their padding, so readers must step by linesize, not width. NV12 at
    // 1920x1080 with both linesizes 1920 gives 2073600 + 1036800 = 3110400 bytes.
    const size_t n = plane_size(linesize[i], height, i > 0);
    f.data[static_cast<size_t>(i)].assign(data[i], data[i] + n);
    f.linesize.push_back(linesize[i]);
  }
  list->frames.push_back(std::move(f));
}

}  // namespace

size_t plane_size(int32_t linesize, int32_t height, bool chroma) {
  // FFmpeg uses negative line sizes for pictures stored bottom-up; they give 0 here instead of
  // turning into a huge size_t.
  if (linesize <= 0 || height <= 0) return 0;
  const size_t n = static_cast<size_t>(linesize) * static_cast<size_t>(height);
  return chroma ? n / 2 : n;
}

std::optional<Decoder> Decoder::create(DecodeContext ctx) {
  init_av_log();
  // c_str() would end at an embedded NUL, and a decoder other than the one named in ctx could be
  // opened.
  if (ctx.name.find('\0') != std::string::npos) return std::nullopt;
  Decoder d;
  d.handle_ = ffmpeg_ram_new_decoder(ctx.name.c_str(), ctx.device_type, ctx.thread_count, collect);
  if (!d.handle_) return std::nullopt;
  d.ctx_ = std::move(ctx);
  return d;
}

// Moving an open decoder works because the native side never stores the address of pictures_;
// decode() passes it anew on each call. The source's handle is nulled so that only one object
// frees it.
Decoder::Decoder(Decoder&& o) noexcept
    : ctx_(std::move(o.ctx_)), handle_(o.handle_), pictures_(std::move(o.pictures_)) {
  o.handle_ = nullptr;
}

Decoder& Decoder::operator=(Decoder&& o) noexcept {
  if (this != &o) {
    ffmpeg_ram_free_decoder(handle_);
    ctx_ = std::move(o.ctx_);
    handle_ = o.handle_;
    pictures_ = std::move(o.pictures_);
    o.handle_ = nullptr;
  }
  return *this;
}

Decoder::~Decoder() {
  ffmpeg_ram_free_decoder(handle_);
  handle_ = nullptr;
}

std::optional<std::vector<DecodeFrame>*> Decoder::decode(std::span<const uint8_t> packet, int32_t* code) {
  // The former pictures are recycled here, which is why the returned pointer and its contents must
  // not be used after the next call. Pictures collected before a negative code stay in frames,
  // unreturned, until then.
  for (auto& f : pictures_.frames) pictures_.spare.push_back(std::move(f));
  pictures_.frames.clear();
  int32_t r = -1;
  if (packet.size() <= static_cast<size_t>(INT32_MAX))
    r = ffmpeg_ram_decode(handle_, packet.data(), static_cast<int32_t>(packet.size()), &pictures_);
  if (code) *code = r;
  if (r < 0) return std::nullopt;
  return &pictures_.frames;
}

// Tries the probed candidates in order and keeps the first that passes for a format. The software
// entries are appended untested, so a format with working hardware is listed twice, hardware
// first.
std::vector<CodecInfo> Decoder::available_decoders() {
  const HwProbe p = probe_hardware();
  KMR_LOG_DEBUG(logger, "VAAPI decode support - H264: {}, H265: {}", p.h264_decoder == 1, p.hevc_decoder == 1);
  std::vector<CodecInfo> candidates;
  if (p.h264_decoder == 1) candidates.push_back(CodecInfo{"h264", std::nullopt, DataFormat::H264, 0, kHwDeviceVaapi});
  if (p.hevc_decoder == 1) candidates.push_back(CodecInfo{"hevc", std::nullopt, DataFormat::H265, 0, kHwDeviceVaapi});
  std::vector<CodecInfo> result;
  for (const auto& cand : candidates) {
    bool have = false;
    for (const auto& r : result) have = have || r.format == cand.format;
    if (have) continue;
    KMR_LOG_DEBUG(logger, "Testing decoder: {} (hwdevice: {})", cand.name, hwdevice_name(cand.hwdevice));
    auto d = Decoder::create(DecodeContext{cand.name, cand.hwdevice, 4});
    if (!d) {
      KMR_LOG_DEBUG(logger, "Failed to create decoder {}", cand.name);
      continue;
    }
    KMR_LOG_DEBUG(logger, "Decoder {} created successfully", cand.name);
    std::span<const uint8_t> unit;
    if (cand.format == DataFormat::H264) {
      unit = h264_test_unit();
    } else if (cand.format == DataFormat::H265) {
      unit = h265_test_unit();
    } else {
      KMR_LOG_ERROR(logger, "Unsupported format: {}, skipping", data_format_name(cand.format));
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    int32_t code = 0;
    auto frames = d->decode(unit, &code);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!frames) {
      KMR_LOG_DEBUG(logger, "Decoder {} test failed with error: {}", cand.name, code);
    } else if (elapsed < 1000) {
      KMR_LOG_DEBUG(logger, "Decoder {} test passed", cand.name);
      result.push_back(cand);
    } else {
      KMR_LOG_DEBUG(logger, "Decoder {} test failed - timeout: {}ms", cand.name, elapsed);
    }
  }
  const CodecInfos soft = CodecInfo::soft();
  result.push_back(*soft.h264);
  result.push_back(*soft.h265);
  return result;
}

}  // namespace dadodur

extern "C" {

// Copies name, so the caller's string may go away afterwards. Returns null for a null name or
// callback and when open() fails.
void* ffmpeg_ram_new_decoder(const char* name, int32_t device_type, int32_t thread_count, DecodeCallback callback) {
  try {
    if (!name || !callback) return nullptr;
    auto* d = new dadodur::FFmpegRamDecoder();
    d->name = name;
    d->device_type = static_cast<AVHWDeviceType>(device_type);
    d->thread_count = thread_count;
    d->callback = callback;
    if (!d->open()) {
      delete d;
      return nullptr;
    }
    return d;
  } catch (const std::exception& e) {
    dadodur::err(std::string("new decoder exception:") + e.what());
  } catch (...) {
    dadodur::err("ffmpeg_ram_new_decoder: unknown exception");
  }
  return nullptr;
}

// The callback runs within this call, so an exception from it, such as a failed allocation in
// collect(), also ends here as -1.
int32_t ffmpeg_ram_decode(void* decoder, const uint8_t* data, int32_t length, void* obj) {
  try {
    if (!decoder) return -1;
    return static_cast<dadodur::FFmpegRamDecoder*>(decoder)->decode(data, length, obj);
  } catch (const std::exception& e) {
    dadodur::err(std::string("ffmpeg_ram_decode exception:") + e.what());
  } catch (...) {
    dadodur::err("ffmpeg_ram_decode: unknown exception");
  }
  return -1;
}

void ffmpeg_ram_free_decoder(void* decoder) {
  try {
    // Deleting null does nothing, which moved-from and never-opened Decoder objects rely on.
    delete static_cast<dadodur::FFmpegRamDecoder*>(decoder);
  } catch (const std::exception& e) {
    dadodur::err(std::string("ffmpeg_ram_free_decoder exception:") + e.what());
  } catch (...) {
    dadodur::err("ffmpeg_ram_free_decoder: unknown exception");
  }
}

}  // extern "C"
