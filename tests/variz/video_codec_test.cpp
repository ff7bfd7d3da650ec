/*
 * Runs VideoEncoder and VideoDecoder against in-memory options and a fake hardware layer, and
 * checks which implementation is built, what is logged, which errors come back and which pixels
 * result. The software codec tests turn desktop scene frames into VideoFrame messages with the
 * fixture's encode helper, hand them to a decoder and compare the picture with the same scene
 * frame. The hardware tests set fields of the fake first, then create the codec and read back what
 * the fake recorded. gtest constructs a new fixture, and with it a new context, for each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kmr_common/log/log.hpp"
#include "tests/variz/codec_fakes.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "variz/common/video_decoder.hpp"
#include "variz/common/video_encoder.hpp"

namespace variz {
namespace {

using Prefer = kmr::SupportedDecoding::PreferCodec;

class Facades : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryCodecOptions> options = std::make_shared<MemoryCodecOptions>();
  std::shared_ptr<testing::FakeHw> hw = std::make_shared<testing::FakeHw>();
  testing::FakeSystemInfo sys;
  // Must stay the last member: members are initialised in declaration order, and this one is built
  // from the three above. Tests go on changing and reading hw after this point through the shared
  // pointer.
  CodecContext ctx{options, hw, sys};

  // n frames of the desktop scene, one VideoFrame each.
  std::vector<kmr::VideoFrame> encode(const EncoderCfg& cfg, uint32_t w, uint32_t h, int n, bool i444 = false) {
    auto enc = VideoEncoder::create(cfg, i444, ctx);
    EXPECT_TRUE(enc.ok()) << enc.error();
    testing::DesktopScene scene(w, h);
    std::vector<kmr::VideoFrame> out;
    std::vector<uint8_t> yuv, tmp;
    for (int i = 0; i < n; ++i) {
      // The target layout is the one the encoder reports, not one worked out from w and h, because
      // strides and chroma size depend on the encoder that was built.
      EXPECT_TRUE(convert_to_yuv(scene.frame(i), enc->encoder().yuvfmt(), yuv, tmp).ok());
      // The timestamp grows by 33 per frame, so three frames carry 0, 33 and 66.
      auto vf = enc->encoder().encode_to_message(EncodeInput{std::span<const uint8_t>(yuv)}, i * 33);
      EXPECT_TRUE(vf.ok()) << vf.error();
      out.push_back(*vf);
    }
    return out;
  }
};

TEST_F(Facades, EncoderPicksTheImplementationByConfiguration) {
  struct Case {
    EncoderCfg cfg;
    kmr::VideoFrame::UnionCase member;
  };
  for (const auto& c : {Case{VpxEncoderConfig{320, 240, 1.0f, VpxVideoCodecId::VP8, {}}, kmr::VideoFrame::UnionCase::kVp8s},
                        Case{VpxEncoderConfig{320, 240, 1.0f, VpxVideoCodecId::VP9, {}}, kmr::VideoFrame::UnionCase::kVp9s},
                        Case{AomEncoderConfig{320, 240, 1.0f, {}}, kmr::VideoFrame::UnionCase::kAv1s}}) {
    auto frames = encode(c.cfg, 320, 240, 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].union_case(), c.member);
    const auto& first = c.member == kmr::VideoFrame::UnionCase::kVp8s   ? frames[0].vp8s()
                        : c.member == kmr::VideoFrame::UnionCase::kVp9s ? frames[0].vp9s()
                                                                        : frames[0].av1s();
    ASSERT_FALSE(first.frames.empty());
    // Only the first message is checked for a key frame; a decoder that joins at the start needs
    // one.
    EXPECT_TRUE(first.frames[0].key);
    EXPECT_EQ(frames[0].display, 0);
  }
  auto enc = VideoEncoder::create(VpxEncoderConfig{320, 240, 1.0f, VpxVideoCodecId::VP9, {}}, false, ctx);
  ASSERT_TRUE(enc.ok());
  EncoderApi& e = enc->encoder();
  EXPECT_TRUE(e.support_changing_quality() && e.latency_free());
  EXPECT_FALSE(e.is_hardware());
  // A software encoder takes pixel buffers only, so a texture must come back as an error result.
  // The text is compared exactly, spelling included.
  auto tex = e.encode_to_message(EncodeInput{TextureFrame{1}}, 0);
  ASSERT_FALSE(tex.ok());
  EXPECT_EQ(tex.error(), "not pixelfbuffer frame");
}

TEST_F(Facades, EncoderLogsItsConfiguration) {
  // The message is logged while create runs, so the capture has to be open before the call.
  kmr_common::log::ScopedCapture cap;
  ASSERT_TRUE(VideoEncoder::create(AomEncoderConfig{320, 240, 1.0f, 30}, true, ctx).ok());
  EXPECT_TRUE(cap.contains(
      "new encoder: AOM(AomEncoderConfig { width: 320, height: 240, quality: 1.0, keyframe_interval: Some(30) }), "
      "i444: true"));
}

TEST_F(Facades, HardwareEncoderNeverGets444) {
  // Asks for 4:4:4 on purpose: the request must not stop the hardware encoder from being built,
  // exactly once and under the configured name.
  auto enc = VideoEncoder::create(HwRamEncoderConfig{"h264_fake", {}, 1920, 1080, 1.0f, {}}, true, ctx);
  ASSERT_TRUE(enc.ok());
  EXPECT_TRUE(enc->encoder().is_hardware());
  ASSERT_EQ(hw->created.size(), 1u);
  EXPECT_EQ(hw->created[0].name, "h264_fake");
}

TEST_F(Facades, FailedHardwareEncoderIsWithdrawnAndLeavesVp9) {
  hw->encoders = {CodecFormat::H264};
  hw->encoder_error = "boom";
  ctx.negotiation().update(EncodingUpdate::update(1, VideoDecoder::supported_decodings(std::nullopt, false, {}, {})));
  kmr::SupportedDecoding all;
  all.ability_vp9 = all.ability_vp8 = all.ability_av1 = all.ability_h264 = all.ability_h265 = 1;
  ctx.negotiation().update(EncodingUpdate::update(1, all));
  // Proves the starting point. The fake offers an H264 encoder and peer 1 now claims to decode all
  // five formats, so H264 is chosen; without this check, the VP9 result at the end could not be
  // put down to the failure.
  ASSERT_EQ(ctx.negotiation().negotiated_codec(), CodecFormat::H264);

  // Opened only after the updates above, so that the "encoder: AV1" line found below comes from
  // the failed create and not from the earlier negotiation.
  kmr_common::log::ScopedCapture cap;
  auto enc = VideoEncoder::create(HwRamEncoderConfig{"h264_fake", {}, 1920, 1080, 1.0f, {}}, false, ctx);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error(), "boom");
  EXPECT_TRUE(cap.contains("new hw encoder failed: boom, clear config"));
  EXPECT_EQ(hw->cleared, 1);
  // The renegotiation after clearing picks AV1, but the service builds VP9 next.
  EXPECT_TRUE(cap.contains("encoder: AV1"));
  EXPECT_EQ(ctx.negotiation().negotiated_codec(), CodecFormat::VP9);
  // The failed format is also gone from the usable encodings, not merely passed over in the
  // current choice.
  EXPECT_FALSE(ctx.negotiation().usable_encoding()->h264);
}

TEST_F(Facades, DecoderForUnknownFormatIsInvalid) {
  kmr_common::log::ScopedCapture cap;
  VideoDecoder dec(CodecFormat::Unknown, 42, *hw);
  EXPECT_FALSE(dec.valid());
  EXPECT_TRUE(cap.contains("try create new decoder, format: Unknown, _luid: Some(42)"));
  EXPECT_TRUE(cap.contains("unknown codec format, cannot create decoder"));
  EXPECT_TRUE(cap.contains("failed to create Unknown decoder"));
  ImageRgb rgb;
  struct Case {
    kmr::VideoFrame frame;
    std::string error;
  };
  // All six payloads are empty, so each error comes from the missing decoder or the frame type,
  // not from bad data. VP8, VP9 and AV1 report a decoder that is not available, H264 and H265
  // report no support, and rgb falls through to the general error.
  std::vector<Case> cases(6);
  cases[0].frame.set_vp9s({});
  cases[0].error = "vp9 decoder not available";
  cases[1].frame.set_vp8s({});
  cases[1].error = "vp8 decoder not available";
  cases[2].frame.set_av1s({});
  cases[2].error = "av1 decoder not available";
  cases[3].frame.set_h264s({});
  cases[3].error = "don't support h264!";
  cases[4].frame.set_h265s({});
  cases[4].error = "don't support h265!";
  cases[5].frame.set_rgb({});
  cases[5].error = "unsupported video frame type!";
  for (const auto& c : cases) {
    auto r = dec.handle_video_frame(c.frame, rgb, nullptr);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Facades, DecoderConvertsOnlyTheLastPictureOfABatch) {
  auto frames = encode(VpxEncoderConfig{640, 480, 1.0f, VpxVideoCodecId::VP9, {}}, 640, 480, 3);
  kmr::VideoFrame batch;
  kmr::EncodedVideoFrames all;
  // Order matters: frames after the key frame are predicted from earlier ones. The call to at(0)
  // throws if a message holds no packet, instead of reading past the end.
  for (const auto& f : frames) all.frames.push_back(f.vp9s().frames.at(0));
  batch.set_vp9s(all);

  VideoDecoder dec(CodecFormat::VP9, std::nullopt, *hw);
  ASSERT_TRUE(dec.valid());
  ImageRgb rgb;
  rgb.fmt = ImageFormat::ARGB;
  rgb.align = 64;
  // Starts at the value that is not expected, so finding I420 afterwards proves that the decoder
  // wrote it.
  kmr::Chroma chroma = kmr::Chroma::I444;
  auto r = dec.handle_video_frame(batch, rgb, &chroma);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(chroma, kmr::Chroma::I420);
  ASSERT_EQ(rgb.w, 640u);
  ASSERT_EQ(rgb.h, 480u);
  testing::DesktopScene scene(640, 480);
  const auto& last = scene.frame(2);
  double last_psnr = testing::psnr_bgra(last.data.data(), last.stride, rgb.raw.data(), rgb.stride(), 640, 480);
  const auto& first = scene.frame(0);
  double first_psnr = testing::psnr_bgra(first.data.data(), first.stride, rgb.raw.data(), rgb.stride(), 640, 480);
  EXPECT_GT(last_psnr, 30.0);
  // The first scene frame also resembles the last one, so a high score alone would not show which
  // picture was converted. The margin does: if the last scores 40 dB, the first must stay below
  // 37.
  EXPECT_GT(last_psnr, first_psnr + 3.0);

  kmr::VideoFrame empty;
  empty.set_vp9s({});
  r = dec.handle_video_frame(empty, rgb, &chroma);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);  // flushed, nothing new
}

TEST_F(Facades, PictureBeforeAFailingFrameStillReachesTheUi) {
  auto frames = encode(VpxEncoderConfig{320, 240, 1.0f, VpxVideoCodecId::VP8, {}}, 320, 240, 1);
  kmr::EncodedVideoFrames batch = frames[0].vp8s();
  kmr::EncodedVideoFrame junk;
  junk.data = kmr_common::Bytes(std::vector<uint8_t>(32, 0xa5));
  // The junk follows a good key frame, so a picture has already been decoded when the error
  // occurs.
  batch.frames.push_back(junk);
  kmr::VideoFrame vf;
  vf.set_vp8s(batch);

  VideoDecoder dec(CodecFormat::VP8, std::nullopt, *hw);
  ImageRgb rgb;
  rgb.fmt = ImageFormat::ARGB;
  auto r = dec.handle_video_frame(vf, rgb, nullptr);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(rgb.w, 320u);
  // The call failed, yet the output is complete: 320 x 4 = 1280 bytes per row, times 240 rows, is
  // 307200 bytes.
  ASSERT_EQ(rgb.raw.size(), 320u * 4 * 240);
  testing::DesktopScene scene(320, 240);
  const auto& src = scene.frame(0);
  EXPECT_GT(testing::psnr_bgra(src.data.data(), src.stride, rgb.raw.data(), rgb.stride(), 320, 240), 30.0);
}

TEST_F(Facades, DecoderOutputLayouts) {
  // 1366 wide: ARGB rows of 5464 bytes padded to 5504 at alignment 64.
  auto frames = encode(AomEncoderConfig{1366, 768, 1.0f, {}}, 1366, 768, 1);
  testing::DesktopScene scene(1366, 768);
  const auto& src = scene.frame(0);
  // A pixel of the moving window's title bar, whose red and blue differ.
  const uint32_t x = 1366 / 3 + 50, y = 768 / 3 + 12;
  const uint8_t* s = src.data.data() + y * src.stride + x * 4;  // B, G, R, A
  // Guards the test itself: the comparison below allows a difference of 12, so swapped red and
  // blue would go unnoticed at a pixel where the two are nearly equal.
  ASSERT_GT(std::abs(int{s[0]} - int{s[2]}), 60);
  struct Case {
    ImageFormat fmt;
    uint32_t stride;
    // With {2, 1, 0}, output byte 0 is compared with s[2], the red byte of the source. Alpha is
    // left out.
    std::vector<int> order;  // index into the BGRA source per output byte
  };
  for (const auto& c : {Case{ImageFormat::ARGB, 5504, {0, 1, 2}}, Case{ImageFormat::ABGR, 5504, {2, 1, 0}},
                        Case{ImageFormat::Raw, 4098, {2, 1, 0}}}) {
    // A new decoder for each layout, so that each decodes the same key frame from a clean state.
    VideoDecoder dec(CodecFormat::AV1, std::nullopt, *hw);
    ImageRgb rgb;
    rgb.fmt = c.fmt;
    // Raw rows are 1366 x 3 = 4098 bytes, already a multiple of 2, so they get no padding.
    rgb.align = c.fmt == ImageFormat::Raw ? 2 : 64;
    // A null chroma pointer is accepted by callers that do not need the format.
    auto r = dec.handle_video_frame(frames[0], rgb, nullptr);
    ASSERT_TRUE(r.ok() && *r) << image_format_name(c.fmt);
    EXPECT_EQ(rgb.stride(), c.stride) << image_format_name(c.fmt);
    EXPECT_EQ(rgb.raw.size(), size_t{c.stride} * 768);
    const uint8_t* d = rgb.raw.data() + y * rgb.stride() + x * bytes_per_pixel(c.fmt);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[i], s[c.order[i]], 12) << image_format_name(c.fmt) << " byte " << i;
  }
}

TEST_F(Facades, I444StreamAsRawIsRefused) {
  ctx.negotiation().update(EncodingUpdate::check());
  auto frames = encode(VpxEncoderConfig{320, 240, 1.0f, VpxVideoCodecId::VP9, {}}, 320, 240, 1, true);
  VideoDecoder dec(CodecFormat::VP9, std::nullopt, *hw);
  ImageRgb rgb;
  rgb.fmt = ImageFormat::Raw;
  kmr::Chroma chroma = kmr::Chroma::I420;
  kmr_common::log::ScopedCapture cap;
  auto r = dec.handle_video_frame(frames[0], rgb, &chroma);
  ASSERT_TRUE(r.ok());
  // An output format that cannot be produced is not an error here: the result is ok with false,
  // the reason goes to the log, and chroma is still set to that of the stream.
  EXPECT_FALSE(*r);
  EXPECT_EQ(chroma, kmr::Chroma::I444);
  EXPECT_TRUE(cap.contains("unsupported pixfmt: I444"));

  rgb.fmt = ImageFormat::ABGR;
  // The same frame now gives a picture, so the refusal above depends on the Raw output and not on
  // the stream.
  VideoDecoder again(CodecFormat::VP9, std::nullopt, *hw);
  r = again.handle_video_frame(frames[0], rgb, &chroma);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

TEST_F(Facades, HardwarePathReportsI420AndPassesNoPictureYet) {
  hw->decoders = {CodecFormat::H264};
  hw->decoder_answer = false;  // the decoder holds the frame back
  VideoDecoder dec(CodecFormat::H264, std::nullopt, *hw);
  ASSERT_TRUE(dec.valid());
  kmr::VideoFrame vf;
  // The payload can be empty because the fake's preset answer, not the data, decides the result.
  vf.set_h264s({});
  ImageRgb rgb;
  kmr::Chroma chroma = kmr::Chroma::I444;
  auto r = dec.handle_video_frame(vf, rgb, &chroma);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(chroma, kmr::Chroma::I420);

  kmr_common::log::ScopedCapture cap;
  // Only H264 is in the fake's decoder list. A failed creation leaves an object that reports
  // itself invalid, with the reason in the log.
  VideoDecoder missing(CodecFormat::H265, std::nullopt, *hw);
  EXPECT_FALSE(missing.valid());
  EXPECT_TRUE(cap.contains("create H265 ram decoder failed: no decoder"));
  VideoDecoder vp9(CodecFormat::VP9, std::nullopt, *hw);
  // The frame's own type selects the decoder, so a valid VP9 decoder still refuses an H264
  // message.
  r = vp9.handle_video_frame(vf, rgb, &chroma);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "don't support h264!");
}

}  // namespace
}  // namespace variz
