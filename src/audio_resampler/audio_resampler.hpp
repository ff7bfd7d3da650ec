// AudioResampler: streaming linear-interpolation resampling of interleaved
// f32 audio. Blocks of any whole number of frames go in; input that cannot be
// used yet (the frame after the last one, needed to interpolate) waits for
// the next block, and the fractional read position carries over, so
// consecutive blocks join without clicks or drift. No filtering, no channel
// conversion.
//
// Created once per stream layout by its single user (the capture callback,
// the audio decoder thread); never shared between threads. A failed call
// changes nothing, so the resampler stays usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::audio_resampler {

struct AudioResamplerConfig {
  uint32_t input_rate = 0;
  uint32_t output_rate = 0;
  uint16_t channels = 0;
  friend bool operator==(const AudioResamplerConfig&, const AudioResamplerConfig&) = default;
};

// The failure kinds and their texts (what Result errors carry).
struct AudioResamplerError {
  enum class Kind { InvalidConfig, InvalidOutputFrameSize, IncompleteFrame, CapacityOverflow };
  Kind kind;
  AudioResamplerConfig config{};  // InvalidConfig
  size_t output_frames = 0;       // InvalidOutputFrameSize
  size_t samples = 0;             // IncompleteFrame
  size_t channels = 0;            // IncompleteFrame
  std::string to_string() const;
};

class AudioResampler {
 public:
  // `output_frames` is the output block size the pending buffer is sized
  // for (the capture side passes output rate / 100).
  static kmr_common::Result<AudioResampler> create(const AudioResamplerConfig& config, size_t output_frames);

  // Appends the resampled frames of `input` to `output`.
  kmr_common::Status process(std::span<const float> input, std::vector<float>& output);

  size_t pending_frames() const { return pending_.size() / channels_; }

 private:
  AudioResampler(const AudioResamplerConfig& config, size_t reserve);

  std::vector<float> pending_;
  size_t channels_;
  uint64_t position_ = 0;  // one input frame is output_rate_ units
  uint32_t input_rate_;
  uint32_t output_rate_;
};

}  // namespace marivolte::audio_resampler
