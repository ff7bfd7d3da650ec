// Converts decoded peer audio to the output device's channel count, and in the
// same step to its sample rate, before it is queued for playback. Runs on the
// audio decoder thread; no shared state.
#pragma once

#include <cstdint>
#include <vector>

namespace marivolte::common {

// Interleaved 32-bit float PCM. Equal channel counts return the input as it
// is (no resampling); counts of 1 to 8 go through the channel mixer with the
// default speaker layout of each count; other counts return the input cut to
// whole frames. in_rate and in_channels must not be 0.
std::vector<float> audio_rechannel(std::vector<float> samples, uint32_t in_rate, uint32_t out_rate,
                                   uint16_t in_channels, uint16_t out_channels);

}  // namespace marivolte::common
