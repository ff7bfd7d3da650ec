/*
 * Drives the encoder and decoder wrappers against the linked libavcodec and checks the option,
 * layout, signature and log helpers they rest on. Most codec tests build a context, encode
 * synthetic pictures and feed the packets to a decoder whose result code, picture count and planes
 * are then checked. Tests that need a particular encoder look it up first and skip or pass over it
 * when it is absent, so results depend on the local FFmpeg build and hardware. Log output is
 * checked through a scoped capture, which has to exist before the call that logs. The log level is
 * process-wide, so the test that raises it also puts it back to info.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstdlib>

#include "dadodur/log_bridge.hpp"
#include "kmr_common/base/utf8.hpp"
#include "dadodur/native_decoder.hpp"
#include "dadodur/native_encoder.hpp"
#include "dadodur/probe.hpp"
#include "dadodur/test_units.hpp"
#include "dadodur/vendor_options.hpp"
#include "kmr_common/log/log.hpp"

namespace dadodur {
namespace {

// Tells only that the encoder is compiled into libavcodec. A hardware encoder found here may still
// fail to open without its device.
bool have_encoder(const char* name) { return avcodec_find_encoder_by_name(name) != nullptr; }

// Asks for NV12 but stores whatever encoder_pixfmt returns for the name, so tests must read the
// format back from the context instead of assuming NV12. Fields not set here keep their defaults.
EncodeContext ctx_for(const std::string& name, int w = 640, int h = 360) {
  EncodeContext c;
  c.name = name;
  c.width = w;
  c.height = h;
  c.pixfmt = encoder_pixfmt(name, kAvPixFmtNv12);
  c.kbs = 1000;
  return c;
}

// offset holds the starts of the planes after the first, so offset[0] is where chroma begins and
// NV12 leaves offset[1] at 0. With linesizes of 1280, NV12 chroma starts at 1280 * 720 = 921600
// and the length is 921600 + 460800 = 1382400. Linesizes are read from the result, as they may be
// wider than the picture.
TEST(FrameLayout, Nv12AndI420) {
  auto nv12 = linesize_offset_length(kAvPixFmtNv12, 1280, 720, 0);
  ASSERT_TRUE(nv12);
  EXPECT_EQ(nv12->offset[0], nv12->linesize[0] * 720);
  EXPECT_EQ(nv12->offset[1], 0);
  EXPECT_EQ(nv12->length, nv12->linesize[0] * 720 + nv12->linesize[1] * 720 / 2);
  auto i420 = linesize_offset_length(kAvPixFmtYuv420p, 1280, 720, 0);
  ASSERT_TRUE(i420);
  EXPECT_EQ(i420->offset[1], i420->offset[0] + i420->linesize[1] * 720 / 2);
  EXPECT_EQ(i420->length, i420->offset[1] + i420->linesize[2] * 720 / 2);
  EXPECT_FALSE(linesize_offset_length(4 /* YUV422P */, 64, 64, 0));
}

// The third case builds a nine-character string with a NUL inside. Passed on as a C string it
// would end after "libx264" and name a real encoder, so the name has to be checked at its full
// length.
TEST(EncoderCreate, RefusesOddSizesAndBadNames) {
  EXPECT_FALSE(Encoder::create(ctx_for("libx264", 1921, 1080)));
  EXPECT_FALSE(Encoder::create(ctx_for("libx264", 1920, 1081)));
  EXPECT_FALSE(Encoder::create(ctx_for(std::string("libx264\0x", 9))));
  EXPECT_FALSE(Encoder::create(ctx_for("no_such_encoder")));
}

TEST(EncoderCreate, GpuFromEnvironment) {
  struct Case {
    const char* text;
    int32_t gpu;
  };
  // Unset, empty, non-numeric and out-of-range text all give -1; 99999999999 does not fit in
  // int32_t. A negative number that parses, such as -3, is passed through unchanged.
  const Case cases[] = {{nullptr, -1}, {"", -1}, {"x1", -1}, {"1", 1}, {"-3", -3}, {"99999999999", -1}};
  for (const auto& c : cases) EXPECT_EQ(parse_gpu(c.text), c.gpu) << (c.text ? c.text : "unset");
}

