#include "server/audio_service/audio_capture_encoder.hpp"

#include <opus/opus.h>
#include <pthread.h>

#include <algorithm>

#include "kmr_common/log/log.hpp"

namespace marivolte::server::audio_service {
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::server::audio_service::audio_capture_queue::encoder"};
const kmr_common::log::Logger queue_logger{"vuzadozedid::server::audio_service::audio_capture_queue"};
}  // namespace

void OpusEncoderFree::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

kmr_common::Result<OpusEncoderPtr> make_opus_encoder(uint32_t rate, uint8_t channels) {
  int err = 0;
  OpusEncoderPtr e(opus_encoder_create(static_cast<opus_int32>(rate), channels, kOpusApplication, &err));
  if (err != OPUS_OK || !e) return kmr_common::make_error(std::string("Failed to create the Opus encoder: ") + opus_strerror(err));
  return e;
}

void AudioCaptureStats::add(const QueueCounters& c) {
  acc_.dropped += c.dropped + c.contention_dropped;
  acc_.contention_dropped += c.contention_dropped;
  acc_.oversized += c.oversized;
  acc_.recycle_failures += c.recycle_failures;
  acc_.max_queued = std::max(acc_.max_queued, c.max_queued);
}

void AudioCaptureStats::report(bool final, services::SteadyTime now) {
  if (acc_.dropped == 0 && acc_.oversized == 0 && acc_.recycle_failures == 0 && acc_.max_queued == 0) return;
  if (!final && now - last_report_ < kStatsPeriod) return;
  const QueueCounters v = std::exchange(acc_, QueueCounters{});
  const uint64_t ms = v.max_queued > UINT64_MAX / 10 ? UINT64_MAX : v.max_queued * 10;
  KMR_LOG_TRACE(logger,
                "Audio capture PCM handoff stats: observed_max_queued_packets={}, approx_queued_audio_ms={}, "
                "capacity_packets={}",
                v.max_queued, ms, kQueuedChunks);
  if (v.dropped != 0 || v.oversized != 0 || v.recycle_failures != 0) {
    KMR_LOG_WARN(logger,
                 "Audio capture PCM handoff loss: dropped={}, contention_dropped={}, oversized={}, recycle_failures={}",
                 v.dropped, v.contention_dropped, v.oversized, v.recycle_failures);
  }
  last_report_ = now;
}

AudioEncoderWorker::AudioEncoderWorker(std::shared_ptr<AudioCaptureQueue> queue, Publish publish,
                                       OpusEncoderPtr encoder, uint32_t rate, uint8_t channels,
                                       services::ServiceClock& clock)
    : queue_(std::move(queue)),
      publish_(std::move(publish)),
      encoder_(std::move(encoder)),
      rate_(rate),
      channels_(channels),
      clock_(clock),
      shaper_(rate, channels),
      stats_(clock.now()),
      packet_(queue_->chunk_capacity() * 6) {}

bool AudioEncoderWorker::step() {
  stats_.add(queue_->take_counters());
  stats_.report(false, clock_.now());
  auto chunk = queue_->pop();
  if (!chunk) return false;
  handle(*chunk);
  queue_->recycle(std::move(chunk->samples));
  return true;
}

void AudioEncoderWorker::finish() {
  stats_.add(queue_->take_counters());
  stats_.report(true, clock_.now());
}

ChunkShaper::ChunkShaper(uint32_t rate, uint8_t channels)
    : channels_(channels), fade_frames_(std::max<size_t>(1, rate / 200)) {}

bool ChunkShaper::shape(AudioChunk& chunk) {
  auto& s = chunk.samples;
  const size_t n = channels_;
  const size_t frames = s.size() / n;
  if (chunk.seq != expected_seq_) {
    // Audio was lost before this chunk: ramp from the last frame sent.
    const size_t len = std::min(fade_frames_, frames);
    for (size_t k = 0; k < len; ++k) {
      const float w = static_cast<float>(k + 1) / static_cast<float>(fade_frames_);
      for (size_t c = 0; c < n && c < 2; ++c) s[k * n + c] = last_[c] * (1 - w) + s[k * n + c] * w;
    }
  }
  expected_seq_ = chunk.seq + 1;
  if (frames > 0) {
    for (size_t c = 0; c < n && c < 2; ++c) last_[c] = s[(frames - 1) * n + c];
  }
  return zero_gate_.admit(s);
}

void AudioEncoderWorker::handle(AudioChunk& chunk) {
  if (!shaper_.shape(chunk)) return;
  auto& s = chunk.samples;
  const size_t frames = s.size() / channels_;
  const int len = opus_encode_float(encoder_.get(), s.data(), static_cast<int>(frames), packet_.data(),
                                    static_cast<opus_int32>(std::min(packet_.size(), s.size() * 6)));
  if (len < 0) {
    KMR_LOG_WARN(logger, "Failed to encode audio frame: {}", opus_strerror(len));
    return;
  }
  kmr::Message msg;
  msg.mut_audio_frame().data = kmr_common::Bytes(std::span<const uint8_t>(packet_.data(), static_cast<size_t>(len)));
  publish_(std::move(msg));
}

kmr_common::Result<std::unique_ptr<AudioCaptureEncoder>> AudioCaptureEncoder::start(
    std::shared_ptr<AudioCaptureQueue> queue, Publish publish, OpusEncoderPtr encoder, uint32_t rate,
    uint8_t channels, services::ServiceClock& clock) {
  std::unique_ptr<AudioCaptureEncoder> e(new AudioCaptureEncoder());
  auto worker = std::make_shared<AudioEncoderWorker>(queue, std::move(publish), std::move(encoder), rate, channels,
                                                     clock);
  try {
    e->thread_ = std::thread([self = e.get(), worker, queue] {
      pthread_setname_np(pthread_self(), "audio-encoder");
      try {
        for (;;) {
          if (worker->step()) continue;
          if (self->stop_.load()) {
            if (worker->step()) continue;
            break;
          }
          self->parker_->park(kParkLimit);
        }
        worker->finish();
      } catch (const std::exception& ex) {
        self->failure_ = ex.what();
      }
    });
  } catch (const std::system_error& ex) {
    return kmr_common::make_error(std::string("Failed to start audio encoder thread: ") + ex.what());
  }
  return e;
}

void AudioCaptureEncoder::stop() {
  stop_.store(true);
  parker_->unpark();
  if (!thread_.joinable()) return;
  thread_.join();
  if (!failure_.empty()) KMR_LOG_ERROR(queue_logger, "Failed to join audio encoder thread: {}", failure_);
}

}  // namespace marivolte::server::audio_service
