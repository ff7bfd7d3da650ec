// Encode and decode speed and size of the software codecs at 1920 x 1080 on a
// moving desktop (scrolling text, a moving window), with one codec thread and
// with all of them. Each encoder runs beside a reference: the same library with
// its stock realtime defaults at our speed setting, so a tuning regression
// shows in one run. Encoding reports fps, CPU seconds and bytes per frame of
// the steady state, and the key frame apart. Our AV1 decoder runs beside
// libaom's stock one, also on the single-tile stream of a one-thread peer.
#include <aom/aom_decoder.h>
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/variz/desktop_scene.hpp"
#include "variz/common/aomcodec.hpp"
#include "variz/common/vpxcodec.hpp"

namespace variz {
namespace {

constexpr uint32_t kW = 1920, kH = 1080;
constexpr int kClip = 60;  // frames rendered once and replayed

enum Codec : int { kVP8 = 0, kVP9 = 1, kAV1 = 2 };

uint32_t threads_arg(const benchmark::State& s) {
  return s.range(1) == 0 ? 1 : std::max(1u, std::thread::hardware_concurrency());
}

// The clip in a codec's input layout.
std::vector<std::vector<uint8_t>> render_clip(const EncodeYuvFormat& fmt) {
  testing::DesktopScene scene(kW, kH);
  std::vector<std::vector<uint8_t>> clip(kClip);
  std::vector<uint8_t> tmp;
  for (int n = 0; n < kClip; ++n) (void)convert_to_yuv(scene.frame(n), fmt, clip[n], tmp);
  return clip;
}

struct AnyEncoder {
  std::unique_ptr<VpxEncoder> vpx;
  std::unique_ptr<AomEncoder> aom;
  EncodeYuvFormat yuvfmt() const { return vpx ? vpx->yuvfmt() : aom->yuvfmt(); }
  kmr_common::Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> y, int64_t ms) {
    return vpx ? vpx->encode(y, ms) : aom->encode(y, ms);
  }
};

AnyEncoder make_encoder(int codec, uint32_t threads) {
  AnyEncoder e;
  if (codec == kAV1) {
    e.aom = std::move(*AomEncoder::create(AomEncoderConfig{kW, kH, 1.0f, {}}, false, threads));
  } else {
    auto id = codec == kVP8 ? VpxVideoCodecId::VP8 : VpxVideoCodecId::VP9;
    e.vpx = std::move(*VpxEncoder::create(VpxEncoderConfig{kW, kH, 1.0f, id, {}}, false, threads));
  }
  return e;
}

// The speed setting ours uses, which the reference shares: a library's stock
// speed (0) spends seconds on one 1080p frame and compares nothing.
int our_speed(int codec, uint32_t threads) {
  if (codec == kVP8) return 12;
  if (codec == kVP9) return 7;
  for (auto [id, value] : aom_encoder_controls(kW, kH, threads))
    if (id == AOME_SET_CPUUSED) return value;
  return 10;
}

// A library with its stock realtime defaults and our speed: the reference.
class ReferenceEncoder {
 public:
  ReferenceEncoder(int codec, uint32_t threads) : av1_(codec == kAV1) {
    static unsigned char placeholder;
    if (av1_) {
      aom_codec_enc_cfg_t cfg;
      aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME);
      cfg.g_w = kW;
      cfg.g_h = kH;
      cfg.g_threads = threads;
      cfg.rc_target_bitrate = base_bitrate(kW, kH);
      aom_codec_enc_init(&aom_, aom_codec_av1_cx(), &cfg, 0);
      aom_codec_control(&aom_, AOME_SET_CPUUSED, our_speed(codec, threads));
      aom_img_wrap(&aom_img_, AOM_IMG_FMT_I420, kW, kH, 64, &placeholder);
      fmt_ = EncodeYuvFormat{Pixfmt::I420, aom_img_.w, aom_img_.h,
                             {static_cast<uint32_t>(aom_img_.stride[0]), static_cast<uint32_t>(aom_img_.stride[1]),
                              static_cast<uint32_t>(aom_img_.stride[2])},
                             static_cast<uint32_t>(aom_img_.planes[1] - aom_img_.planes[0]),
                             static_cast<uint32_t>(aom_img_.planes[2] - aom_img_.planes[0])};
    } else {
      vpx_codec_iface_t* iface = codec == kVP8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
      vpx_codec_enc_cfg_t cfg;
      vpx_codec_enc_config_default(iface, &cfg, 0);
      cfg.g_w = kW;
      cfg.g_h = kH;
      cfg.g_threads = threads;
      cfg.g_lag_in_frames = 0;
      cfg.rc_target_bitrate = base_bitrate(kW, kH);
      vpx_codec_enc_init(&vpx_, iface, &cfg, 0);
      vpx_codec_control(&vpx_, VP8E_SET_CPUUSED, our_speed(codec, threads));
      vpx_img_wrap(&vpx_img_, VPX_IMG_FMT_I420, kW, kH, 64, &placeholder);
      fmt_ = EncodeYuvFormat{Pixfmt::I420, vpx_img_.w, vpx_img_.h,
                             {static_cast<uint32_t>(vpx_img_.stride[0]), static_cast<uint32_t>(vpx_img_.stride[1]),
                              static_cast<uint32_t>(vpx_img_.stride[2])},
                             static_cast<uint32_t>(vpx_img_.planes[1] - vpx_img_.planes[0]),
                             static_cast<uint32_t>(vpx_img_.planes[2] - vpx_img_.planes[0])};
    }
  }
  ~ReferenceEncoder() {
    if (av1_) aom_codec_destroy(&aom_);
    else vpx_codec_destroy(&vpx_);
  }
  ReferenceEncoder(const ReferenceEncoder&) = delete;
  ReferenceEncoder& operator=(const ReferenceEncoder&) = delete;
  EncodeYuvFormat yuvfmt() const { return fmt_; }
  // Bytes of the packets of this frame.
  int64_t encode(std::vector<uint8_t>& yuv, int64_t ms) {
    int64_t bytes = 0;
    if (av1_) {
      aom_img_wrap(&aom_img_, AOM_IMG_FMT_I420, kW, kH, 64, yuv.data());
      aom_codec_encode(&aom_, &aom_img_, ms, 1, 0);
      aom_codec_iter_t it = nullptr;
      while (const aom_codec_cx_pkt_t* p = aom_codec_get_cx_data(&aom_, &it))
        if (p->kind == AOM_CODEC_CX_FRAME_PKT) bytes += static_cast<int64_t>(p->data.frame.sz);
    } else {
      vpx_img_wrap(&vpx_img_, VPX_IMG_FMT_I420, kW, kH, 64, yuv.data());
      vpx_codec_encode(&vpx_, &vpx_img_, ms, 1, 0, VPX_DL_REALTIME);
      vpx_codec_iter_t it = nullptr;
      while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&vpx_, &it))
        if (p->kind == VPX_CODEC_CX_FRAME_PKT) bytes += static_cast<int64_t>(p->data.frame.sz);
    }
    return bytes;
  }

 private:
  bool av1_;
  aom_codec_ctx_t aom_{};
  aom_image_t aom_img_{};
  vpx_codec_ctx_t vpx_{};
  vpx_image_t vpx_img_{};
  EncodeYuvFormat fmt_;
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void set_label(benchmark::State& s) {
  static const char* names[] = {"VP8", "VP9", "AV1"};
  s.SetLabel(std::string(names[s.range(0)]) + (s.range(1) ? " all threads" : " 1 thread") +
             (s.range(2) ? " reference" : " ours"));
}

