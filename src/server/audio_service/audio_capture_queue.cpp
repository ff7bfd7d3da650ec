#include "server/audio_service/audio_capture_queue.hpp"

#include <algorithm>

namespace marivolte::server::audio_service {

using kmr_common::make_error;

void Parker::unpark() {
  std::lock_guard lk(mu_);
  token_ = true;
  cv_.notify_one();
}

void Parker::park(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return token_; });
  token_ = false;
}

AudioCaptureQueue::AudioCaptureQueue(size_t buffers, size_t chunk_capacity)
    : ring_(buffers), buffers_(buffers), capacity_(chunk_capacity) {
  pool_.reserve(buffers);
  for (size_t i = 0; i < buffers; ++i) {
    pool_.emplace_back();
    pool_.back().reserve(chunk_capacity);
  }
}

kmr_common::Status AudioCaptureQueue::set_wake_target(std::shared_ptr<Parker> target) {
  std::lock_guard lk(wake_mu_);
  if (wake_set_.load()) return make_error("Audio capture PCM wake thread is already configured");
  wake_target_ = std::move(target);
  wake_set_.store(true, std::memory_order_release);
  return {};
}

void AudioCaptureQueue::wake() {
  if (wake_set_.load(std::memory_order_acquire)) wake_target_->unpark();
}

void AudioCaptureQueue::push_pcm(uint64_t seq, std::span<const float> samples) {
  if (samples.size() > capacity_) {
    oversized_.fetch_add(1, std::memory_order_relaxed);
    wake();
    return;
  }
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    contention_dropped_.fetch_add(1, std::memory_order_relaxed);
    wake();
    return;
  }
  std::vector<float> buffer;
  if (!pool_.empty()) {
    buffer = std::move(pool_.back());
    pool_.pop_back();
  } else if (queued_ > 0) {
    // Behind by the whole queue: the oldest audio goes.
    buffer = std::move(ring_[head_].samples);
    head_ = (head_ + 1) % ring_.size();
    --queued_;
    dropped_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    lk.unlock();
    wake();
    return;
  }
  buffer.assign(samples.begin(), samples.end());
  ring_[(head_ + queued_) % ring_.size()] = AudioChunk{seq, std::move(buffer)};
  ++queued_;
  uint64_t seen = max_queued_.load(std::memory_order_relaxed);
  while (seen < queued_ && !max_queued_.compare_exchange_weak(seen, queued_, std::memory_order_relaxed)) {
  }
  lk.unlock();
  wake();
}

std::optional<AudioChunk> AudioCaptureQueue::pop() {
  std::lock_guard lk(mu_);
  if (queued_ == 0) return std::nullopt;
  AudioChunk c = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --queued_;
  return c;
}

void AudioCaptureQueue::recycle(std::vector<float> buffer) {
  std::unique_lock lk(mu_);
  if (pool_.size() >= buffers_) {
    recycle_failures_.fetch_add(1, std::memory_order_relaxed);
    lk.unlock();
    return;  // the buffer is freed here, outside the lock
  }
  buffer.clear();
  pool_.push_back(std::move(buffer));
}

QueueCounters AudioCaptureQueue::take_counters() {
  return {dropped_.exchange(0), contention_dropped_.exchange(0), oversized_.exchange(0),
          recycle_failures_.exchange(0), max_queued_.exchange(0)};
}

kmr_common::Result<std::unique_ptr<AudioCaptureChunker>> AudioCaptureChunker::create(
    uint32_t device_rate, uint32_t encoder_rate, uint16_t device_channels, uint8_t encoder_channels,
    std::shared_ptr<AudioCaptureQueue> queue, uint64_t first_seq) {
  if (encoder_rate < 100 || encoder_channels == 0) {
    return make_error("Invalid audio capture layout: sample_rate=" + std::to_string(encoder_rate) +
                      ", channels=" + std::to_string(encoder_channels));
  }
  std::unique_ptr<AudioCaptureChunker> c(new AudioCaptureChunker());
  const size_t frames = encoder_rate / 100;
  c->device_rate_ = device_rate;
  c->encoder_rate_ = encoder_rate;
  c->device_channels_ = device_channels;
  c->encoder_channels_ = encoder_channels;
  c->producer_ = {std::move(queue), first_seq};
  c->converted_.reserve(encoder_channels * frames);
  if (device_rate != encoder_rate) {
    KMR_TRY_ASSIGN(auto r, audio_resampler::AudioResampler::create({device_rate, encoder_rate, device_channels}, frames));
    c->resampler_.emplace(std::move(r));
    c->accumulator_.reserve(2 * device_channels * (frames + 1));
    c->chunk_len_ = device_channels * frames;
  }
  if (device_channels >= 3 && device_channels <= 8) {
    auto mixer = common::make_channel_mixer(encoder_rate, encoder_rate, device_channels, 2);
    if (!mixer.ok()) {
      return make_error("Failed to set up the audio channel mixer for " + std::to_string(device_channels) +
                        " channels: " + mixer.error());
    }
    c->mixer_ = std::move(mixer).value();
  }
  return c;
}

AudioCaptureChunker::~AudioCaptureChunker() = default;

kmr_common::Status AudioCaptureChunker::resample_captured_audio(std::span<const float> block) {
  if (!resampler_) {
    convert_and_push(block);
    return {};
  }
  if (auto st = resampler_->process(block, accumulator_); !st.ok()) {
    return make_error("Failed to resample captured audio from " + std::to_string(device_rate_) + " Hz to " +
                      std::to_string(encoder_rate_) + " Hz: " + st.error());
  }
  size_t at = 0;
  for (; accumulator_.size() - at >= chunk_len_; at += chunk_len_) {
    convert_and_push(std::span<const float>(accumulator_).subspan(at, chunk_len_));
  }
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

void AudioCaptureChunker::convert_and_push(std::span<const float> chunk) {
  const size_t c = device_channels_;
  if (c <= 2) {
    producer_.push(chunk);
    return;
  }
  const size_t frames = std::min(chunk.size() / c, converted_.capacity() / 2);
  converted_.resize(frames * 2);
  if (mixer_ != nullptr) {
    const int got = mixer_->convert(chunk.data(), static_cast<int>(frames), converted_.data(), static_cast<int>(frames));
    converted_.resize(got > 0 ? static_cast<size_t>(got) * 2 : 0);
  } else {
    // Beyond eight channels there is no layout to mix by: keep the first two.
    for (size_t f = 0; f < frames; ++f) {
      converted_[2 * f] = chunk[f * c];
      converted_[2 * f + 1] = chunk[f * c + 1];
    }
  }
  producer_.push(converted_);
}

}  // namespace marivolte::server::audio_service
