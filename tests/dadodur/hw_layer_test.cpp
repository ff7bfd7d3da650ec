/*
 * Tests the hardware codec layer from its stored configuration up to real encoding and decoding
 * through libavcodec. The state tests cover adopting, caching, refusing and clearing a
 * configuration, with the signature deciding whether a cached one counts. The facade tests load a
 * state with the software encoders that this libavcodec has, so the same paths run without a GPU,
 * and skip where an encoder is absent. The peer tests build their own streams with B-frames and
 * pass them one access unit at a time to the decoder facade, including streams that declare an
 * oversize picture and conversions of only part of a picture.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "dadodur/hw_config.hpp"
#include "dadodur/hw_ram.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/dadodur/sps_rewrite.hpp"
#include "variz/common/video_decoder.hpp"
#include "variz/common/video_encoder.hpp"
#include "tests/support/read_file.hpp"

namespace dadodur {
namespace {

namespace fs = std::filesystem;

using marivolte::testing::read_file;

CodecInfo info(std::string name, DataFormat f, int32_t prio, int dev = kHwDeviceNone) {
  return CodecInfo{std::move(name), std::nullopt, f, prio, dev};
}

// A state over a private cache file, a settable signature and a counter of renegotiations.
struct StateFixture : ::testing::Test {
  // The process id and the test's name keep tests that run at the same time in separate folders.
  fs::path dir = fs::temp_directory_path() / ("dadodur-state-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  uint64_t signature = 0;
  int renegotiations = 0;
  // The functions read the fixture's members when called, so a test can change signature between
  // two calls on the same state.
  HwConfigState state{HwConfigDeps{[this] { return dir / "Veltrano_dadodur.toml"; }, [this] { return signature; },
                                   [this] { ++renegotiations; }}};
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path cache() const { return dir / "Veltrano_dadodur.toml"; }
};

const DaDodurConfig kTwoEncoders{0,
                                 {info("libx264", DataFormat::H264, 1), info("libx265", DataFormat::H265, 1)},
                                 {info("hevc", DataFormat::H265, 3)}};

TEST_F(StateFixture, AdoptedConfigIsCachedAsPrettyJson) {
  EXPECT_FALSE(state.get_config());
  ASSERT_TRUE(state.set_config(dadodur_config_to_json(kTwoEncoders, false)).ok());
  EXPECT_TRUE(state.config_received());
  EXPECT_EQ(state.get_config(), kTwoEncoders);
  // The cache is a TOML file whose config key holds the whole JSON text as one string, so it takes
  // two parsers to get back to the record.
  auto table = toml::parse_file(cache().string());
  auto text = table["config"].value<std::string>();
  ASSERT_TRUE(text) << read_file(cache());
  EXPECT_EQ(text->rfind("{\n  \"signature\": 0,\n  \"ram_encode\": [\n    {\n      \"name\": \"libx264\",", 0), 0u)
      << *text;
  EXPECT_EQ(read_cache_file(cache()), kTwoEncoders);
  // The mask keeps only the read bit for others, which must be clear.
  EXPECT_EQ(fs::status(cache()).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(StateFixture, UnreadableTextIsRefusedAndChangesNothing) {
  ASSERT_TRUE(state.set_config(dadodur_config_to_json(kTwoEncoders, false)).ok());
  // The raw bytes are kept so that even a rewrite of the file with equal content in another layout
  // would be noticed.
  const std::string before = read_file(cache());
  kmr_common::log::ScopedCapture cap;
  for (const char* bad : {"", "{", R"({"signature":1,"signature":1})"}) {
    EXPECT_FALSE(state.set_config(bad).ok()) << bad;
  }
  EXPECT_TRUE(cap.contains("refused unreadable dadodur config"));
  EXPECT_EQ(state.get_config(), kTwoEncoders);
  EXPECT_EQ(read_file(cache()), before);
}

TEST_F(StateFixture, CacheCountsOnlyWithTheCurrentSignature) {
  {
    // A second state writes the file, so the fixture's state has received nothing itself and must
    // go through the cache. The signature stored is the 5 from the text, not the 0 that the
    // writer's own function returns.
    HwConfigState writer{HwConfigDeps{[this] { return cache(); }, [] { return 0; }, [] {}}};
    DaDodurConfig c = kTwoEncoders;
    c.signature = 5;
    ASSERT_TRUE(writer.set_config(dadodur_config_to_json(c, false)).ok());
  }
  signature = 4;
  kmr_common::log::ScopedCapture cap;
  EXPECT_EQ(state.get(), DaDodurConfig{});
  EXPECT_TRUE(cap.contains("gpu signature changed, 5 -> 4"));
  EXPECT_FALSE(state.get_config()) << "a loaded cache is not a received configuration";
  // The rejected load is not remembered: the next call to get looks at the file again, and 5 now
  // matches the signature stored there.
  signature = 5;
  EXPECT_EQ(state.get().ram_encode.size(), 2u);
  EXPECT_FALSE(state.get_config());
}

TEST_F(StateFixture, NoCacheFile) {
  EXPECT_EQ(state.get(), DaDodurConfig{});
  signature = 0x10000;
  HwConfigState other{HwConfigDeps{[this] { return dir / "none.toml"; }, [this] { return signature; }, [] {}}};
  kmr_common::log::ScopedCapture cap;
  EXPECT_EQ(other.get(), DaDodurConfig{});
  // A missing file counts as signature 0, and the log writes 0x10000 in decimal.
  EXPECT_TRUE(cap.contains("gpu signature changed, 0 -> 65536"));
}

TEST_F(StateFixture, ClearConfigDropsOneListAndRenegotiates) {
  ASSERT_TRUE(state.set_config(dadodur_config_to_json(kTwoEncoders, false)).ok());
  // With true as the first argument the lists stay as they are here, and with false the encoder
  // list goes while the decoder list stays. Both calls ask for a renegotiation.
  state.clear_config(true, true);
  EXPECT_EQ(state.get(), kTwoEncoders);
  EXPECT_EQ(renegotiations, 1);
  state.clear_config(false, true);
  EXPECT_TRUE(state.get().ram_encode.empty());
  EXPECT_EQ(state.get().ram_decode.size(), 1u);
  EXPECT_EQ(renegotiations, 2);
  EXPECT_EQ(read_cache_file(cache()), kTwoEncoders) << "the file keeps the list for a new check";
}

TEST(HwBitrate, BoostTable) {
  // 1280x720 has base 1000 kbit/s (b = base x ratio).
  struct Case {
    float ratio;
    uint32_t h264;
    uint32_t other;
  };
  // The boost shrinks as the ratio grows. At ratio 1, 1000 becomes 2000 for h264 (x2) and 1500 for
  // others (x1.5); at 3, 3000 becomes 4500 (x1.5) and 3750 (x1.25); at 4, 4000 becomes 5333 (x4/3)
  // and 4666 (x7/6), with fractions cut off.
  const Case cases[] = {{1.0f, 2000, 1500}, {2.0f, 4000, 3000}, {3.0f, 4500, 3750}, {4.0f, 5333, 4666}, {0.0f, 0, 0}};
  ASSERT_EQ(variz::base_bitrate(1280, 720), 1000u);
  for (const auto& c : cases) {
    EXPECT_EQ(hw_bitrate("libx264", 1280, 720, c.ratio), c.h264) << c.ratio;
    EXPECT_EQ(hw_bitrate("hevc_videotoolbox", 1280, 720, c.ratio), c.other) << c.ratio;
  }
}

TEST(HwRamDecoderChoice, SoftwareUnlessEnabledHardwareListed) {
  HwConfigState state{HwConfigDeps{[] { return fs::path("/nonexistent/x.toml"); }, [] { return 0; }, [] {}}};
  // Only an H264 hardware decoder is listed, so the H265 request below falls back to software
  // although hardware is enabled, and VP9, which has no software entry either, gives nothing.
  ASSERT_TRUE(state.set_config(dadodur_config_to_json(
                                   DaDodurConfig{0, {}, {info("h264", DataFormat::H264, 0, kHwDeviceVaapi)}}, false))
                  .ok());
  variz::MemoryCodecOptions options;
  options.set_option("enable-dadodur", "N");
  EXPECT_EQ(HwRamDecoder::try_get(variz::CodecFormat::H264, options, state), *CodecInfo::soft().h264);
  options.set_option("enable-dadodur", "Y");
  EXPECT_EQ(HwRamDecoder::try_get(variz::CodecFormat::H264, options, state)->hwdevice, kHwDeviceVaapi);
  EXPECT_EQ(HwRamDecoder::try_get(variz::CodecFormat::H265, options, state), *CodecInfo::soft().h265);
  EXPECT_FALSE(HwRamDecoder::try_get(variz::CodecFormat::VP9, options, state));
}

TEST(HwRamImage, StrideAndFormats) {
  DecodeFrame f;
  f.pixfmt = kAvPixFmtNv12;
  f.width = 1366;
  f.height = 768;
  // Rows are padded from 1366 to 1376 bytes. The chroma plane has half the rows, 384, but the same
  // row length, because NV12 interleaves U and V.
  f.linesize = {1376, 1376};
  f.data = {std::vector<uint8_t>(1376 * 768, 16), std::vector<uint8_t>(1376 * 384, 128)};
  variz::ImageRgb rgb;
  rgb.fmt = variz::ImageFormat::ARGB;
  rgb.align = 64;
  ASSERT_TRUE(HwRamDecoder::frame_to_image(f, rgb).ok());
  // A row takes 1366 x 4 = 5464 bytes, rounded up to 5504 as the next multiple of 64; 5504 x 768
  // rows = 4227072.
  EXPECT_EQ(rgb.raw.size(), 4227072u);
  rgb.fmt = variz::ImageFormat::Raw;
  auto r = HwRamDecoder::frame_to_image(f, rgb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unsupported format: AV_PIX_FMT_NV12 -> Raw");
}

// ------------------------------------------------------------ through the facades

struct FacadeFixture : ::testing::Test {
  std::shared_ptr<variz::MemoryCodecOptions> options = std::make_shared<variz::MemoryCodecOptions>();
  HwConfigState state{HwConfigDeps{[] { return fs::path("/nonexistent/x.toml"); }, [] { return 0; }, [] {}}};
  std::shared_ptr<variz::CodecContext> ctx;
  // Only encoders present in this libavcodec are listed, so try_get_encoder returns nothing for an
  // absent one and the tests can skip. The decoders are the software entries.
  void SetUp() override {
    DaDodurConfig c;
    if (avcodec_find_encoder_by_name("libx264")) c.ram_encode.push_back(info("libx264", DataFormat::H264, 1));
    if (avcodec_find_encoder_by_name("libx265")) c.ram_encode.push_back(info("libx265", DataFormat::H265, 1));
    c.ram_decode = {*CodecInfo::soft().h264, *CodecInfo::soft().h265};
    ASSERT_TRUE(state.set_config(dadodur_config_to_json(c, false)).ok());
    ctx = std::make_shared<variz::CodecContext>(options, std::make_shared<DadodurCodecLayer>(options, state));
  }
};

class FacadeRoundTrip : public FacadeFixture, public ::testing::WithParamInterface<variz::CodecFormat> {};

TEST_P(FacadeRoundTrip, EncodeAndDecode) {
  const variz::CodecFormat format = GetParam();
  auto desc = ctx->hw().try_get_encoder(format);
  if (!desc) GTEST_SKIP() << "no libx264/libx265 encoder in this libavcodec";
  variz::HwRamEncoderConfig cfg{desc->name, std::nullopt, 640, 360, 1.0f, std::nullopt};
  auto enc = variz::VideoEncoder::create(variz::EncoderCfg(cfg), false, *ctx);
  ASSERT_TRUE(enc.ok()) << enc.error();
  auto& e = enc->encoder();
  EXPECT_TRUE(e.is_hardware());
  EXPECT_TRUE(e.latency_free());
  const auto fmt = e.yuvfmt();
  // The buffer size comes from the encoder's own layout, which includes its strides and plane
  // offsets; a buffer of just 640 x 360 x 3/2 bytes could be too short.
  std::vector<uint8_t> yuv(variz::yuv_layout_size(fmt), 128);
  auto vf = e.encode_to_message(variz::EncodeInput(std::span<const uint8_t>(yuv)), 0);
  ASSERT_TRUE(vf.ok()) << vf.error();
  const auto& frames = format == variz::CodecFormat::H264 ? vf->h264s() : vf->h265s();
  // One input must yield its packet at once: an encoder that held frames back would not be free of
  // latency.
  ASSERT_EQ(frames.frames.size(), 1u);
  EXPECT_TRUE(frames.frames[0].key);
  ASSERT_TRUE(e.set_quality(2.0f).ok());
  // The reported rate must be the boosted one for the new ratio, not the plain base rate times 2.
  EXPECT_EQ(e.bitrate(), hw_bitrate(desc->name, 640, 360, 2.0f));

  variz::VideoDecoder dec(format, std::nullopt, ctx->hw());
  variz::ImageRgb rgb;
  rgb.fmt = variz::ImageFormat::ARGB;
  auto hw_dec = ctx->hw().new_decoder(format);
  ASSERT_TRUE(hw_dec.ok()) << hw_dec.error();
  auto got = hw_dec.value()->decode(frames, rgb);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(*got);
  EXPECT_EQ(rgb.w, 640u);
  EXPECT_EQ(rgb.h, 360u);

  // A failing second entry: the first one's picture is there, then the error.
  auto fresh = ctx->hw().new_decoder(format);
  ASSERT_TRUE(fresh.ok());
  // Works on a copy, since frames refers into the encoded message and gets an empty, undecodable
  // entry appended here.
  kmr::EncodedVideoFrames two = frames;
  two.frames.push_back(kmr::EncodedVideoFrame{});
  variz::ImageRgb img;
  auto partly = fresh.value()->decode(two, img);
  EXPECT_FALSE(partly.ok());
  EXPECT_EQ(img.w, 640u);
}

TEST_F(FacadeFixture, KeyframeIntervalBecomesGop) {
  auto desc = ctx->hw().try_get_encoder(variz::CodecFormat::H264);
  if (!desc) GTEST_SKIP() << "no libx264 in this libavcodec";
  // No interval becomes the largest int32_t, which in practice means no periodic key frames; an
  // interval of 60 is passed on unchanged.
  for (auto [interval, gop] : {std::pair<std::optional<uint64_t>, int32_t>{std::nullopt, 2147483647}, {60, 60}}) {
    auto e = HwRamEncoder::create(
        variz::EncoderCfg(variz::HwRamEncoderConfig{desc->name, std::nullopt, 320, 240, 1.0f, interval}), false, state);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e.value()->context().gop, gop);
  }
}

// A quality change reaches a running libx264 within its half-second VBV;
// libx265 cannot change its rate, so it asks to be rebuilt instead.
TEST_F(FacadeFixture, QualityChangeTakesEffectOrAsksForANewEncoder) {
  struct Case {
    variz::CodecFormat format;
    bool changes;
  };
  for (const Case c : {Case{variz::CodecFormat::H264, true}, Case{variz::CodecFormat::H265, false}}) {
    auto desc = ctx->hw().try_get_encoder(c.format);
    if (!desc) continue;
    SCOPED_TRACE(desc->name);
    auto make = [&](float quality) {
      return HwRamEncoder::create(
          variz::EncoderCfg(variz::HwRamEncoderConfig{desc->name, std::nullopt, 640, 360, quality, std::nullopt}),
          false, state);
    };
    auto running = make(2.0f);
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_EQ(running.value()->support_changing_quality(), c.changes);
    // An encoder that cannot change its rate has nothing more to show here, so H265 ends after the
    // check above.
    if (!c.changes) continue;
    // Built at the target quality from the start, this encoder gives the rate that the changed one
    // has to reach.
    auto fresh = make(0.1f);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    std::vector<uint8_t> yuv(variz::yuv_layout_size(running.value()->yuvfmt()));
    // Shared by the runs of both encoders and never reset, so the timestamps keep rising for the
    // running encoder: it gets frames 0 to 29, then 30 to 104, and the fresh one 105 to 179.
    int frame = 0;
    // Mean bytes per frame of frames [from, to) of this run, on a picture that moves every frame.
    auto mean_bytes = [&](HwRamEncoder& e, int from, int to) {
      size_t bytes = 0;
      for (int i = 0; i < to; ++i, ++frame) {
        // Byte k of frame n is (7k + 13n) modulo 256, so the pattern shifts with each frame and
        // the encoder keeps having something to code.
        for (size_t k = 0; k < yuv.size(); ++k) yuv[k] = static_cast<uint8_t>(k * 7 + static_cast<size_t>(frame) * 13);
        auto out = e.encode(yuv, frame * 33);
        // Frames before from are encoded but not counted: with 15 and 75, the first 15 let the
        // rate settle and the other 60 make up the mean.
        if (!out.ok() || i < from) continue;
        for (const auto& f : **out) bytes += f.data.size();
      }
      return static_cast<double>(bytes) / (to - from);
    };
    (void)mean_bytes(*running.value(), 0, 30);
    // The 30 frames before this have filled the rate control at quality 2.0, so the change meets
    // an encoder with a history.
    ASSERT_TRUE(running.value()->set_quality(0.1f).ok());
    const double changed = mean_bytes(*running.value(), 15, 75);
    const double reference = mean_bytes(*fresh.value(), 15, 75);
    EXPECT_NEAR(changed, reference, reference * 0.3) << "after the change " << changed << " B/frame, fresh " << reference;
  }
}

INSTANTIATE_TEST_SUITE_P(H26x, FacadeRoundTrip, ::testing::Values(variz::CodecFormat::H264, variz::CodecFormat::H265),
                         [](const auto& p) { return std::string(variz::codec_format_name(p.param)); });

TEST_F(FacadeFixture, OddWidthFallsBackToVp9) {
  auto desc = ctx->hw().try_get_encoder(variz::CodecFormat::H264);
  if (!desc) GTEST_SKIP() << "no libx264 in this libavcodec";
  variz::HwRamEncoderConfig cfg{desc->name, std::nullopt, 1367, 768, 1.0f, std::nullopt};
  auto enc = variz::VideoEncoder::create(variz::EncoderCfg(cfg), false, *ctx);
  // 4:2:0 chroma has half the width, which the odd 1367 does not allow, so the encoder cannot be
  // opened. That failure also withdraws the hardware encoders, which moves the negotiated codec to
  // VP9.
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error(), "Failed to create encoder");
  EXPECT_EQ(ctx->negotiation().negotiated_codec(), variz::CodecFormat::VP9);
  EXPECT_FALSE(ctx->hw().try_get_encoder(variz::CodecFormat::H264)) << "encoders withdrawn";
  EXPECT_TRUE(ctx->hw().try_get_decoder(variz::CodecFormat::H264)) << "decoders stay";
}

TEST_F(FacadeFixture, EncoderErrors) {
  auto mismatch = HwRamEncoder::create(variz::EncoderCfg(variz::VpxEncoderConfig{}), false, state);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "encoder type mismatch");
  // The format is derived from the encoder's name, and mjpeg yields none that this layer handles.
  auto noname = HwRamEncoder::create(
      variz::EncoderCfg(variz::HwRamEncoderConfig{"mjpeg", std::nullopt, 64, 64, 1.0f, std::nullopt}), false, state);
  ASSERT_FALSE(noname.ok());
  EXPECT_EQ(noname.error(), "failed to get format from name:mjpeg");
}

// ------------------------------------------------------------ peer streams into the decoder facade

struct AvCodecContextDeleter {
  // The FFmpeg free functions take the address of a pointer and set it to null; here that is the
  // by-value parameter, which is enough because unique_ptr gives up its own copy. The two deleters
  // below work the same way.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AvFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AvPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// A stream as a stock libx264/libx265 set-up sends it: B-frames, so the
// decoder holds pictures back for reordering. One access unit per entry.
std::vector<kmr::EncodedVideoFrame> reordering_stream(const char* name, int n) {
  // Returned empty when the encoder is absent or cannot be set up, which the callers take as the
  // reason to skip.
  std::vector<kmr::EncodedVideoFrame> out;
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) return out;
  std::unique_ptr<AVCodecContext, AvCodecContextDeleter> c(avcodec_alloc_context3(codec));
  c->width = 320;
  c->height = 240;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one frame, so the frame index can serve directly as the timestamp.
  c->time_base = AVRational{1, 30};
  c->max_b_frames = 3;
  // Longer than the streams made here, so the interval itself does not bring in a second key
  // frame.
  c->gop_size = 250;
  av_opt_set(c->priv_data, "preset", "veryfast", 0);
  if (std::string_view(name) == "libx265") av_opt_set(c->priv_data, "x265-params", "log-level=error:bframes=3", 0);
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return out;
  std::unique_ptr<AVFrame, AvFrameDeleter> f(av_frame_alloc());
  f->format = c->pix_fmt;
  f->width = c->width;
  f->height = c->height;
  if (av_frame_get_buffer(f.get(), 0) < 0) return out;
  std::unique_ptr<AVPacket, AvPacketDeleter> pkt(av_packet_alloc());
  auto drain = [&] {
    // One frame sent may give no packet or several, because B-frames are held until a later
    // picture is coded; the loop ends when the encoder has nothing ready.
    while (avcodec_receive_packet(c.get(), pkt.get()) == 0) {
      kmr::EncodedVideoFrame e;
      // Copies the bytes, since the packet's buffer is released below and the packet is used
      // again.
      e.data = kmr_common::Bytes(std::vector<uint8_t>(pkt->data, pkt->data + pkt->size));
      e.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      // Packets come in decoding order but carry display timestamps, so these values step back
      // wherever there are B-frames.
      e.pts = pkt->pts;
      out.push_back(std::move(e));
      av_packet_unref(pkt.get());
    }
  };
  for (int i = 0; i < n; ++i) {
    // The encoder may still hold a reference to the last picture's buffer. This call then gives
    // the frame a buffer of its own, so drawing the next picture does not alter the queued one.
    if (av_frame_make_writable(f.get()) < 0) return {};
    // A moving gradient, so the encoder really predicts between pictures.
    for (int p = 0; p < 3; ++p) {
      // Planes 1 and 2 are the chroma of 4:2:0, half as wide and half as high as plane 0.
      const int h = p ? c->height / 2 : c->height, w = p ? c->width / 2 : c->width;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(x + y * 2 + i * 7 + p * 50);
    }
    f->pts = i;
    if (avcodec_send_frame(c.get(), f.get()) < 0) return {};
    drain();
  }
  // A null frame starts the flush; the drain after it delivers the pictures still held inside,
  // which would otherwise be missing from the end of the stream.
  avcodec_send_frame(c.get(), nullptr);
  drain();
  return out;
}

// Wraps one access unit as a peer's message; a format other than H264 is put into the H265 field.
kmr::VideoFrame one_unit(variz::CodecFormat format, kmr::EncodedVideoFrame unit) {
  kmr::EncodedVideoFrames list;
  list.frames.push_back(std::move(unit));
  kmr::VideoFrame vf;
  if (format == variz::CodecFormat::H264) vf.set_h264s(std::move(list));
  else vf.set_h265s(std::move(list));
  return vf;
}

const char* encoder_of(variz::CodecFormat f) { return f == variz::CodecFormat::H264 ? "libx264" : "libx265"; }

class PeerStreams : public FacadeFixture, public ::testing::WithParamInterface<variz::CodecFormat> {};

// A held-back picture is "no picture yet", not a decode failure; every
// picture comes out in the end, in display order.
TEST_P(PeerStreams, ReorderingStreamHasNoPictureYetAtFirst) {
  const variz::CodecFormat format = GetParam();
  auto units = reordering_stream(encoder_of(format), 24);
  if (units.empty()) GTEST_SKIP() << encoder_of(format) << " is not in this libavcodec";
  bool reorders = false;
  // A timestamp lower than the one before it proves reordering: in 0, 4, 2 the step from 4 to 2
  // does. Without it the test would pass on a stream that never makes the decoder wait.
  for (size_t i = 1; i < units.size(); ++i) reorders = reorders || units[i].pts < units[i - 1].pts;
  ASSERT_TRUE(reorders) << "the stream has no B-frames";
  variz::VideoDecoder dec(format, std::nullopt, ctx->hw());
  ASSERT_TRUE(dec.valid());
  variz::ImageRgb rgb;
  rgb.fmt = variz::ImageFormat::ARGB;
  std::vector<bool> pictures;
  for (const auto& u : units) {
    auto r = dec.handle_video_frame(one_unit(format, u), rgb, nullptr);
    ASSERT_TRUE(r.ok()) << "unit " << pictures.size() << ": " << r.error();
    pictures.push_back(*r);
  }
  EXPECT_FALSE(pictures[0]) << "the key frame waits for its reordering";
  // The decoder is not flushed, so its last pictures may stay inside: of 24 units at least 20 must
  // have given a picture.
  const auto shown = std::count(pictures.begin(), pictures.end(), true);
  EXPECT_GE(shown, static_cast<long>(units.size()) - 4) << "at most the reorder depth stays inside";
  EXPECT_EQ(rgb.w, 320u);
}

// Adds the ordinary heap blocks and the blocks that malloc maps separately; large picture buffers
// usually fall in the second group and would be missed by uordblks alone.
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A key frame whose parameter set declares a picture beyond the caps is a
// decode error, refused before FFmpeg allocates its picture buffers.
TEST_P(PeerStreams, OversizePictureIsRefusedBeforeAllocation) {
  const variz::CodecFormat format = GetParam();
  auto units = reordering_stream(encoder_of(format), 1);
  if (units.empty()) GTEST_SKIP() << encoder_of(format) << " is not in this libavcodec";
  ASSERT_TRUE(units[0].key);
  const std::vector<uint8_t> key(units[0].data.span().begin(), units[0].data.span().end());
  struct Case {
    uint32_t w, h;
  };
  // 9024 x 9024 passes each side but not the 64 Mpx; 16448 x 64 is small but too wide.
  for (const Case c : {Case{9024, 9024}, Case{16448, 64}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto big = sps_rewrite::with_size(key, format == variz::CodecFormat::H265, c.w, c.h);
    ASSERT_TRUE(big);
    variz::VideoDecoder dec(format, std::nullopt, ctx->hw());
    ASSERT_TRUE(dec.valid());
    variz::ImageRgb rgb;
    rgb.fmt = variz::ImageFormat::ARGB;
    kmr::EncodedVideoFrame unit;
    unit.data = kmr_common::Bytes(*big);
    unit.key = true;
    kmr_common::log::ScopedCapture cap;
    // Read after the decoder is built, so only what handling this one unit allocates and keeps is
    // counted.
    const size_t before = heap_in_use();
    auto r = dec.handle_video_frame(one_unit(format, unit), rgb, nullptr);
    const size_t after = heap_in_use();
    // The values are unsigned, so a heap that shrank counts as 0 instead of wrapping round to a
    // huge number.
    const size_t grown = after > before ? after - before : 0;
    ASSERT_FALSE(r.ok()) << "reported as " << (*r ? "a picture" : "no picture yet");
    // Ties the failure to the size limit; the rewritten stream might also fail to decode for
    // another reason.
    EXPECT_TRUE(cap.contains("exceeds the limit"));
    // One 9024 x 9024 picture alone is 116 MiB; the HEVC decoder has sized only
    // its per-block tables (about 32 MiB) when it asks for the format.
    EXPECT_LT(grown, size_t{48} << 20);
    // The decoder goes on with a stream of a sound size.
    auto ok = dec.handle_video_frame(one_unit(format, units[0]), rgb, nullptr);
    ASSERT_TRUE(ok.ok()) << ok.error();
  }
}

// Unscaled, only the window's share of a picture is converted, and the last
// picture is converted again for a share shown anew (a scroll on a still
// screen): each share is exactly that rectangle of the whole picture.
TEST_P(PeerStreams, TheShownShareOfThePictureAndOfTheLastOneAgain) {
  const variz::CodecFormat format = GetParam();
  auto units = reordering_stream(encoder_of(format), 8);
  if (units.empty()) GTEST_SKIP() << encoder_of(format) << " is not in this libavcodec";
  variz::VideoDecoder dec(format, std::nullopt, ctx->hw());
  ASSERT_TRUE(dec.valid());
  variz::ImageRgb rgb;
  rgb.fmt = variz::ImageFormat::ARGB;
  // The two shares overlap by four columns and four rows, and right ends exactly at the corner:
  // 157 + 163 = 320 and 117 + 123 = 240. The odd origins and sizes fall between chroma samples,
  // which each cover two pixels across and down.
  const variz::ShownPart left{320, 240, 320, 240, 0, 0, 161, 121}, right{320, 240, 320, 240, 157, 117, 163, 123};
  bool any = false;
  for (size_t i = 0; i < units.size(); ++i) {
    // The share is set only for the last unit; the units before it are converted whole.
    if (i + 1 == units.size()) rgb.shown = left;
    auto r = dec.handle_video_frame(one_unit(format, units[i]), rgb, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    any = any || *r;
  }
  ASSERT_TRUE(any);
  ASSERT_EQ(rgb.part, left);
  ASSERT_EQ(rgb.w, left.w);
  ASSERT_EQ(rgb.h, left.h);
  // A copy is needed because convert_again writes its result into the same rgb.
  const variz::ImageRgb first = rgb;
  rgb.shown = right;
  auto again = dec.convert_again(rgb);
  ASSERT_TRUE(again.ok() && *again);
  ASSERT_EQ(rgb.part, right);
  const variz::ImageRgb second = rgb;
  // Without a share the whole last picture is converted, and it serves as the reference for both
  // copies.
  rgb.shown.reset();
  again = dec.convert_again(rgb);
  ASSERT_TRUE(again.ok() && *again);
  ASSERT_FALSE(rgb.part);
  ASSERT_EQ(rgb.w, 320u);
  for (const variz::ImageRgb* share : {&first, &second}) {
    const variz::ShownPart& p = *share->part;
    // Rows are compared one at a time because the images have strides of their own. Row 0 of right
    // is matched with row 117 of the whole picture, from byte 157 x 4 = 628 on, over 163 x 4 = 652
    // bytes.
    for (uint32_t y = 0; y < p.h; ++y)
      ASSERT_EQ(std::memcmp(share->raw.data() + size_t{y} * share->stride(),
                            rgb.raw.data() + size_t{p.y + y} * rgb.stride() + size_t{p.x} * 4, size_t{p.w} * 4),
                0)
          << "row " << y << " of the share at " << p.x << "," << p.y;
  }
}

INSTANTIATE_TEST_SUITE_P(H26x, PeerStreams, ::testing::Values(variz::CodecFormat::H264, variz::CodecFormat::H265),
                         [](const auto& p) { return std::string(variz::codec_format_name(p.param)); });

}  // namespace
}  // namespace dadodur