TEST(EncoderNames, FormatFromName) {
  EXPECT_EQ(Encoder::format_from_name("libx264"), DataFormat::H264);
  EXPECT_EQ(Encoder::format_from_name("h264_vaapi"), DataFormat::H264);
  EXPECT_EQ(Encoder::format_from_name("libx265"), DataFormat::H265);
  EXPECT_EQ(Encoder::format_from_name("hevc_videotoolbox"), DataFormat::H265);
  EXPECT_EQ(Encoder::format_from_name("libvpx-vp9"), DataFormat::VP9);
  EXPECT_FALSE(Encoder::format_from_name("mjpeg"));
}

// The parameter is the libavcodec encoder name; each test derives the matching decoder name from
// it.
class SoftwareCodecs : public ::testing::TestWithParam<const char*> {};

// One frame in, one key packet out, and FFmpeg's software decoder takes it.
TEST_P(SoftwareCodecs, EncodeOneKeyPacketAndDecode) {
  const std::string name = GetParam();
  if (!have_encoder(name.c_str())) GTEST_SKIP() << name << " is not in this libavcodec";
  auto enc = Encoder::create(ctx_for(name));
  ASSERT_TRUE(enc);
  // Every byte is 128, which is mid-grey luma and neutral chroma, so the same fill works for NV12
  // and YUV420P.
  std::vector<uint8_t> yuv(static_cast<size_t>(enc->layout().length), 128);
  auto out = enc->encode(yuv, 40);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ((*out)->size(), 1u);
  EXPECT_EQ((*out)->front().key, 1);
  EXPECT_EQ((*out)->front().pts, 40);
  // Copies the bytes, so the later calls on the encoder cannot affect the packet that is decoded
  // below.
  const auto packet = (*out)->front().data;

  // A buffer one byte short is refused before FFmpeg sees it.
  const auto& l = enc->layout().linesize;
  // Chroma planes have half the rows, hence half of each chroma linesize times the full 360. With
  // linesizes 640 and 640, NV12 needs (640 + 320) * 360 = 345600 bytes; YUV420P with 640, 320 and
  // 320 comes to the same.
  const int64_t need = enc->ctx().pixfmt == kAvPixFmtNv12 ? (l[0] + l[1] / 2) * 360 : (l[0] + l[1] / 2 + l[2] / 2) * 360;
  std::vector<uint8_t> shorter(static_cast<size_t>(need) - 1);
  EXPECT_EQ(enc->encode_code(shorter, 80), -1);
  // A rate of 0 is accepted and reported as success, not as an error.
  EXPECT_TRUE(enc->set_bitrate(0));
  EXPECT_TRUE(enc->set_bitrate(2000));

  auto dec = Decoder::create(DecodeContext{is_h264_name(name) ? "h264" : "hevc", kHwDeviceNone, 2});
  ASSERT_TRUE(dec);
  auto pics = dec->decode(packet);
  ASSERT_TRUE(pics);
  ASSERT_EQ((*pics)->size(), 1u);
  const auto& pic = (*pics)->front();
  EXPECT_EQ(pic.width, 640);
  EXPECT_EQ(pic.height, 360);
  EXPECT_TRUE(pic.key);
  ASSERT_EQ(pic.data.size(), 3u);  // FFmpeg's software decoders give YUV420P
  // The plane size follows the decoder's linesize, not the width of 640, so row padding is counted
  // too. The last argument selects a chroma plane, with half the rows.
  EXPECT_EQ(pic.data[0].size(), plane_size(pic.linesize[0], 360, false));
  EXPECT_EQ(pic.data[1].size(), plane_size(pic.linesize[1], 360, true));
}

// Each packet's picture is copied into the planes the former one had: no
// picture-sized allocation per frame.
TEST_P(SoftwareCodecs, APictureReusesTheFormerPicturesPlanes) {
  const std::string name = GetParam();
  if (!have_encoder(name.c_str())) GTEST_SKIP() << name << " is not in this libavcodec";
  auto enc = Encoder::create(ctx_for(name));
  ASSERT_TRUE(enc);
  auto dec = Decoder::create(DecodeContext{is_h264_name(name) ? "h264" : "hevc", kHwDeviceNone, 1});
  ASSERT_TRUE(dec);
  // Holds addresses for comparison only. They are not read through after the next decode, which
  // may overwrite what they point at.
  std::vector<const uint8_t*> planes;
  // Three distinct brightness levels make sure that a reused plane really received the new
  // picture; equal addresses alone would also be seen if nothing had been copied.
  for (const uint8_t fill : {60, 200, 120}) {
    SCOPED_TRACE(int{fill});
    std::vector<uint8_t> yuv(static_cast<size_t>(enc->layout().length), fill);
    auto out = enc->encode(yuv, 40);
    ASSERT_TRUE(out.ok()) << out.error();
    std::optional<std::vector<DecodeFrame>*> pics;
    for (const auto& packet : **out) pics = dec->decode(packet.data);
    ASSERT_TRUE(pics && (*pics)->size() == 1u);
    const auto& y = (*pics)->front().data.at(0);
    // The plane has 360 rows, so half its size is the first pixel of row 180, which lies in the
    // picture and not in row padding. The margin of 3 allows for lossy coding.
    EXPECT_NEAR(y[y.size() / 2], fill, 3);
    planes.push_back(y.data());
  }
  EXPECT_EQ(planes[1], planes[0]);
  EXPECT_EQ(planes[2], planes[0]);
}

