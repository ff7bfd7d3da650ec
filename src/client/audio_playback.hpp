// Playback of a session's decoded peer audio: the PCM ring between the audio
// decoder thread and the output device, the output stream's render side and
// the player that builds the stream.
//
// AudioBuffer holds the ring (interleaved f32 at the device's rate and
// channel count, three seconds) and the generation counter that the decoder
// side raises whenever it throws buffered samples away. AudioPlaybackReader
// is the render callback's state: it takes whole frames from the ring without
// ever waiting for its lock, fades every switch between sound and underflow
// over 5 ms (PlaybackTransition), and converts to the device's sample format.
// AudioPlaybackStats carries what the callback counts (lock contention, a
// poisoned ring) to the decoder thread, which reports it at most every 5 s.
// AudioPlayer builds, starts and keeps the output stream.
//
// Threading: AudioPlayer and AudioBuffer belong to the audio decoder thread.
// The reader runs on the audio layer's real-time thread: it only try-locks
// the ring, touches the stats through atomics and never allocates (its
// scratch buffer and frames are allocated when it is made).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "platform/audio.hpp"

namespace marivolte::client {

using SteadyTime = std::chrono::steady_clock::time_point;

// Samples storage that stays out of the resident set until written: a
// session's three seconds of ring (1.1 MiB at 48 kHz stereo) cost nothing
// while the peer plays no sound. Only written samples are ever read.
struct PcmStorage {
  explicit PcmStorage(size_t n = 0) : data(std::make_unique_for_overwrite<float[]>(n)), size(n) {}
  std::unique_ptr<float[]> data;
  size_t size;
};

// A fixed-capacity ring of interleaved samples; not locked by itself.
class PcmRing {
 public:
  explicit PcmRing(size_t capacity) : buf_(capacity) {}
  size_t capacity() const { return buf_.size; }
  size_t size() const { return len_; }
  size_t free_space() const { return buf_.size - len_; }
  // Appends the samples; the caller made room (size() + n <= capacity()).
  void push(std::span<const float> samples);
  // Moves the out.size() oldest samples (<= size()) into out.
  void pop(std::span<float> out);
  // Throws away up to n of the oldest samples; returns how many went.
  size_t discard(size_t n);
  // New, empty storage; positions back to 0.
  void replace(PcmStorage storage);

 private:
  PcmStorage buf_;
  size_t read_ = 0;
  size_t len_ = 0;
};

// The ring with its mutex. A writer that unwinds while holding the lock
// leaves it poisoned: the reader then stops for good.
struct SharedPcm {
  explicit SharedPcm(size_t capacity) : ring(capacity) {}
  std::mutex mu;
  bool poisoned = false;  // under mu
  PcmRing ring;           // under mu
};

// The decoder side's hold on the ring.
class PcmWriteLock {
 public:
  explicit PcmWriteLock(SharedPcm& pcm) : pcm_(pcm), lk_(pcm.mu), exceptions_(std::uncaught_exceptions()) {}
  ~PcmWriteLock() {
    if (std::uncaught_exceptions() > exceptions_) pcm_.poisoned = true;
  }
  PcmWriteLock(const PcmWriteLock&) = delete;
  PcmWriteLock& operator=(const PcmWriteLock&) = delete;
  PcmRing& ring() { return pcm_.ring; }

 private:
  SharedPcm& pcm_;
  std::lock_guard<std::mutex> lk_;
  int exceptions_;
};

using Generation = std::atomic<uint64_t>;

inline constexpr size_t kInitialRingSamples = 288000;      // 3 s of 48 kHz stereo
inline constexpr size_t kInitialSamplesPerSecond = 96000;  // 1 s of 48 kHz stereo

class AudioBuffer {
 public:
  AudioBuffer();
  // Three seconds of `rate` x `channels`; a new capacity empties the ring
  // (logs "Audio buffer resized from A to B"), an equal one leaves it alone.
  void resize(uint32_t rate, uint16_t channels);

