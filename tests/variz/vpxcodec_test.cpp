/*
 * Checks VpxEncoder and VpxDecoder by passing scene frames through both, and then the decoder
 * alone with junk and hand-built headers. The round trips look at key frame placement, chroma
 * format and picture quality. Other tests fix the buffer layout, the bitrate and the exact errors.
 * The size tests need only a header, since an oversized picture has to be refused on its declared
 * dimensions.
 */
#include "variz/common/vpxcodec.hpp"

#include <gtest/gtest.h>

#include "tests/variz/codec_roundtrip.hpp"

namespace variz {
namespace {

// Leaving kf empty sets no key frame interval. Returning the general EncoderCfg lets the result go
// straight to create, which also has to reject other kinds of configuration.
EncoderCfg vpx_cfg(uint32_t w, uint32_t h, VpxVideoCodecId codec, std::optional<uint64_t> kf = {}) {
  return VpxEncoderConfig{w, h, 1.0f, codec, kf};
}

class VpxRoundTrip : public ::testing::TestWithParam<VpxVideoCodecId> {};

TEST_P(VpxRoundTrip, MovingDesktopSurvivesWithKeyFrameFirst) {
  auto enc = VpxEncoder::create(vpx_cfg(1920, 1080, GetParam()), false);
  ASSERT_TRUE(enc.ok()) << enc.error();
  auto dec = VpxDecoder::create(GetParam());
  ASSERT_TRUE(dec.ok()) << dec.error();
  auto rt = testing::round_trip(**enc, **dec, 1920, 1080, 8);
  // One entry per input frame, each a list of packets. This must be an ASSERT because the next
  // lines index into the list.
  ASSERT_EQ(rt.packets.size(), 8u);
  EXPECT_TRUE(rt.packets[0][0].key);
  EXPECT_EQ(rt.packets[0][0].pts, 0);
  for (size_t n = 1; n < rt.packets.size(); ++n) {
    for (const auto& p : rt.packets[n]) EXPECT_FALSE(p.key) << "frame " << n;  // no interval: first frame only
  }
  EXPECT_EQ(rt.pictures, 8);
  EXPECT_GT(rt.min_psnr, 30.0);
  EXPECT_EQ(rt.decoded, Pixfmt::I420);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VpxRoundTrip, ::testing::Values(VpxVideoCodecId::VP8, VpxVideoCodecId::VP9),
                         [](const auto& p) { return p.param == VpxVideoCodecId::VP8 ? "VP8" : "VP9"; });

TEST(VpxEncoder, I444OnlyForVp9Profile1) {
  auto vp8 = VpxEncoder::create(vpx_cfg(320, 240, VpxVideoCodecId::VP8), true);
  ASSERT_TRUE(vp8.ok());
  // VP8 does not fail on a 4:4:4 request but falls back to I420, so callers must read yuvfmt
  // instead of relying on what they asked for.
  EXPECT_EQ((*vp8)->yuvfmt().pixfmt, Pixfmt::I420);

  auto vp9 = VpxEncoder::create(vpx_cfg(320, 240, VpxVideoCodecId::VP9), true);
  ASSERT_TRUE(vp9.ok()) << vp9.error();
  EXPECT_EQ((*vp9)->yuvfmt().pixfmt, Pixfmt::I444);
  auto dec = VpxDecoder::create(VpxVideoCodecId::VP9);
  ASSERT_TRUE(dec.ok());
  auto rt = testing::round_trip(**vp9, **dec, 320, 240, 3);
  EXPECT_EQ(rt.pictures, 3);
  EXPECT_EQ(rt.decoded, Pixfmt::I444);
  EXPECT_GT(rt.min_psnr, 30.0);
}

TEST(VpxEncoder, KeyFrameInterval) {
  auto enc = VpxEncoder::create(vpx_cfg(320, 240, VpxVideoCodecId::VP8, 10), false);
  ASSERT_TRUE(enc.ok());
  auto dec = VpxDecoder::create(VpxVideoCodecId::VP8);
  ASSERT_TRUE(dec.ok());
  auto rt = testing::round_trip(**enc, **dec, 320, 240, 31);
  int since_key = 0, keys = 0;
  for (const auto& frame : rt.packets) {
    bool key = !frame.empty() && frame[0].key;
    // Counts frames since the last key frame; a frame without packets counts as not key. The limit
    // of 10 still allows keys at 0, 11 and 22, which is why at least three are expected in 31
    // frames.
    since_key = key ? 0 : since_key + 1;
    keys += key;
    EXPECT_LE(since_key, 10);
  }
  EXPECT_GE(keys, 3);
}

TEST(VpxEncoder, LayoutAndRateSettings) {
  // 1366 is not a multiple of 64: the real layout is larger than w x h x 1.5.
  auto enc = VpxEncoder::create(vpx_cfg(1366, 768, VpxVideoCodecId::VP9), false);
  ASSERT_TRUE(enc.ok());
  const EncodeYuvFormat& f = (*enc)->yuvfmt();
  EXPECT_EQ(f.pixfmt, Pixfmt::I420);
  // 1366 rounded up to a multiple of 64 is 22 x 64 = 1408, and chroma rows are half of that.
  EXPECT_EQ(f.stride[0], 1408u);
  EXPECT_EQ(f.stride[1], 704u);
  EXPECT_EQ(f.u, 1408u * 768);
  EXPECT_EQ(f.v, 1408u * 768 + 704 * 384);
  // 1081344 bytes of luma plus two chroma planes of 270336 each.
  EXPECT_EQ(yuv_layout_size(f), 1622016u);

  // A buffer that the naive w x h x 1.5 check would accept is still too short.
  std::vector<uint8_t> naive(1366 * 768 * 3 / 2);
  // The buffer holds 1573632 bytes, 48384 fewer than the layout needs. It must be refused up
  // front, or the encoder would read past its end.
  auto r = (*enc)->encode(naive, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to encode: FailedCall(\"len not enough\")");

  auto full = VpxEncoder::create(vpx_cfg(1920, 1080, VpxVideoCodecId::VP9), false);
  ASSERT_TRUE(full.ok());
  // 1920 x 1080 = 2073600, divided by 1000 and cut to 2073 at quality 1.0. Half quality gives
  // 1036, again rounded down.
  EXPECT_EQ((*full)->bitrate(), 2073u);
  ASSERT_TRUE((*full)->set_quality(0.5f).ok());
  EXPECT_EQ((*full)->bitrate(), 1036u);
}

TEST(VpxEncoder, RefusesOtherConfigurations) {
  auto r = VpxEncoder::create(AomEncoderConfig{320, 240, 1.0f, {}}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "encoder type mismatch");
}

TEST(VpxDecoder, BadPacketsFailWithoutAPicture) {
  auto dec = VpxDecoder::create(VpxVideoCodecId::VP9);
  ASSERT_TRUE(dec.ok());
  std::vector<uint8_t> junk(64, 0xa5);
  auto r = (*dec)->decode(junk);
  ASSERT_FALSE(r.ok());
  // With position 0, rfind only tries the start of the string, so this tests the prefix and leaves
  // the error number open.
  EXPECT_EQ(r.error().rfind("FailedCall(\"errcode=", 0), 0u) << r.error();
}

TEST(VpxDecoder, DeclaredSizeIsCappedBeforeDecoding) {
  // A VP8 key frame header declaring 16383 x 16383 pixels.
  std::vector<uint8_t> frame = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f};
  // Zeros follow the header. The exact message expected below shows that the size was refused, not
  // that decoding the missing image data failed.
  frame.resize(64, 0);
  auto dec = VpxDecoder::create(VpxVideoCodecId::VP8);
  ASSERT_TRUE(dec.ok());
  auto r = (*dec)->decode(frame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "picture size 16383x16383 exceeds the limit");
}

// Bits written most significant first, as the VP9 and AV1 headers are read.
struct Bits {
  std::vector<uint8_t> out;
  // Bits written so far. Whenever it is a multiple of 8, the last byte is full and put appends a
  // new one.
  size_t n = 0;
  // Writes the low count bits of v, highest first. The first six calls in vp9_key_header write 10,
  // 00, 0, 0, 1 and 0, which fill one byte with 0x82.
  void put(uint64_t v, int count) {
    for (int i = count - 1; i >= 0; --i, ++n) {
      if (n % 8 == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() |= static_cast<uint8_t>(0x80u >> (n % 8));
    }
  }
};

// The uncompressed header of a VP9 profile 0 key frame declaring w x h.
std::vector<uint8_t> vp9_key_header(uint32_t w, uint32_t h) {
  Bits b;
  b.put(2, 2);         // frame marker
  b.put(0, 2);         // profile 0
  b.put(0, 1);         // not an existing frame
  b.put(0, 1);         // key frame
  b.put(1, 1);         // shown
  b.put(0, 1);         // not error resilient
  b.put(0x498342, 24);  // sync code
  b.put(2, 3);         // BT.709
  b.put(0, 1);         // studio range
  // Sizes are stored minus one in 16 bits, so 9000 is written as 8999.
  b.put(w - 1, 16);
  b.put(h - 1, 16);
  b.out.resize(64, 0);
  return b.out;
}

TEST(VpxDecoder, Vp9DeclaredSizeIsCappedBeforeDecoding) {
  struct Case {
    uint32_t w, h;
  };
  // The strip has only 1049600 pixels, about half of a 1920x1080 picture, and is still refused, so
  // the limit cannot be on area alone.
  for (const Case c : {Case{9000, 9000}, Case{16400, 64}}) {
    auto dec = VpxDecoder::create(VpxVideoCodecId::VP9);
    ASSERT_TRUE(dec.ok());
    auto r = (*dec)->decode(vp9_key_header(c.w, c.h));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "picture size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " exceeds the limit");
  }
}

}  // namespace
}  // namespace variz
