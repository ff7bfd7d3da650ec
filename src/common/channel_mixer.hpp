// Channel mixing (and resampling on the way) of interleaved 32-bit float PCM
// by libswresample, which lives in a module (libmarivolte_swr.so) opened on
// the first mixer: libswresample and libavutil map the VA-API, VDPAU and
// OpenCL libraries that an idle process never uses.
//
// A mixer is used by one thread at a time. Calls never throw.
#pragma once

#include <cstdint>
#include <memory>

#include "kmr_common/base/result.hpp"

namespace marivolte::common {

inline constexpr const char* kChannelMixerModule = "libmarivolte_swr.so";
inline constexpr const char* kChannelMixerEntry = "veltrano_channel_mixers";

class ChannelMixer {
 public:
  virtual ~ChannelMixer() = default;
  // Mixes in_frames frames of `in` into `out` (room for out_room frames);
  // `in` null drains what the mixer still holds. Frames written, negative
  // on failure.
  virtual int convert(const float* in, int in_frames, float* out, int out_room) = 0;
  // Room enough for the output of in_frames more frames, what is held included.
  virtual int64_t out_room_for(int in_frames) = 0;
};

class ChannelMixers {
 public:
  // The default speaker layouts of the two counts (1 to 8 each).
  virtual kmr_common::Result<std::unique_ptr<ChannelMixer>> make(uint32_t in_rate, uint32_t out_rate,
                                                                 uint16_t in_channels,
                                                                 uint16_t out_channels) const = 0;

 protected:
  ~ChannelMixers() = default;
};

// A mixer of the module, opened on first use; an error names why there is none.
kmr_common::Result<std::unique_ptr<ChannelMixer>> make_channel_mixer(uint32_t in_rate, uint32_t out_rate,
                                                                     uint16_t in_channels, uint16_t out_channels);

}  // namespace marivolte::common
