#include "audio_resampler/audio_resampler.hpp"

#include <algorithm>

namespace marivolte::audio_resampler {
namespace {

kmr_common::Error fail(const AudioResamplerError& e) { return kmr_common::make_error(e.to_string()); }

// No block of a device or decoder comes near this (it is minutes of audio);
// beyond it a reservation could only fail.
constexpr size_t kMaxReserveSamples = size_t{1} << 26;

bool mul(size_t a, size_t b, size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(size_t a, size_t b, size_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::string AudioResamplerError::to_string() const {
  switch (kind) {
    case Kind::InvalidConfig:
      return "invalid audio resampler configuration: input_rate=" + std::to_string(config.input_rate) +
             ", output_rate=" + std::to_string(config.output_rate) + ", channels=" + std::to_string(config.channels);
    case Kind::InvalidOutputFrameSize:
      return "invalid resampler output frame size: " + std::to_string(output_frames);
    case Kind::IncompleteFrame:
      return "audio resampler input length " + std::to_string(samples) + " is not divisible by channel count " +
             std::to_string(channels);
    case Kind::CapacityOverflow:
      return "audio resampler output capacity overflow";
  }
  return "audio resampler error";
}

AudioResampler::AudioResampler(const AudioResamplerConfig& config, size_t reserve)
    : channels_(config.channels), input_rate_(config.input_rate), output_rate_(config.output_rate) {
  pending_.reserve(reserve);
}

kmr_common::Result<AudioResampler> AudioResampler::create(const AudioResamplerConfig& config, size_t output_frames) {
  using K = AudioResamplerError::Kind;
  if (output_frames == 0) return fail({.kind = K::InvalidOutputFrameSize, .output_frames = 0});
  // A zero output rate would divide by zero in every step below.
  if (config.input_rate == 0 || config.output_rate == 0 || config.channels == 0) {
    return fail({.kind = K::InvalidConfig, .config = config});
  }
  // Room for one block's input plus the frames carried between blocks.
  size_t scaled = 0, frames = 0, samples = 0;
  if (!mul(config.input_rate, output_frames, scaled) || !add(scaled / config.output_rate, 2, frames) ||
      !add(frames, scaled % config.output_rate != 0 ? 1 : 0, frames) || !mul(frames, config.channels, samples)) {
    return fail({.kind = K::CapacityOverflow});
  }
  if (samples > kMaxReserveSamples) return fail({.kind = K::CapacityOverflow});
  return AudioResampler(config, samples);
}

kmr_common::Status AudioResampler::process(std::span<const float> input, std::vector<float>& output) {
  using K = AudioResamplerError::Kind;
  if (input.size() % channels_ != 0) {
    return fail({.kind = K::IncompleteFrame, .samples = input.size(), .channels = channels_});
  }
  size_t scaled = 0, expected = 0, room = 0, total = 0;
  if (!mul(input.size() / channels_, output_rate_, scaled) || !add(scaled / input_rate_, 2, expected) ||
      !mul(expected, channels_, room) || room > kMaxReserveSamples || !add(output.size(), room, total) ||
      input.size() > kMaxReserveSamples) {
    return fail({.kind = K::CapacityOverflow});
  }
  output.reserve(total);
  pending_.insert(pending_.end(), input.begin(), input.end());

  const uint64_t held = pending_.size() / channels_;
  uint64_t m = 0;
  for (;;) {
    m = position_ / output_rate_;
    const uint64_t o = position_ % output_rate_;
    // The frame after m is needed unless the position sits exactly on m.
    if (m >= held || (o != 0 && m + 1 >= held)) break;
    const float w = static_cast<float>(o) / static_cast<float>(output_rate_);
    const float* a = pending_.data() + m * channels_;
    const float* b = o != 0 ? a + channels_ : a;
    for (size_t k = 0; k < channels_; ++k) output.push_back(a[k] + w * (b[k] - a[k]));
    position_ += input_rate_;
  }
  const uint64_t used = std::min(m, held);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used * channels_));
  position_ -= used * output_rate_;
  return {};
}

}  // namespace marivolte::audio_resampler
