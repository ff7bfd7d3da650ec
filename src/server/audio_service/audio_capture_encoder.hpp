// The "audio-encoder" thread: takes 10 ms chunks from the AudioCaptureQueue,
// fades a chunk in after a gap in the sequence (5 ms), stops sending after
// 801 all-zero chunks in a row until sound returns, encodes with Opus and
// publishes each packet as an AudioFrame. Losses counted by the queue are
// reported at most every 5 s (by the injected clock), and once at the end.
//
// AudioCaptureEncoder::start spawns the thread; stop() (or the destructor)
// lets it finish what is queued, report, and joins it. The thread parks for
// at most 5 s between chunks; every push and stop wakes it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "protocol/media.hpp"
#include "server/audio_service/audio_capture_queue.hpp"
#include "server/services/service_clock.hpp"

struct OpusEncoder;

namespace marivolte::server::audio_service {

inline constexpr auto kStatsPeriod = std::chrono::seconds(5);
inline constexpr auto kParkLimit = std::chrono::milliseconds(5000);
// libopus' restricted low-delay application.
inline constexpr int kOpusApplication = 2051;

struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const;
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderFree>;
kmr_common::Result<OpusEncoderPtr> make_opus_encoder(uint32_t rate, uint8_t channels);

using Publish = std::function<void(kmr::Message)>;

class AudioCaptureStats {
 public:
  explicit AudioCaptureStats(services::SteadyTime start) : last_report_(start) {}
  void add(const QueueCounters& c);
  void report(bool final, services::SteadyTime now);

 private:
  QueueCounters acc_;  // dropped includes contention drops
  services::SteadyTime last_report_;
};

// The encoder side's audio decisions on a chunk, in place: a 5 ms fade-in
// after a gap in the sequence, and the zero gate (SilenceGate). False: do not
// send it.
class ChunkShaper {
 public:
  ChunkShaper(uint32_t rate, uint8_t channels);
  bool shape(AudioChunk& chunk);

 private:
  uint8_t channels_;
  size_t fade_frames_;
  uint64_t expected_seq_ = 0;
  float last_[2] = {0, 0};
  protocol::SilenceGate zero_gate_;
};

// What the thread does, one chunk per step (tests drive it directly).
class AudioEncoderWorker {
 public:
  AudioEncoderWorker(std::shared_ptr<AudioCaptureQueue> queue, Publish publish, OpusEncoderPtr encoder, uint32_t rate,
                     uint8_t channels, services::ServiceClock& clock);
  // Gathers the counters and reports; then handles one queued chunk. False when none was queued.
  bool step();
  void finish();

 private:
  void handle(AudioChunk& chunk);

  std::shared_ptr<AudioCaptureQueue> queue_;
  Publish publish_;
  OpusEncoderPtr encoder_;
  uint32_t rate_;
  uint8_t channels_;
  services::ServiceClock& clock_;
  ChunkShaper shaper_;
  AudioCaptureStats stats_;
  std::vector<uint8_t> packet_;
};

class AudioCaptureEncoder {
 public:
  static kmr_common::Result<std::unique_ptr<AudioCaptureEncoder>> start(std::shared_ptr<AudioCaptureQueue> queue,
                                                                        Publish publish, OpusEncoderPtr encoder,
                                                                        uint32_t rate, uint8_t channels,
                                                                        services::ServiceClock& clock);
  ~AudioCaptureEncoder() { stop(); }
  AudioCaptureEncoder(const AudioCaptureEncoder&) = delete;
  AudioCaptureEncoder& operator=(const AudioCaptureEncoder&) = delete;
  std::shared_ptr<Parker> parker() const { return parker_; }
  void stop();

 private:
  AudioCaptureEncoder() = default;
  std::shared_ptr<Parker> parker_ = std::make_shared<Parker>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string failure_;  // written by the thread before it ends
};

}  // namespace marivolte::server::audio_service