INSTANTIATE_TEST_SUITE_P(Libx, SoftwareCodecs, ::testing::Values("libx264", "libx265"));

// VAAPI needs a render node and a driver; the software path above runs everywhere.
TEST(HardwareCodecs, VaapiEncodesWhenADeviceExists) {
  const HwProbe p = probe_hardware();
  // A missing device is a skip, not a failure; past this point the encoder is expected to open and
  // work.
  if (!p.h264_encoder) GTEST_SKIP() << "no VAAPI device (render node, driver or h264_vaapi) on this machine";
  auto enc = Encoder::create(ctx_for("h264_vaapi"));
  ASSERT_TRUE(enc);
  std::vector<uint8_t> yuv(static_cast<size_t>(enc->layout().length), 128);
  auto out = enc->encode(yuv, 0);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ((*out)->front().key, 1);
}

TEST(HardwareCodecs, SignaturePacksTheProbe) {
  // Each field takes one byte, the first being the highest. {0, 1, 1, 0} becomes 0x00010100 and
  // {1, 0, 0, 1} becomes 0x01000001.
  EXPECT_EQ(signature_of(HwProbe{0, 1, 1, 0}), 0x10100u);
  EXPECT_EQ(signature_of(HwProbe{1, 0, 0, 1}), 0x1000001u);
  // Holds only if two probes in a row on the same machine give the same answer.
  EXPECT_EQ(hardware_signature(), signature_of(probe_hardware()));
}

TEST(Decoder, RefusesBadInputs) {
  EXPECT_FALSE(Decoder::create(DecodeContext{"vp9", kHwDeviceNone, 1}));
  EXPECT_FALSE(Decoder::create(DecodeContext{"h264_nonexistent", kHwDeviceNone, 1}));
  auto d = Decoder::create(DecodeContext{"h264", kHwDeviceNone, 1});
  ASSERT_TRUE(d);
  kmr_common::log::ScopedCapture cap;
  int32_t code = 0;
  // Empty input yields no picture list, sets the code to -1 and logs the reason. The junk below
  // ends with the same code although it is not empty.
  EXPECT_FALSE(d->decode({}, &code));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(cap.contains("[FFMPEG_RAM_DEC] illegal decode parameter"));
  const uint8_t junk[] = {0, 0, 0, 1, 0x09, 0xF0};  // an access unit delimiter alone: no picture
  EXPECT_FALSE(d->decode(junk, &code));
  EXPECT_EQ(code, -1);
}

// Returns the packets in encoding order, or an empty list when the encoder cannot be created.
// Frames that fail to encode are left out silently, so callers must check the count before they
// use an index as a frame number.
std::vector<std::vector<uint8_t>> encode_stream(const char* name, int n) {
  std::vector<std::vector<uint8_t>> out;
  auto enc = Encoder::create(ctx_for(name, 320, 240));
  if (!enc) return out;
  std::vector<uint8_t> yuv(static_cast<size_t>(enc->layout().length));
  for (int i = 0; i < n; ++i) {
    // A ramp that shifts by 17 per frame, so consecutive pictures differ. Byte 100 of frame 2 is
    // 500 + 34 = 534, which wraps to 22.
    for (size_t k = 0; k < yuv.size(); ++k) yuv[k] = static_cast<uint8_t>(k * 5 + static_cast<size_t>(i) * 17);
    auto r = enc->encode(yuv, i * 33);
    if (r.ok())
      for (auto& f : **r) out.push_back(std::move(f.data));
  }
  return out;
}

