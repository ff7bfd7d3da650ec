// 10 ms Opus packets of a 440 Hz tone at half scale, as a peer's encoder
// sends them (tests of audio playback; link opus).
#pragma once

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/message.hpp"

namespace marivolte::testing {

// Makes a continuous sine, the same in every channel, and encodes one packet per call of next().
// The object owns its Opus encoder until destruction, so it cannot be copied. Encoder state and
// sine position both carry over between calls, which keeps packet borders free of jumps.
class ToneEncoder {
 public:
  ToneEncoder(uint32_t rate, int channels) : rate_(rate), channels_(channels) {
    int err = 0;
    enc_ = opus_encoder_create(static_cast<opus_int32>(rate), channels, OPUS_APPLICATION_AUDIO, &err);
  }
  ~ToneEncoder() { opus_encoder_destroy(enc_); }
  ToneEncoder(const ToneEncoder&) = delete;
  ToneEncoder& operator=(const ToneEncoder&) = delete;
  kmr::AudioFrame next() {
    // Samples per channel in a hundredth of a second: 480 at a rate of 48000.
    const size_t frames = rate_ / 100;
    std::vector<float> pcm(frames * static_cast<size_t>(channels_));
    for (size_t f = 0; f < frames; ++f, ++phase_) {
      for (int c = 0; c < channels_; ++c) {
        pcm[f * static_cast<size_t>(channels_) + static_cast<size_t>(c)] =
            0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(phase_) / rate_));
      }
    }
    std::vector<uint8_t> out(4000);
    const int n = opus_encode_float(enc_, pcm.data(), static_cast<int>(frames), out.data(), 4000);
    // A negative result is an Opus error code; it gives an empty packet instead of wrapping to a
    // huge size.
    out.resize(static_cast<size_t>(std::max(n, 0)));
    kmr::AudioFrame a;
    a.data = kmr_common::Bytes(std::move(out));
    return a;
  }

 private:
  OpusEncoder* enc_ = nullptr;
  uint32_t rate_;
  int channels_;
  size_t phase_ = 0;
};

}  // namespace marivolte::testing
