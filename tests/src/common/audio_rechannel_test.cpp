#include "common/audio_rechannel.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace marivolte::common {
namespace {

std::vector<float> tone(size_t frames, uint16_t channels) {
  std::vector<float> v(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    for (uint16_t c = 0; c < channels; ++c) v[i * channels + c] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  }
  return v;
}

TEST(AudioRechannel, EqualCountsAreUnchangedAndNotResampled) {
  const auto in = tone(480, 2);
  EXPECT_EQ(audio_rechannel(in, 48000, 44100, 2, 2), in);
  EXPECT_EQ(audio_rechannel(in, 48000, 48000, 2, 2), in);
}

TEST(AudioRechannel, MonoToStereoDoublesTheSamples) {
  const auto in = tone(480, 1);
  const auto out = audio_rechannel(in, 48000, 48000, 1, 2);
  ASSERT_EQ(out.size(), 960u);
  // Both channels carry the same signal.
  for (size_t i = 0; i < 480; ++i) EXPECT_FLOAT_EQ(out[2 * i], out[2 * i + 1]);
}

TEST(AudioRechannel, PartialFramesAreCutAndWideLayoutsPassThrough) {
  std::vector<float> seven(7, 0.25f);
  const auto out = audio_rechannel(seven, 48000, 48000, 2, 1);
  EXPECT_EQ(out.size(), 3u);  // 6 samples = 3 stereo frames -> 3 mono frames
  std::vector<float> ten(25, 0.1f);
  EXPECT_EQ(audio_rechannel(ten, 48000, 48000, 10, 2).size(), 20u);
}

TEST(AudioRechannel, ResamplesInTheSameStep) {
  const auto in = tone(4800, 1);  // 100 ms
  const auto out = audio_rechannel(in, 48000, 24000, 1, 2);
  EXPECT_NEAR(static_cast<double>(out.size()) / 2.0, 2400.0, 16.0);
}

}  // namespace
}  // namespace marivolte::common