  std::shared_ptr<SharedPcm> ring;
  std::shared_ptr<Generation> generation;
  size_t samples_per_second = kInitialSamplesPerSecond;
};

struct AudioPlaybackConfig {
  uint32_t sample_rate = 0;
  size_t channels = 0;
};

// Failure kinds of the reader; nothing is allocated until the text is asked for.
struct AudioPlaybackError {
  enum class Kind { InvalidConfig, IncompleteFrame, FrameCountOverflow };
  Kind kind;
  AudioPlaybackConfig config{};  // InvalidConfig
  size_t samples = 0;            // IncompleteFrame
  size_t channels = 0;           // IncompleteFrame
  std::string to_string() const;
};

inline constexpr auto kPlaybackReportPeriod = std::chrono::seconds(5);

// Shared by the render callback (counts) and the decoder thread (reports).
struct AudioPlaybackStats {
  std::atomic<uint64_t> contention_callbacks{0};
  kmr_common::config::LogThrottle log_throttle{kPlaybackReportPeriod};
  // Set by every render callback to "not stopped"; audio is decoded only
  // while it is set.
  std::atomic<bool> reading{false};
  std::atomic<bool> poisoned{false};

  // Decoder thread: the contention count (at most one line per 5 s, the
  // count growing while held back) and a poisoned ring once.
  void report(SteadyTime now);
};

// The 5 ms linear fade across every switch between sound and underflow.
class PlaybackTransition {
 public:
  PlaybackTransition(size_t channels, uint32_t sample_rate);
  // The frame to play for `frame` (none: underflow), or IncompleteFrame.
  std::variant<std::span<const float>, AudioPlaybackError> next_frame(std::optional<std::span<const float>> frame);
  // A discard on the decoder side: fade from the frame last played.
  void restart_fade();

 private:
  std::vector<float> from_;
  std::vector<float> current_;
  size_t channels_;
  size_t fade_length_;
  size_t fade_position_;
  bool playing_ = false;
};

class AudioPlaybackReader {
 public:
  using Made = std::pair<std::unique_ptr<AudioPlaybackReader>, std::shared_ptr<AudioPlaybackStats>>;
  // InvalidConfig for 0 channels or a rate below 200 Hz.
  static std::variant<Made, AudioPlaybackError> create(size_t channels, uint32_t sample_rate,
                                                       std::shared_ptr<SharedPcm> ring,
                                                       std::shared_ptr<Generation> generation);

  // Copies at most `max_samples` (whole frames) from the ring into the
  // scratch buffer; 0 when the lock is busy (counted) or poisoned (stops).
  size_t read_from_buffer(size_t max_samples);
  // Fills one output block (the render callback).
  void on_playback_output(const platform::audio::OutputBlock& out);

  std::span<const float> scratch() const { return {scratch_.data.get(), scratch_.size}; }

 private:
  AudioPlaybackReader(size_t channels, uint32_t sample_rate, std::shared_ptr<SharedPcm> ring,
                      std::shared_ptr<Generation> generation, std::shared_ptr<AudioPlaybackStats> stats);
  template <class T>
  void fill(T* out, size_t samples);

  PcmStorage scratch_;  // written up to one output block at a time
  PlaybackTransition transition_;
  std::shared_ptr<SharedPcm> ring_;
  std::shared_ptr<Generation> generation_;
  uint64_t seen_generation_;
  std::shared_ptr<AudioPlaybackStats> stats_;
  size_t channels_;
  bool stopped_ = false;
};

// One f32 sample in a device format (truncating towards zero, saturating;
// unsigned formats are the signed value moved up by half their range).
template <class T>
T convert_sample(float x);

// The decoder thread's output stream and the buffer it plays from.
class AudioPlayer {
 public:
  AudioPlayer();
  // Resizes the buffer for `config`, builds a stream on `device` in
  // config.format with a fresh reader and starts it; on success the previous
  // stream goes. A failure keeps the previous stream.
  kmr_common::Status build_output_stream(platform::audio::AudioDevice& device,
                                         const platform::audio::StreamConfig& config);
  // Back to "no stream": a fresh buffer and fresh stats.
  void reset();

  bool playing() const { return stream_ != nullptr; }
  AudioBuffer& buffer() { return buffer_; }
  const AudioBuffer& buffer() const { return buffer_; }
  AudioPlaybackStats& stats() { return *stats_; }
  uint16_t device_channels() const { return device_channels_; }
  uint32_t device_rate() const { return device_rate_; }

 private:
  std::unique_ptr<platform::audio::OutputStream> stream_;
  AudioBuffer buffer_;
  std::shared_ptr<AudioPlaybackStats> stats_;
  uint16_t device_channels_ = 0;
  uint32_t device_rate_ = 0;
};

}  // namespace marivolte::client
