// The hand-off between the capture callback and the "audio-encoder" thread.
//
// AudioCaptureQueue: ten pooled sample buffers (10 ms each, 100 ms in all)
// circulating between a pool and a FIFO of sequence-numbered chunks. The
// producer only try-locks: a busy lock, a chunk over the buffer size or a
// full queue (the oldest chunk is replaced) lose audio and count it, so the
// capture thread never waits and latency stays bounded. Nothing allocates
// after creation.
//
// AudioCaptureChunker: turns device blocks into 10 ms chunks at the encoder
// rate and channel count (resampling when the rates differ, mixing three to
// eight channels to stereo with one libswresample context made at set-up)
// and pushes them.
//
// Threading: push_pcm and the chunker on the capture callback's thread; pop,
// recycle and take_counters on the encoder thread; the wake target is set
// once before capture starts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio_resampler/audio_resampler.hpp"
#include "common/channel_mixer.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::server::audio_service {

inline constexpr size_t kQueuedChunks = 10;

// Wakes a parked thread; a wake before the park is kept.
class Parker {
 public:
  void unpark();
  // Returns at a wake or after `limit`.
  void park(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
};

struct AudioChunk {
  uint64_t seq = 0;
  std::vector<float> samples;
};

struct QueueCounters {
  uint64_t dropped = 0, contention_dropped = 0, oversized = 0, recycle_failures = 0, max_queued = 0;
};

class AudioCaptureQueue {
 public:
  AudioCaptureQueue(size_t buffers, size_t chunk_capacity);

  // Fails with "Audio capture PCM wake thread is already configured" the second time.
  kmr_common::Status set_wake_target(std::shared_ptr<Parker> target);

  // Producer: consumes `seq` whatever happens to the chunk.
  void push_pcm(uint64_t seq, std::span<const float> samples);

  // Consumer side.
  std::optional<AudioChunk> pop();
  void recycle(std::vector<float> buffer);
  QueueCounters take_counters();
  size_t chunk_capacity() const { return capacity_; }
  // The consumer's lock; while a caller holds it, pushes count as contention.
  std::unique_lock<std::mutex> hold_lock() { return std::unique_lock(mu_); }

 private:
  void wake();

  std::shared_ptr<Parker> wake_target_;
  std::mutex wake_mu_;  // guards setting the target only
  std::atomic<bool> wake_set_{false};

  std::mutex mu_;
  std::vector<std::vector<float>> pool_;
  std::vector<AudioChunk> ring_;  // kQueuedChunks slots
  size_t head_ = 0, queued_ = 0;

  std::atomic<uint64_t> dropped_{0}, contention_dropped_{0}, oversized_{0}, recycle_failures_{0}, max_queued_{0};
  const size_t buffers_;
  const size_t capacity_;
};

// The producer's end: the queue and the next sequence number.
struct AudioCaptureProducer {
  std::shared_ptr<AudioCaptureQueue> queue;
  uint64_t next_seq = 0;
  void push(std::span<const float> samples) { queue->push_pcm(next_seq++, samples); }
};

class AudioCaptureChunker {
 public:
  // R, E: device and encoder rate; C, N: device and encoder channels.
  static kmr_common::Result<std::unique_ptr<AudioCaptureChunker>> create(uint32_t device_rate, uint32_t encoder_rate,
                                                                         uint16_t device_channels,
                                                                         uint8_t encoder_channels,
                                                                         std::shared_ptr<AudioCaptureQueue> queue,
                                                                         uint64_t first_seq);
  ~AudioCaptureChunker();
  AudioCaptureChunker(const AudioCaptureChunker&) = delete;
  AudioCaptureChunker& operator=(const AudioCaptureChunker&) = delete;

  // One device block of C x (R / 100) samples (resample_captured_audio).
  kmr_common::Status resample_captured_audio(std::span<const float> block);

 private:
  AudioCaptureChunker() = default;
  void convert_and_push(std::span<const float> chunk);

  std::vector<float> converted_;
  std::optional<audio_resampler::AudioResampler> resampler_;
  std::vector<float> accumulator_;
  size_t chunk_len_ = 0;
  AudioCaptureProducer producer_;
  uint32_t device_rate_ = 0, encoder_rate_ = 0;
  uint16_t device_channels_ = 0;
  uint8_t encoder_channels_ = 0;
  std::unique_ptr<common::ChannelMixer> mixer_;  // three to eight channels to stereo
};

}  // namespace marivolte::server::audio_service
