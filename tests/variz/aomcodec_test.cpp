#include "variz/common/aomcodec.hpp"

#include <aom/aom_decoder.h>
#include <aom/aomcx.h>
#include <aom/aomdx.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tests/variz/codec_roundtrip.hpp"
#include "tests/support/peak_rss.hpp"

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

// FNV-1a over the visible rows of the three planes.
uint64_t picture_hash(const uint8_t* const planes[3], const int strides[3], uint32_t w, uint32_t h) {
  uint64_t x = 1469598103934665603ull;
  for (int i = 0; i < 3; ++i) {
    const uint32_t pw = i ? (w + 1) / 2 : w, ph = i ? (h + 1) / 2 : h;
    for (uint32_t y = 0; y < ph; ++y) {
      for (uint32_t c = 0; c < pw; ++c) x = (x ^ planes[i][size_t{y} * strides[i] + c]) * 1099511628211ull;
    }
  }
  return x;
}

// Anonymous resident bytes of this process.
double rss_anon() { return static_cast<double>(marivolte::testing::rss_anon_kib()) * 1024; }

struct Part {
  uint32_t w, h;
  int frames;
};

// A peer's stream: each part from an encoder of its own (a key frame with a
// sequence header of its size), key frames every 8 frames, as many tiles as
// the encoder has threads.
std::vector<std::vector<EncodedPacket>> encode_parts(std::initializer_list<Part> parts, uint32_t threads) {
  std::vector<std::vector<EncodedPacket>> stream;
  for (const Part& part : parts) {
    auto enc = AomEncoder::create(AomEncoderConfig{part.w, part.h, 1.0f, 8}, false, threads);
    EXPECT_TRUE(enc.ok()) << enc.error();
    if (!enc.ok()) return {};
    testing::DesktopScene scene(part.w, part.h);
    std::vector<uint8_t> yuv, tmp;
    for (int n = 0; n < part.frames; ++n) {
      EXPECT_TRUE(convert_to_yuv(scene.frame(static_cast<uint32_t>(n)), (*enc)->yuvfmt(), yuv, tmp).ok());
      auto packets = (*enc)->encode(yuv, n * 33);
      EXPECT_TRUE(packets.ok()) << packets.error();
      if (!packets.ok()) return {};
      stream.push_back(std::move(*packets));
    }
  }
  return stream;
}

// What our decoder made of a stream, on four threads in a child of its own
// whose heap maps blocks of 256 KiB and more apart as the window's process
// does; the child's resident set, less the free pages its heap hands back,
// is what the decoder holds.
struct Decoded {
  bool ok = false;
  int pictures = 0;
  uint64_t hashes[64] = {};
  double held_after[64] = {};  // anonymous resident bytes it added, after each frame
};

Decoded decode_in_child(const std::vector<std::vector<EncodedPacket>>& stream) {
  Decoded d;
  int fds[2];
  if (stream.size() > std::size(d.hashes) || ::pipe(fds) != 0) return d;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Free pages handed back first: what the heap keeps free is not the decoder's.
    auto held = [] {
      ::malloc_trim(0);
      return rss_anon();
    };
    const double before = held();
    auto dec = AomDecoder::create(4);
    d.ok = dec.ok();
    for (size_t n = 0; d.ok && n < stream.size(); ++n) {
      for (const auto& p : stream[n]) {
        auto pic = (*dec)->decode(p.data.span());
        d.ok = pic.ok() && *pic && (*pic)->pixfmt == Pixfmt::I420;
        if (!d.ok) break;
        d.hashes[d.pictures++] = picture_hash((*pic)->planes, (*pic)->strides, (*pic)->w, (*pic)->h);
      }
      d.held_after[n] = held() - before;
    }
    const bool sent = ::write(fds[1], &d, sizeof d) == static_cast<ssize_t>(sizeof d);
    std::_Exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Decoded got;
  const bool read_all = pid > 0 && ::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return read_all ? got : d;
}

// Twelve 1080p frames with a key frame every eight, then a peer whose screen
// went to 640x360, decoded on four threads, from a peer coding four tiles and
// from one coding one: the pictures are libaom's stock decoder's to the byte.
// At 1080p the decoder holds its nine frames, the mode info of every 4x4
// block (24 MB) and its row threads' coefficient buffers (35 MB), the frames
// without the border pages it never writes (libaom's own pool touches them
// all: a picture's worth more); once the size dropped, nothing of the 1080p
// stream is left (libaom keeps its mode info and row buffers at the largest
// size it was given).
TEST(AomDecoder, GivesTheStockPicturesInBoundedMemoryAcrossKeyFramesAndAResize) {
  constexpr int kBig = 12;
  constexpr double kAt1080p = 30.6, kAfterResize = 10;  // most held, in 1080p pictures
  for (const uint32_t tiles : {4u, 1u}) {
    SCOPED_TRACE(std::to_string(tiles) + " tiles");
    const auto stream = encode_parts({{1920, 1080, kBig}, {640, 360, 12}}, tiles);
    ASSERT_EQ(stream.size(), kBig + 12u);
    std::vector<uint64_t> stock;
    {
      aom_codec_ctx_t ctx{};
      const aom_codec_dec_cfg_t cfg{1, 0, 0, 1};
      ASSERT_EQ(aom_codec_dec_init(&ctx, aom_codec_av1_dx(), &cfg, 0), AOM_CODEC_OK);
      for (const auto& frame : stream) {
        for (const auto& p : frame) {
          ASSERT_EQ(aom_codec_decode(&ctx, p.data.span().data(), p.data.size(), nullptr), AOM_CODEC_OK);
          aom_codec_iter_t iter = nullptr;
          while (const aom_image_t* img = aom_codec_get_frame(&ctx, &iter)) {
            stock.push_back(picture_hash(img->planes, img->stride, img->d_w, img->d_h));
          }
        }
      }
      ASSERT_EQ(aom_codec_destroy(&ctx), AOM_CODEC_OK);
    }

    const Decoded ours = decode_in_child(stream);
    ASSERT_TRUE(ours.ok);
    EXPECT_EQ(std::vector<uint64_t>(ours.hashes, ours.hashes + ours.pictures), stock);
    const double picture = 1920 * 1080 * 1.5;
    const double at_1080p = ours.held_after[kBig - 1], after_resize = ours.held_after[stream.size() - 1];
    EXPECT_LT(at_1080p, kAt1080p * picture) << at_1080p / picture << " pictures";
    EXPECT_LT(after_resize, kAfterResize * picture) << after_resize / picture << " pictures";
  }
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
