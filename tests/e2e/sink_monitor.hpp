// What a PulseAudio sink plays, heard through its monitor (tests of playback).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace marivolte::e2e {

// The left channel of what a sink plays, taken from its monitor.
class SinkMonitor {
 public:
  static constexpr uint32_t kRate = 48000;
  kmr_common::Status start(const std::string& server) {
    KMR_TRY_ASSIGN(sys_, platform::audio::make_audio_system({.server = server}));
    KMR_TRY_ASSIGN(auto dev, sys_->default_input_device(platform::audio::HostId::kLoopback));
    if (!dev) return kmr_common::make_error("no monitor");
    KMR_TRY_ASSIGN(auto config, dev->default_input_config());
    // The sink's own rate depends on who connected first; hear it at 48 kHz stereo float.
    config.sample_rate = kRate;
    config.channels = 2;
    config.format = platform::audio::SampleFormat::F32;
    KMR_TRY_ASSIGN(stream_, dev->build_input_stream(
                                config,
                                [this](const platform::audio::SampleBlock& b) {
                                  std::lock_guard lk(mu_);
                                  const auto* f = static_cast<const float*>(b.data);
                                  for (size_t i = 0; i + 1 < b.samples; i += 2) left_.push_back(f[i]);
                                },
                                [](const platform::audio::StreamError&) {}));
    return stream_->play();
  }
  // The last `n` samples, when as many were heard.
  std::optional<std::vector<float>> last(size_t n) {
    std::lock_guard lk(mu_);
    if (left_.size() < n) return std::nullopt;
    return std::vector<float>(left_.end() - static_cast<std::ptrdiff_t>(n), left_.end());
  }

 private:
  // Declared first, gone last: the stream's callback may run until the stream is gone.
  std::mutex mu_;
  std::vector<float> left_;
  std::unique_ptr<platform::audio::AudioSystem> sys_;
  std::unique_ptr<platform::audio::InputStream> stream_;
};

}  // namespace marivolte::e2e
