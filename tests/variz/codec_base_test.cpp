/*
 * Pins the codec layer's arithmetic and text forms with tables of inputs and exact results.
 * Picture size gives a base bitrate that quality then multiplies; quality also picks the quantizer
 * ranges, and processors, load, memory and a limit give a thread count. Machine figures and clock
 * times are passed in, so those results do not depend on the host.
 */
#include "variz/common/codec_base.hpp"

#include <gtest/gtest.h>

#include "variz/common/encoder_cfg.hpp"

namespace variz {
namespace {

struct BitrateCase {
  uint32_t w, h, kbps;
};

// 640x480 gives 400, and 640x615 has 1.28125 times its pixels: 400 x 1.28125 = 512.5.
TEST(BaseBitrate, NearestRowScaledByPixels) {
  // 640x615 lies exactly between two rows and takes the smaller: 512.5 rounds up.
  for (auto c : {BitrateCase{1920, 1080, 2073}, BitrateCase{2560, 1600, 3333}, BitrateCase{1280, 800, 1074},
                 BitrateCase{640, 480, 400}, BitrateCase{640, 615, 513}, BitrateCase{7680, 4320, 12000}}) {
    EXPECT_EQ(base_bitrate(c.w, c.h), c.kbps) << c.w << "x" << c.h;
  }
}

struct QuantCase {
  float quality;
  QuantizerRange vpx, aom;
};

// Out-of-range quality is clamped: 5.0 gives the ranges of 2.0, and -1.0 those of 0.0. Higher
// quality lowers both ends, as a lower quantizer keeps more detail.
TEST(Quantizers, QualityMapsToLibraryRanges) {
  for (auto c : {QuantCase{1.0f, {18, 47}, {15, 35}}, QuantCase{0.5f, {27, 51}, {19, 40}},
                 QuantCase{2.0f, {0, 37}, {5, 25}}, QuantCase{5.0f, {0, 37}, {5, 25}},
                 QuantCase{0.0f, {36, 56}, {24, 45}}, QuantCase{-1.0f, {36, 56}, {24, 45}}}) {
    EXPECT_EQ(vpx_quantizers(c.quality), c.vpx) << c.quality;
    EXPECT_EQ(aom_quantizers(c.quality), c.aom) << c.quality;
  }
  // The base is 2073. The clamp on the quantizers does not apply here: 3 x 2073 = 6219.
  EXPECT_EQ(target_bitrate(0.5f, 1920, 1080), 1036u);  // 1036.5 truncated
  EXPECT_EQ(target_bitrate(3.0f, 1920, 1080), 6219u);  // not capped
}

struct ThreadCase {
  uint32_t cpus;
  double load;
  uint64_t avail_gib;
  uint32_t limit;
  uint32_t expected;
};

// A load of 9 on 8 cpus still leaves one thread. 16 idle cpus with 5 GiB get 2, while 12 with 64
// GiB get 4, so memory decides there. The last argument cuts the 256-cpu rows.
TEST(CodecThreads, SmallestOfLoadCpusAndMemoryAsPowerOfTwo) {
  for (auto c : {ThreadCase{8, 0.0, 16, 16, 4}, ThreadCase{8, 7.5, 16, 16, 1}, ThreadCase{8, 9.0, 16, 16, 1},
                 ThreadCase{16, 0.0, 5, 64, 2}, ThreadCase{12, 0.0, 64, 64, 4}, ThreadCase{256, 0.0, 1024, 64, 64},
                 ThreadCase{256, 0.0, 1024, 16, 16}, ThreadCase{1, 0.0, 16, 64, 1}}) {
    EXPECT_EQ(codec_thread_count(c.cpus, c.load, c.avail_gib << 30, c.limit), c.expected)
        << c.cpus << " cpus, load " << c.load << ", " << c.avail_gib << " GiB";
  }
}

TEST(CodecThreads, LogLineAtMostOnceInTwoSeconds) {
  ThreadLogGate gate;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(gate.should_log(t0));
  EXPECT_FALSE(gate.should_log(t0 + std::chrono::milliseconds(1999)));
  // The refused call at 1999 ms must not restart the wait, or this one would fail. An accepted
  // call does restart it, so one second later is refused again.
  EXPECT_TRUE(gate.should_log(t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(gate.should_log(t0 + std::chrono::seconds(3)));
}

TEST(CodecErrors, TextForms) {
  EXPECT_EQ(failed_call("len not enough").text, "FailedCall(\"len not enough\")");
  EXPECT_EQ(bad_ptr("x").text, "BadPtr(\"x\")");
  std::string t = errcode_text(3, "variz::common::vpxcodec");
  // rfind from position 0 tests for a prefix. The text must also name this file, the place of the
  // call.
  EXPECT_EQ(t.rfind("errcode=3 variz::common::vpxcodec:", 0), 0u) << t;
  EXPECT_NE(t.find("codec_base_test.cpp:"), std::string::npos) << t;
  EXPECT_TRUE(is_vpx_no_output(vpx_no_output()));
  EXPECT_EQ(vpx_no_output().text, "no valid frame");
}

TEST(EncoderCfg, TextFormAndFormat) {
  EncoderCfg vpx = VpxEncoderConfig{1920, 1080, 1.0f, VpxVideoCodecId::VP9, std::nullopt};
  EXPECT_EQ(encoder_cfg_text(vpx),
            "VPX(VpxEncoderConfig { width: 1920, height: 1080, quality: 1.0, codec: VP9, keyframe_interval: None })");
  EncoderCfg aom = AomEncoderConfig{1280, 720, 0.5f, 60};
  EXPECT_EQ(encoder_cfg_text(aom),
            "AOM(AomEncoderConfig { width: 1280, height: 720, quality: 0.5, keyframe_interval: Some(60) })");
  EncoderCfg hw = HwRamEncoderConfig{"h264_vaapi", std::nullopt, 1920, 1080, 1.0f, std::nullopt};
  EXPECT_EQ(encoder_cfg_text(hw),
            "HWRAM(HwRamEncoderConfig { name: \"h264_vaapi\", mc_name: None, width: 1920, height: 1080, "
            "quality: 1.0, keyframe_interval: None })");

  EXPECT_EQ(encoder_cfg_format(vpx), CodecFormat::VP9);
  EXPECT_EQ(encoder_cfg_format(EncoderCfg{VpxEncoderConfig{1, 1, 1.0f, VpxVideoCodecId::VP8, {}}}), CodecFormat::VP8);
  EXPECT_EQ(encoder_cfg_format(aom), CodecFormat::AV1);
  auto hw_format = [](std::string name) {
    return encoder_cfg_format(EncoderCfg{HwRamEncoderConfig{std::move(name), {}, 1, 1, 1.0f, {}}});
  };
  // Case is ignored, and one codec has several spellings: hevc_vaapi contains no 265 and libx265
  // no hevc, yet both are H265.
  EXPECT_EQ(hw_format("H264_VAAPI"), CodecFormat::H264);
  EXPECT_EQ(hw_format("hevc_vaapi"), CodecFormat::H265);
  EXPECT_EQ(hw_format("libx264"), CodecFormat::H264);
  EXPECT_EQ(hw_format("libx265"), CodecFormat::H265);
  EXPECT_EQ(hw_format("av1_nvenc"), CodecFormat::AV1);
}

}  // namespace
}  // namespace variz