// A 4:4:4 H.264 stream straight from libavcodec: pictures the decoder hands
// out in a format it cannot pass on.
std::vector<std::vector<uint8_t>> encode_444(int n) {
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = 64;
  c->height = 64;
  c->pix_fmt = AV_PIX_FMT_YUV444P;
  c->time_base = AVRational{1, 30};
  // Makes every picture a key picture, so each packet can be decoded without the others.
  c->gop_size = 1;
  c->max_b_frames = 0;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  AVFrame* f = av_frame_alloc();
  AVPacket* p = av_packet_alloc();
  if (avcodec_open2(c, codec, nullptr) == 0) {
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    if (av_frame_get_buffer(f, 0) == 0) {
      // Runs once more than there are pictures. With n = 4, passes 0 to 3 send pictures and pass 4
      // sends a null frame, which flushes packets the encoder still holds.
      for (int i = 0; i <= n; ++i) {
        // One frame is reused for all pictures and the encoder may still hold a reference to its
        // buffer, so it is made writable before the new pixels go in.
        if (i < n) {
          (void)av_frame_make_writable(f);
          for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < 64; ++y)
              for (int x = 0; x < 64; ++x) f->data[plane][y * f->linesize[plane] + x] = static_cast<uint8_t>(x + y + i * 9);
          f->pts = i;
        }
        if (avcodec_send_frame(c, i < n ? f : nullptr) != 0) break;
        // One send may yield no packet or several; the loop ends when the encoder wants more input
        // or is fully drained. The payload is copied out before the packet is unreferenced.
        while (avcodec_receive_packet(c, p) == 0) {
          out.emplace_back(p->data, p->data + p->size);
          av_packet_unref(p);
        }
      }
    }
  }
  // Reached whether or not opening succeeded, so the packet, frame and context are released on
  // both paths.
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

// A stream of a picture format the decoder cannot hand out is said once per
// decoder, not once per picture.
TEST(Decoder, AnUnsupportedPictureFormatIsSaidOncePerDecoder) {
  if (!have_encoder("libx264")) GTEST_SKIP() << "libx264 is not in this libavcodec";
  auto stream = encode_444(4);
  ASSERT_GE(stream.size(), 4u);
  kmr_common::log::ScopedCapture cap;
  // Four pictures go to each of two decoders. One message per picture would give eight and one per
  // process would give one; the expected two shows that the state belongs to the decoder.
  for (int round = 0; round < 2; ++round) {
    auto d = Decoder::create(DecodeContext{"h264", kHwDeviceNone, 1});
    ASSERT_TRUE(d);
    for (const auto& packet : stream) {
      auto pictures = d->decode(packet);
      if (pictures) {
        EXPECT_TRUE((*pictures)->empty());
      }
    }
  }
  EXPECT_EQ(cap.count("unsupported pixfmt"), 2u);
}

// A lost reference is reported by the decoder whose stream lost it, not by another one.
TEST(Decoder, MissingReferenceBelongsToItsDecoder) {
  if (!have_encoder("libx265")) GTEST_SKIP() << "libx265 is not in this libavcodec";
  auto stream = encode_stream("libx265", 3);
  ASSERT_EQ(stream.size(), 3u);
  // Both decoders start from packet 0. One then skips to packet 2 while the other gets packet 1,
  // so a flag shared between them would show up as an error in the intact stream.
  auto lossy = Decoder::create(DecodeContext{"hevc", kHwDeviceNone, 1});
  auto clean = Decoder::create(DecodeContext{"hevc", kHwDeviceNone, 1});
  ASSERT_TRUE(lossy && clean);
  ASSERT_TRUE(lossy->decode(stream[0]));
  ASSERT_TRUE(clean->decode(stream[0]));
  int32_t code = 0;
  (void)lossy->decode(stream[2], &code);  // frame 1 never arrived
  // A lost reference has its own code, apart from the -1 given for refused input.
  EXPECT_EQ(code, -2);
  EXPECT_TRUE(clean->decode(stream[1], &code)) << code;
  EXPECT_EQ(code, 0);
  (void)lossy->decode(stream[2], &code);
  EXPECT_NE(code, -2) << "the flag was taken by the first -2";
}

TEST(Decoder, PlaneSizes) {
  EXPECT_EQ(plane_size(1920, 1080, false), 2073600u);
  EXPECT_EQ(plane_size(1920, 1080, true), 1036800u);
  // A negative linesize gives 0; converted straight to an unsigned size it would become a huge
  // allocation.
  EXPECT_EQ(plane_size(-1, 1080, false), 0u);
}

