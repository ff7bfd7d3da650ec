#include "variz/common/aomcodec.hpp"

#include <aom/aomcx.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/variz/codec_roundtrip.hpp"

namespace variz {
namespace {

TEST(AomRoundTrip, MovingDesktopSurvivesWithKeyFrameFirst) {
  auto enc = AomEncoder::create(AomEncoderConfig{1920, 1080, 1.0f, {}}, false);
  ASSERT_TRUE(enc.ok()) << enc.error();
  EXPECT_EQ((*enc)->bitrate(), 2073u);
  auto dec = AomDecoder::create();
  ASSERT_TRUE(dec.ok()) << dec.error();
  auto rt = testing::round_trip(**enc, **dec, 1920, 1080, 6);
  ASSERT_EQ(rt.packets.size(), 6u);
  EXPECT_TRUE(rt.packets[0][0].key);
  for (size_t n = 1; n < rt.packets.size(); ++n) {
    for (const auto& p : rt.packets[n]) EXPECT_FALSE(p.key) << "frame " << n;
  }
  EXPECT_EQ(rt.pictures, 6);
  EXPECT_GT(rt.min_psnr, 30.0);
  EXPECT_EQ(rt.decoded, Pixfmt::I420);
}

TEST(AomRoundTrip, I444Profile1) {
  auto enc = AomEncoder::create(AomEncoderConfig{320, 240, 1.0f, {}}, true);
  ASSERT_TRUE(enc.ok()) << enc.error();
  EXPECT_EQ((*enc)->yuvfmt().pixfmt, Pixfmt::I444);
  auto dec = AomDecoder::create();
  ASSERT_TRUE(dec.ok());
  auto rt = testing::round_trip(**enc, **dec, 320, 240, 3);
  EXPECT_EQ(rt.pictures, 3);
  EXPECT_EQ(rt.decoded, Pixfmt::I444);
}

int control(const std::vector<std::pair<int, int>>& controls, int id) {
  auto it = std::find_if(controls.begin(), controls.end(), [&](const auto& c) { return c.first == id; });
  return it == controls.end() ? -1 : it->second;
}

struct ControlCase {
  uint32_t w, h, threads;
  int speed, tile_rows, tile_columns, superblock;
};

TEST(AomEncoderControls, DependOnSizeAndThreads) {
  const int sb64 = AOM_SUPERBLOCK_SIZE_64X64, dynamic = AOM_SUPERBLOCK_SIZE_DYNAMIC;
  for (auto c : {ControlCase{320, 180, 1, 8, -1, 0, dynamic}, ControlCase{640, 360, 2, 9, -1, 1, dynamic},
                 ControlCase{640, 480, 4, 10, 2, -1, dynamic}, ControlCase{1280, 720, 4, 10, -1, 2, sb64},
                 ControlCase{1280, 720, 2, 10, -1, 1, dynamic}, ControlCase{1920, 1080, 6, 10, -1, 3, dynamic}}) {
    auto controls = aom_encoder_controls(c.w, c.h, c.threads);
    ASSERT_EQ(controls.size(), 41u);
    EXPECT_EQ(controls.front().first, AOME_SET_CPUUSED);
    EXPECT_EQ(controls.back(), (std::pair<int, int>{AV1E_SET_MAX_REFERENCE_FRAMES, 3}));
    std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " t" + std::to_string(c.threads);
    EXPECT_EQ(control(controls, AOME_SET_CPUUSED), c.speed) << label;
    EXPECT_EQ(control(controls, AV1E_SET_TILE_ROWS), c.tile_rows) << label;
    EXPECT_EQ(control(controls, AV1E_SET_TILE_COLUMNS), c.tile_columns) << label;
    EXPECT_EQ(control(controls, AV1E_SET_SUPERBLOCK_SIZE), c.superblock) << label;
  }
}

TEST(AomEncoder, LengthTypeAndQuality) {
  auto enc = AomEncoder::create(AomEncoderConfig{1366, 768, 1.0f, {}}, false);
  ASSERT_TRUE(enc.ok());
  std::vector<uint8_t> naive(1366 * 768 * 3 / 2);
  ASSERT_LT(naive.size(), yuv_layout_size((*enc)->yuvfmt()));
  auto r = (*enc)->encode(naive, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to encode: FailedCall(\"len not enough\")");

  ASSERT_TRUE((*enc)->set_quality(0.5f).ok());
  EXPECT_EQ((*enc)->bitrate(), target_bitrate(0.5f, 1366, 768));

  auto wrong = AomEncoder::create(VpxEncoderConfig{320, 240, 1.0f, VpxVideoCodecId::VP9, {}}, false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "encoder type mismatch");
}

TEST(AomDecoder, BadPacketsFail) {
  auto dec = AomDecoder::create();
  ASSERT_TRUE(dec.ok());
  std::vector<uint8_t> junk(64, 0xa5);
  auto r = (*dec)->decode(junk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("FailedCall(\"errcode=", 0), 0u) << r.error();
}

// A temporal unit of a temporal delimiter and a sequence header declaring a
// largest frame of w x h (16-bit size fields).
std::vector<uint8_t> av1_sequence_header(uint32_t w, uint32_t h) {
  std::vector<uint8_t> payload;
  size_t n = 0;
  auto put = [&](uint64_t v, int count) {
    for (int i = count - 1; i >= 0; --i, ++n) {
      if (n % 8 == 0) payload.push_back(0);
      if ((v >> i) & 1) payload.back() |= static_cast<uint8_t>(0x80u >> (n % 8));
    }
  };
  put(0, 3);   // profile 0
  put(0, 2);   // neither still picture nor reduced header
  put(0, 2);   // no timing info, no initial display delay
  put(0, 5);   // one operating point
  put(0, 12);  // its idc
  put(8, 5);   // level 4.0
  put(0, 1);   // main tier
  put(15, 4);  // 16 bits of width
  put(15, 4);  // 16 bits of height
  put(w - 1, 16);
  put(h - 1, 16);
  put(1, 1);  // trailing bit
  std::vector<uint8_t> tu = {0x12, 0x00, 0x0a, static_cast<uint8_t>(payload.size())};
  tu.insert(tu.end(), payload.begin(), payload.end());
  return tu;
}

TEST(AomDecoder, DeclaredSizeIsCappedBeforeDecoding) {
  struct Case {
    uint32_t w, h;
  };
  for (const Case c : {Case{9000, 9000}, Case{16400, 64}}) {
    auto dec = AomDecoder::create();
    ASSERT_TRUE(dec.ok());
    auto r = (*dec)->decode(av1_sequence_header(c.w, c.h));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "picture size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " exceeds the limit");
  }
}

}  // namespace
}  // namespace variz
