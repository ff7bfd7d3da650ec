// The audio decoder thread of a session: the peer's AudioFormat and Opus
// AudioFrame messages in, decoded audio at the output device's rate and
// channel count into the playback ring (audio_playback.hpp) out.
//
// AudioHandler is the thread's state: every format rebuilds the decoder, the
// resampler and the output stream (a failed start logs and leaves it without
// sound until the next format); every frame is decoded, converted and
// written, the oldest buffered audio giving way; every 12 s the buffered
// length is trimmed towards its usual floor.
// AudioThread owns the thread: start() makes it with its queue, the session
// loop calls handle_format / handle_frame, and the destructor closes the
// queue and joins the thread (which drops the stream, stopping playback).
//
// Threading: AudioHandler runs on the decoder thread only. AudioThread's
// handle_* are called by the session loop; they never block on decoding.
// The queue keeps at most kMaxQueuedFrames frames (the ring's three seconds
// of 10 ms frames: more would only be thrown away from the ring) and drops
// the oldest beyond; a new format supersedes everything queued before it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "audio_resampler/audio_resampler.hpp"
#include "base/message.hpp"
#include "client/audio_playback.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "platform/audio.hpp"

struct OpusDecoder;

namespace marivolte::client {

// Shared by every audio decoder thread of the process (tests bring their own).
struct AudioProcessState {
  // Wall-clock ms of the last latency check; 0 before the first frame.
  std::atomic<int64_t> last_latency_check_ms{0};
  kmr_common::config::LogThrottle discard_log{std::chrono::seconds(5)};
};
AudioProcessState& process_audio_state();

struct AudioDecoderEnv {
  // The sound system, connected when a format first needs it (again after a failure).
  std::function<kmr_common::Result<std::unique_ptr<platform::audio::AudioSystem>>()> connect_audio;
  std::function<SteadyTime()> steady_now;
  std::function<int64_t()> wall_ms;
  AudioProcessState* process = nullptr;
};
// PulseAudio from the environment, the real clocks, the process-wide state.
AudioDecoderEnv default_audio_env();

inline constexpr int64_t kLatencyCheckPeriodMs = 12000;
inline constexpr size_t kLevelBuckets = 30;

struct OpusDecoderFree {
  void operator()(OpusDecoder* d) const;
};
using OpusDecoderPtr = std::unique_ptr<OpusDecoder, OpusDecoderFree>;

// Writes `samples` into the ring, the oldest buffered (and, past the
// capacity, the oldest new) samples giving way; returns how many were thrown
// away. A loss raises the generation once.
size_t write_pcm(SharedPcm& pcm, Generation& generation, std::span<const float> samples);

class AudioHandler {
 public:
  explicit AudioHandler(AudioDecoderEnv env);
  void handle_format(const kmr::AudioFormat& format);
  void handle_frame(const kmr::AudioFrame& frame);

  const AudioPlayer& player() const { return player_; }
  bool has_decoder() const { return decoder_ != nullptr; }
  bool has_resampler() const { return resampler_.has_value(); }

 private:
  kmr_common::Status start_playback(const kmr::AudioFormat& format, uint16_t channels);
  void write(std::span<const float> samples);
  void check_latency();

  AudioDecoderEnv env_;
  std::unique_ptr<platform::audio::AudioSystem> audio_;
  OpusDecoderPtr decoder_;
  std::vector<float> decoded_;    // one second of the remote format
  std::vector<float> resampled_;  // reused per frame
  uint32_t remote_rate_ = 0;
  uint16_t remote_channels_ = 0;
  std::optional<audio_resampler::AudioResampler> resampler_;
  AudioPlayer player_;
  std::array<uint64_t, kLevelBuckets> levels_{};
};

using AudioMessage = std::variant<kmr::AudioFormat, kmr::AudioFrame>;

inline constexpr size_t kMaxQueuedFrames = 300;

// The queue into the decoder thread.
class AudioQueue {
 public:
  // Returns the frames this push threw away.
  size_t push(AudioMessage m);
  // Waits for the next message; none once closed and drained.
  std::optional<AudioMessage> pop();
  void close();
  uint64_t dropped_frames() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AudioMessage> q_;
  size_t frames_ = 0;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

// The thread body: handles messages until the queue is closed.
void audio_decoder_loop(AudioQueue& queue, AudioDecoderEnv env);

class AudioThread {
 public:
  // Fails with a text when the thread cannot be made; the session then goes
  // on without sound.
  static kmr_common::Result<std::unique_ptr<AudioThread>> start(AudioDecoderEnv env = default_audio_env());
  ~AudioThread();
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;

  void handle_format(kmr::AudioFormat format);
  void handle_frame(kmr::AudioFrame frame);
  uint64_t dropped_frames() const { return queue_.dropped_frames(); }

 private:
  AudioThread() = default;
  void note_dropped(size_t lost);

  AudioQueue queue_;
  std::function<SteadyTime()> steady_now_;
  kmr_common::config::LogThrottle drop_log_{std::chrono::seconds(5)};
  uint64_t unreported_ = 0;
  std::thread thread_;
};

}  // namespace marivolte::client