// Steady state: the key frame is encoded before the timed loop and reported
// apart; each iteration then encodes the whole clip on the running encoder,
// so a short run and a long one measure the same thing.
void BM_Encode(benchmark::State& s) {
  const int codec = static_cast<int>(s.range(0));
  const uint32_t threads = threads_arg(s);
  std::unique_ptr<ReferenceEncoder> ref;
  AnyEncoder ours;
  if (s.range(2)) ref = std::make_unique<ReferenceEncoder>(codec, threads);
  else ours = make_encoder(codec, threads);
  auto clip = render_clip(ref ? ref->yuvfmt() : ours.yuvfmt());
  int64_t n = 0;
  auto encode = [&](int64_t i) -> int64_t {
    if (ref) return ref->encode(clip[i % kClip], i * 33);
    auto r = ours.encode(clip[i % kClip], i * 33);
    int64_t bytes = 0;
    if (r.ok())
      for (const auto& p : *r) bytes += static_cast<int64_t>(p.data.size());
    return bytes;
  };
  const auto k0 = std::chrono::steady_clock::now();
  const double key_cpu0 = cpu_seconds();
  const int64_t key_bytes = encode(n++);
  s.counters["key_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - k0).count();
  s.counters["key_cpu_s"] = cpu_seconds() - key_cpu0;
  s.counters["key_bytes"] = static_cast<double>(key_bytes);
  int64_t bytes = 0, frames = 0;
  const double cpu0 = cpu_seconds();
  for (auto _ : s) {
    for (int f = 0; f < kClip; ++f) bytes += encode(n++);
    frames += kClip;
  }
  const double cpu = cpu_seconds() - cpu0;
  s.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  s.counters["cpu_s_per_frame"] = cpu / static_cast<double>(std::max<int64_t>(frames, 1));
  s.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(frames, 1));
  set_label(s);
}

// libaom's decoder as it comes (row threads, its own frame pool): the
// reference beside ours.
class StockAomDecoder {
 public:
  explicit StockAomDecoder(uint32_t threads) {
    const aom_codec_dec_cfg_t cfg{threads, 0, 0, 1};
    aom_codec_dec_init(&ctx_, aom_codec_av1_dx(), &cfg, 0);
  }
  ~StockAomDecoder() { aom_codec_destroy(&ctx_); }
  StockAomDecoder(const StockAomDecoder&) = delete;
  StockAomDecoder& operator=(const StockAomDecoder&) = delete;
  const aom_image_t* decode(std::span<const uint8_t> packet) {
    aom_codec_decode(&ctx_, packet.data(), packet.size(), nullptr);
    aom_codec_iter_t it = nullptr;
    const aom_image_t* last = nullptr;
    while (const aom_image_t* img = aom_codec_get_frame(&ctx_, &it)) last = img;
    return last;
  }