// Each built-in unit must give its picture from a single decode call, with no further packet or
// flush to push it out.
TEST(Decoder, BuiltInUnitsDecode) {
  for (auto [name, unit] : {std::pair{"h264", h264_test_unit()}, std::pair{"hevc", h265_test_unit()}}) {
    auto d = Decoder::create(DecodeContext{name, kHwDeviceNone, 4});
    ASSERT_TRUE(d) << name;
    auto pics = d->decode(unit);
    ASSERT_TRUE(pics) << name;
    ASSERT_EQ((*pics)->size(), 1u) << name;
    EXPECT_EQ((*pics)->front().width, 1280);
    EXPECT_EQ((*pics)->front().height, 720);
  }
}

TEST(SelfTests, FindLibxEncodersAndSoftwareDecoders) {
  EncodeContext ctx = ctx_for("", 1280, 720);
  // The name is empty here, so the format is set outright instead of relying on what the lookup
  // returns for an empty name.
  ctx.pixfmt = kAvPixFmtNv12;
  auto enc = Encoder::available_encoders(ctx, std::nullopt);
  if (have_encoder("libx264")) {
    EXPECT_TRUE(std::any_of(enc.begin(), enc.end(), [](const CodecInfo& c) { return c.name == "libx264"; }));
  }
  if (have_encoder("libx265")) {
    EXPECT_TRUE(std::any_of(enc.begin(), enc.end(), [](const CodecInfo& c) { return c.name == "libx265"; }));
  }
  auto dec = Decoder::available_decoders();
  ASSERT_GE(dec.size(), 2u);
  const auto soft = CodecInfo::soft();
  // The software decoders close the list, H.264 before H.265, so they are present even when no
  // hardware decoder is found.
  EXPECT_EQ(dec[dec.size() - 2], *soft.h264);
  EXPECT_EQ(dec.back(), *soft.h265);
}

TEST(SelfTests, OneEntryPerFormat) {
  if (!have_encoder("libx264")) GTEST_SKIP() << "libx264 is not in this libavcodec";
  EncodeContext ctx = ctx_for("", 320, 240);
  // Two entries share the H.264 format and the one with priority 1 is kept over the one with 2.
  // The encoder that does not exist yields nothing, even though its priority is 0.
  auto r = Encoder::test_encoders(ctx, {CodecInfo{"libx264", std::nullopt, DataFormat::H264, 1, kHwDeviceNone},
                                        CodecInfo{"libx264", std::nullopt, DataFormat::H264, 2, kHwDeviceNone},
                                        CodecInfo{"missing", std::nullopt, DataFormat::H265, 0, kHwDeviceNone}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].priority, 1);
}

// ---------------------------------------------------------------- options

struct Ctx {
  AVCodecContext* c = avcodec_alloc_context3(nullptr);
  ~Ctx() { avcodec_free_context(&c); }
};

TEST(VendorOptions, CodecContextFields) {
  struct Case {
    const char* name;
    int gop;
    int kbs;
    int gop_size;
    // A value of -1 marks a row where the rate must stay at libavcodec's default; the loop
    // compares with the value read before the call.
    int64_t bit_rate;
    int64_t rc_max_rate;
    int profile;
  };
  // A gop of 0 gives a limit that depends on the encoder: INT_MAX for VideoToolbox, 32767 for
  // VAAPI. The QSV row expects 65535 for a request of 40000. Its 2000 kbs become a maximum rate of
  // 2000000 and a target one bit lower, so the two differ.
  const Case cases[] = {
      {"hevc_videotoolbox", 0, 1000, INT_MAX, 1000000, 0, FF_PROFILE_HEVC_MAIN},
      {"h264_qsv", 40000, 2000, 65535, 1999999, 2000000, FF_PROFILE_H264_HIGH},
      {"hevc_vaapi", 0, 0, 32767, -1, 0, FF_PROFILE_HEVC_MAIN},
      {"libx264", 60, 500, 60, 500000, 500000, FF_PROFILE_H264_HIGH},  // a VBV of the rate
  };
  for (const auto& c : cases) {
    Ctx ctx;
    const int64_t default_rate = ctx.c->bit_rate;
    set_av_codec_ctx(ctx.c, c.name, c.kbs, c.gop, 30);
    EXPECT_EQ(ctx.c->gop_size, c.gop_size) << c.name;
    EXPECT_EQ(ctx.c->bit_rate, c.bit_rate < 0 ? default_rate : c.bit_rate) << c.name;
    EXPECT_EQ(ctx.c->rc_max_rate, c.rc_max_rate) << c.name;
    EXPECT_EQ(ctx.c->profile, c.profile) << c.name;
    EXPECT_EQ(ctx.c->time_base.num, 1);
    // Timestamps count milliseconds whatever the frame rate of 30 passed in.
    EXPECT_EQ(ctx.c->time_base.den, 1000);
    EXPECT_EQ(ctx.c->max_b_frames, 0);
  }
  Ctx q;
  set_av_codec_ctx(q.c, "h264_qsv", 2000, 0, 30);
  EXPECT_TRUE(change_bit_rate(q.c, "h264_qsv", 2000));
  // Setup left the target at 1999999; a rate change sets target and maximum to the same value. The
  // following change to 0 reports success and leaves the rate alone.
  EXPECT_EQ(q.c->bit_rate, 2000000);
  EXPECT_EQ(q.c->rc_max_rate, 2000000);
  EXPECT_TRUE(change_bit_rate(q.c, "h264_qsv", 0));
  EXPECT_EQ(q.c->bit_rate, 2000000);
  // libx264 takes a new rate with its VBV of half a second.
  Ctx x;
  set_av_codec_ctx(x.c, "libx264", 2000, 0, 30);
  EXPECT_EQ(x.c->rc_buffer_size, 1000000);
  // The buffer has to shrink along with the rate: 200 kbs needs 100000 bits. Left at 1000000, it
  // would hold five seconds of video instead of half a second.
  EXPECT_TRUE(change_bit_rate(x.c, "libx264", 200));
  EXPECT_EQ(x.c->bit_rate, 200000);
  EXPECT_EQ(x.c->rc_max_rate, 200000);
  EXPECT_EQ(x.c->rc_buffer_size, 100000);
}

