#include "audio_resampler/audio_resampler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace marivolte::audio_resampler {
namespace {

// Blocks fed one after the other; the output after each block, or the error.
struct Case {
  const char* name;
  AudioResamplerConfig config;
  std::vector<std::vector<float>> blocks;
  std::vector<std::vector<float>> outputs;  // appended by each block
  std::string error;                        // of the last block, or of creation
};

class ResamplerTable : public ::testing::TestWithParam<Case> {};

TEST_P(ResamplerTable, Runs) {
  const Case& c = GetParam();
  auto r = AudioResampler::create(c.config, c.config.output_rate / 100);
  if (!r.ok()) {
    EXPECT_EQ(r.error(), c.error);
    return;
  }
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    std::vector<float> out;
    auto st = r->process(c.blocks[i], out);
    if (i + 1 == c.blocks.size() && !c.error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
      EXPECT_TRUE(out.empty());
      break;
    }
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(out, c.outputs.at(i)) << "block " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResamplerTable,
    ::testing::Values(
        Case{"IncompleteStereoFrame", {48000, 48000, 2}, {{1, 2, 3}}, {}, "audio resampler input length 3 is not divisible by channel count 2"},
        // Every other frame is an input frame; the one after the last waits for the next block.
        Case{"UpsampleMidpoints", {24000, 48000, 2}, {{1, 10, 3, 30, 5, 50}, {7, 70}},
             {{1, 10, 2, 20, 3, 30, 4, 40, 5, 50}, {6, 60, 7, 70}}, ""},
        Case{"EqualRatesCopy", {16000, 16000, 1}, {{0.5f, -0.25f, 1}, {0.125f}}, {{0.5f, -0.25f, 1}, {0.125f}}, ""},
        Case{"EmptyBlock", {24000, 48000, 2}, {{}, {1, 2}}, {{}, {1, 2}}, ""},
        Case{"DownsampleKeepsEveryThird", {48000, 16000, 1}, {{0, 1, 2, 3, 4}, {5, 6, 7}}, {{0, 3}, {6}}, ""},
        Case{"OutputBelow100Hz", {48000, 99, 2}, {}, {}, "invalid resampler output frame size: 0"},
        Case{"ZeroInputRate", {0, 48000, 2}, {}, {},
             "invalid audio resampler configuration: input_rate=0, output_rate=48000, channels=2"},
        Case{"ZeroChannels", {48000, 48000, 0}, {}, {},
             "invalid audio resampler configuration: input_rate=48000, output_rate=48000, channels=0"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AudioResampler, RejectedBlockLeavesTheStateAsItWas) {
  auto r = AudioResampler::create({24000, 48000, 2}, 480);
  ASSERT_TRUE(r.ok());
  std::vector<float> out;
  ASSERT_TRUE(r->process(std::vector<float>{1, 10}, out).ok());
  EXPECT_EQ(r->pending_frames(), 1u);
  EXPECT_FALSE(r->process(std::vector<float>{9, 9, 9}, out).ok());
  EXPECT_EQ(r->pending_frames(), 1u);
  ASSERT_TRUE(r->process(std::vector<float>{3, 30}, out).ok());
  EXPECT_EQ(out, (std::vector<float>{1, 10, 2, 20, 3, 30}));
}

TEST(AudioResampler, A44100To24000StreamKeepsItsLengthAcrossBlocks) {
  auto r = AudioResampler::create({44100, 24000, 2}, 240);
  ASSERT_TRUE(r.ok());
  std::vector<float> block(441 * 2);
  std::iota(block.begin(), block.end(), 0.0f);
  std::vector<float> out;
  size_t frames = 0;
  for (int i = 0; i < 100; ++i) {
    out.clear();
    ASSERT_TRUE(r->process(block, out).ok());
    // 240 frames a block on average, the fraction carried over.
    EXPECT_NEAR(out.size() / 2.0, 240.0, 1.0);
    frames += out.size() / 2;
  }
  EXPECT_NEAR(static_cast<double>(frames), 24000.0, 1.0);
}

TEST(AudioResampler, HugeRateRatioIsAnOverflowNotACrash) {
  auto r = AudioResampler::create({1, UINT32_MAX, 8}, 1);
  ASSERT_TRUE(r.ok());
  std::vector<float> out;
  std::vector<float> block(8 * 1024);
  // 1024 frames at a ratio of 4e9 would need more output than memory holds.
  auto st = r->process(block, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "audio resampler output capacity overflow");
  EXPECT_EQ(r->pending_frames(), 0u);
}

}  // namespace
}  // namespace marivolte::audio_resampler