 private:
  aom_codec_ctx_t ctx_{};
};

// (codec, all threads, reference, one-tile peer): the clip comes from an
// encoder with the decoder's threads, or with one (its AV1 stream is then a
// single tile, as from a peer whose thread rule gives one).
void BM_Decode(benchmark::State& s) {
  const int codec = static_cast<int>(s.range(0));
  const uint32_t threads = threads_arg(s);
  const bool stock = s.range(2) == 1, one_tile_peer = s.range(3) == 1;
  AnyEncoder enc = make_encoder(codec, one_tile_peer ? 1 : threads);
  auto clip = render_clip(enc.yuvfmt());
  std::vector<std::vector<EncodedPacket>> stream;
  int64_t bytes = 0;
  for (int n = 0; n < kClip; ++n) {
    auto r = enc.encode(clip[n], n * 33);
    stream.push_back(r.ok() ? *r : std::vector<EncodedPacket>{});
    for (const auto& p : stream.back()) bytes += static_cast<int64_t>(p.data.size());
  }
  std::unique_ptr<VpxDecoder> vpx;
  std::unique_ptr<AomDecoder> aom;
  std::unique_ptr<StockAomDecoder> reference;
  auto reset = [&] {
    if (codec == kAV1 && stock) {
      reference.reset();
      reference = std::make_unique<StockAomDecoder>(threads);
    } else if (codec == kAV1) {
      aom.reset();
      aom = std::move(*AomDecoder::create(threads));
    } else {
      vpx = std::move(*VpxDecoder::create(codec == kVP8 ? VpxVideoCodecId::VP8 : VpxVideoCodecId::VP9, threads));
    }
  };
  reset();
  int64_t n = 0;
  for (auto _ : s) {
    if (n > 0 && n % kClip == 0) {  // the clip restarts at its key frame
      s.PauseTiming();
      reset();
      s.ResumeTiming();
    }
    for (const auto& p : stream[n % kClip]) {
      if (reference) {
        benchmark::DoNotOptimize(reference->decode(p.data.span()));
        continue;
      }
      auto pic = aom ? aom->decode(p.data.span()) : vpx->decode(p.data.span());
      benchmark::DoNotOptimize(pic);
    }
    ++n;
  }
  s.counters["fps"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  s.counters["bytes_per_frame"] = static_cast<double>(bytes) / kClip;
  set_label(s);
  if (one_tile_peer) s.SetLabel(std::string("AV1 all threads, a one-tile peer's stream") + (stock ? " reference" : " ours"));
}

// BGRA -> I420 of one frame: ours beside libyuv called directly.
void BM_ConvertToI420(benchmark::State& s) {
  testing::DesktopScene scene(kW, kH);
  const PixelFrame& src = scene.frame(0);
  EncodeYuvFormat fmt{Pixfmt::I420, kW, kH, {kW, kW / 2, kW / 2}, kW * kH, kW * kH + kW * kH / 4};
  std::vector<uint8_t> dst(size_t{kW} * kH * 2), tmp;
  for (auto _ : s) {
    if (s.range(0) == 0) {
      (void)convert_to_yuv(src, fmt, dst, tmp);
    } else {
      libyuv::ARGBToI420(src.data.data(), static_cast<int>(src.stride), dst.data(), kW, dst.data() + fmt.u, kW / 2,
                         dst.data() + fmt.v, kW / 2, kW, kH);
    }
    benchmark::ClobberMemory();
  }
  s.SetLabel(s.range(0) == 0 ? "convert_to_yuv" : "libyuv reference");
  s.counters["fps"] = benchmark::Counter(static_cast<double>(s.iterations()), benchmark::Counter::kIsRate);
}

// AV1: ours beside libaom's stock decoder, also on a one-tile peer's stream.
void decode_args(benchmark::internal::Benchmark* b) {
  for (int codec : {kVP8, kVP9}) {
    for (int all : {0, 1}) b->Args({codec, all, 0, 0});
  }
  for (int all : {0, 1})
    for (int reference : {0, 1}) b->Args({kAV1, all, reference, 0});
  for (int reference : {0, 1}) b->Args({kAV1, 1, reference, 1});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Ours and the reference in adjacent rows.
void encode_args(benchmark::internal::Benchmark* b) {
  for (int codec : {kVP8, kVP9, kAV1}) {
    for (int all : {0, 1})
      for (int reference : {0, 1}) b->Args({codec, all, reference});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK(BM_Encode)->Apply(encode_args);
BENCHMARK(BM_Decode)->Apply(decode_args);
BENCHMARK(BM_ConvertToI420)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace variz