TEST(VendorOptions, LibxLowLatencyRows) {
  for (const char* name : {"libx264", "libx265"}) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) continue;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    EXPECT_TRUE(set_lantency_free(c->priv_data, name)) << name;
    EXPECT_TRUE(set_rate_control(c, name, 0, -1));  // no row: nothing set
    uint8_t* tune = nullptr;
    // av_opt_get returns a newly allocated string, which the caller frees with av_free.
    ASSERT_GE(av_opt_get(c->priv_data, "tune", 0, &tune), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(tune), "zerolatency");
    av_free(tune);
    avcodec_free_context(&c);
  }
}

// ---------------------------------------------------------------- log bridges

TEST(LogBridge, MissingReferenceIsPerContext) {
  // The addresses of two plain ints serve as the context keys. Taking a flag also clears it, so
  // the second take for the same key returns false.
  int a = 0, b = 0;
  handle_av_log(&a, AV_LOG_ERROR, "Could not find ref with POC 7\n");
  handle_av_log(&b, AV_LOG_WARNING, "Could not find ref with POC 7\n");  // warnings never flag
  EXPECT_FALSE(take_missing_reference_flag(&b));
  EXPECT_TRUE(take_missing_reference_flag(&a));
  EXPECT_FALSE(take_missing_reference_flag(&a));
}

TEST(LogBridge, LevelsAndUtf8) {
  // Must come before the logging calls, or the trace line would be filtered out. The level is set
  // back ahead of the assertions, so a failed one cannot leave trace on for later tests.
  kmr_common::log::set_level(kmr_common::log::Level::trace);
  kmr_common::log::ScopedCapture cap;
  dadodur_log(4, "[*] traced");
  dadodur_log(5, "[*] five");
  dadodur_log(-1, "[*] minus");
  dadodur_log(0, "[*] bad \xC3\x28 utf8");
  dadodur_av_log_callback(AV_LOG_WARNING, "ffmpeg warns\n");
  kmr_common::log::set_level(kmr_common::log::Level::info);
  auto lines = cap.lines();
  // Five calls leave two lines. Levels 5 and -1 are dropped, and so is the text where 0xC3 is
  // followed by 0x28, which is not a continuation byte. The FFmpeg line has its own target and
  // loses its trailing newline.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kmr_common::log::Level::trace);
  EXPECT_EQ(lines[0].target, "dadodur");
  EXPECT_EQ(lines[1].target, "dadodur::ffmpeg");
  EXPECT_EQ(lines[1].message, "ffmpeg warns");
  EXPECT_TRUE(kmr_common::is_valid_utf8("h\xC3\xA9"));
  // 0xE2 opens a three-byte sequence and only one continuation byte follows, so a truncated
  // character counts as invalid.
  EXPECT_FALSE(kmr_common::is_valid_utf8("\xE2\x82"));
}

}  // namespace
}  // namespace dadodur
