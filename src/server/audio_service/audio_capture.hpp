// One capture stream of the audio service: the encoder layout derived from
// the device's configuration, the callback context that gathers 10 ms device
// blocks as f32 and hands them to the chunker, and the stream's error
// callback that marks the capture for a rebuild.
//
// build_capture_stream creates the context and the stream (paused); the
// stream owns the context through its callbacks, which run on the audio
// backend's thread and never block or allocate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "platform/audio.hpp"
#include "server/audio_service/audio_capture_queue.hpp"

namespace marivolte::server::audio_service {

struct CaptureLayout {
  uint32_t device_rate = 0;
  uint16_t device_channels = 0;
  uint32_t encoder_rate = 0;
  uint8_t encoder_channels = 0;
  size_t chunk_capacity = 0;  // samples of one pooled buffer
};
CaptureLayout capture_layout(const platform::audio::StreamConfig& config);

// Sample value as f32 (full scale maps to [-1, 1)).
float sample_to_f32(platform::audio::SampleFormat format, const void* sample);

class CaptureCallback {
 public:
  CaptureCallback(platform::audio::SampleFormat format, size_t block_samples,
                  std::unique_ptr<AudioCaptureChunker> chunker, std::shared_ptr<std::atomic<bool>> error_flag);
  void on_captured_samples(const platform::audio::SampleBlock& block);
  void on_capture_stream_error(const platform::audio::StreamError& error);

 private:
  platform::audio::SampleFormat format_;
  std::vector<float> block_;
  size_t pos_ = 0;
  std::unique_ptr<AudioCaptureChunker> chunker_;
  std::shared_ptr<std::atomic<bool>> error_flag_;
  bool first_block_seen_ = false;
  bool first_nonzero_seen_ = false;
};

struct CaptureStream {
  std::unique_ptr<platform::audio::InputStream> stream;
  std::shared_ptr<std::atomic<bool>> error_flag;
};

kmr_common::Result<CaptureStream> build_capture_stream(platform::audio::AudioDevice& device,
                                                       const platform::audio::StreamConfig& config,
                                                       std::shared_ptr<AudioCaptureQueue> queue,
                                                       const CaptureLayout& layout);

}  // namespace marivolte::server::audio_service
