#include "client/audio_playback.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kmr_common/log/log.hpp"

namespace marivolte::client {
namespace {

using kmr_common::make_error;
using platform::audio::SampleFormat;

const kmr_common::log::Logger logger{"vuzadozedid::client::audio_playback"};
const kmr_common::log::Logger stream_logger{"vuzadozedid::client"};

// Below this a 5 ms fade would be shorter than one frame.
constexpr uint32_t kMinPlaybackRate = 200;

template <class I>
I saturate(double v) {
  if (std::isnan(v)) return 0;
  // The bounds as doubles: max() + 1 is exact (a power of two), max() may not be.
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  if (v >= hi) return std::numeric_limits<I>::max();
  if (v <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(v);  // truncates towards zero
}

template <class S>
S signed_sample(float x) {
  constexpr double scale = static_cast<double>(std::numeric_limits<S>::max()) + 1.0;
  return saturate<S>(static_cast<double>(x) * scale);
}

}  // namespace

template <class T>
T convert_sample(float x) {
  if constexpr (std::is_same_v<T, float>) {
    return x;
  } else if constexpr (std::is_same_v<T, double>) {
    return static_cast<double>(x);
  } else if constexpr (std::is_signed_v<T>) {
    return signed_sample<T>(x);
  } else {
    // Adding half the range modulo 2^n flips the sign bit.
    using S = std::make_signed_t<T>;
    constexpr T half = static_cast<T>(T{1} << (sizeof(T) * 8 - 1));
    return static_cast<T>(static_cast<T>(signed_sample<S>(x)) ^ half);
  }
}

template int8_t convert_sample<int8_t>(float);
template int16_t convert_sample<int16_t>(float);
template int32_t convert_sample<int32_t>(float);
template int64_t convert_sample<int64_t>(float);
template uint8_t convert_sample<uint8_t>(float);
template uint16_t convert_sample<uint16_t>(float);
template uint32_t convert_sample<uint32_t>(float);
template uint64_t convert_sample<uint64_t>(float);
template float convert_sample<float>(float);
template double convert_sample<double>(float);

void PcmRing::push(std::span<const float> samples) {
  const size_t cap = buf_.size;
  size_t write = (read_ + len_) % cap;
  const size_t first = std::min(samples.size(), cap - write);
  std::copy_n(samples.data(), first, buf_.data.get() + write);
  std::copy_n(samples.data() + first, samples.size() - first, buf_.data.get());
  len_ += samples.size();
}

void PcmRing::pop(std::span<float> out) {
  const size_t cap = buf_.size;
  const size_t first = std::min(out.size(), cap - read_);
  std::copy_n(buf_.data.get() + read_, first, out.data());
  std::copy_n(buf_.data.get(), out.size() - first, out.data() + first);
  read_ = (read_ + out.size()) % cap;
  len_ -= out.size();
}

size_t PcmRing::discard(size_t n) {
  n = std::min(n, len_);
  if (n > 0) read_ = (read_ + n) % buf_.size;
  len_ -= n;
  return n;
}

void PcmRing::replace(PcmStorage storage) {
  buf_ = std::move(storage);
  read_ = 0;
  len_ = 0;
}

AudioBuffer::AudioBuffer()
    : ring(std::make_shared<SharedPcm>(kInitialRingSamples)), generation(std::make_shared<Generation>(0)) {}

void AudioBuffer::resize(uint32_t rate, uint16_t channels) {
  const size_t capacity = static_cast<size_t>(rate) * channels * 3;
  size_t old = 0;
  {
    PcmWriteLock lk(*ring);
    old = lk.ring().capacity();
  }
  if (old == capacity) return;
  // Allocated outside the lock: the render callback only ever tries it.
  PcmStorage storage(capacity);
  {
    PcmWriteLock lk(*ring);
    lk.ring().replace(std::move(storage));
  }
  samples_per_second = static_cast<size_t>(rate) * channels;
  KMR_LOG_INFO(logger, "Audio buffer resized from {} to {}", old, capacity);
}

std::string AudioPlaybackError::to_string() const {
  switch (kind) {
    case Kind::InvalidConfig:
      return "invalid audio playback configuration: sample_rate=" + std::to_string(config.sample_rate) +
             ", channels=" + std::to_string(config.channels);
    case Kind::IncompleteFrame:
      return "audio playback frame has " + std::to_string(samples) + " samples for " + std::to_string(channels) +
             " channels";
    case Kind::FrameCountOverflow: return "audio playback transition frame count overflow";
  }
  return "audio playback error";
}

void AudioPlaybackStats::report(SteadyTime now) {
  if (contention_callbacks.load(std::memory_order_relaxed) != 0 && log_throttle.check(now)) {
    const uint64_t n = contention_callbacks.exchange(0, std::memory_order_relaxed);
    KMR_LOG_DEBUG(logger, "Audio playback PCM buffer contention: callbacks={}", n);
  }
  if (poisoned.exchange(false)) KMR_LOG_ERROR(logger, "Audio playback stopped reading a poisoned PCM buffer");
}

PlaybackTransition::PlaybackTransition(size_t channels, uint32_t sample_rate)
    : from_(channels, 0.0f),
      current_(channels, 0.0f),
      channels_(channels),
      fade_length_(sample_rate / 200),
      fade_position_(fade_length_) {}

void PlaybackTransition::restart_fade() {
  from_ = current_;  // same size: no allocation
  fade_position_ = 0;
}

std::variant<std::span<const float>, AudioPlaybackError> PlaybackTransition::next_frame(
    std::optional<std::span<const float>> frame) {
  if (frame && frame->size() != channels_) {
    return AudioPlaybackError{AudioPlaybackError::Kind::IncompleteFrame, {}, frame->size(), channels_};
  }
  if (frame.has_value() != playing_) {
    restart_fade();
    playing_ = frame.has_value();
  }
  float w = 1.0f;
  if (fade_position_ < fade_length_) {
    ++fade_position_;
    w = static_cast<float>(fade_position_) / static_cast<float>(fade_length_);
  }
  for (size_t k = 0; k < channels_; ++k) {
    current_[k] = frame ? w * (*frame)[k] + (1.0f - w) * from_[k] : (1.0f - w) * from_[k];
  }
  return std::span<const float>(current_);
}

std::variant<AudioPlaybackReader::Made, AudioPlaybackError> AudioPlaybackReader::create(
    size_t channels, uint32_t sample_rate, std::shared_ptr<SharedPcm> ring, std::shared_ptr<Generation> generation) {
  if (channels == 0 || sample_rate < kMinPlaybackRate) {
    return AudioPlaybackError{AudioPlaybackError::Kind::InvalidConfig, {sample_rate, channels}, 0, 0};
  }
  auto stats = std::make_shared<AudioPlaybackStats>();
  std::unique_ptr<AudioPlaybackReader> r(
      new AudioPlaybackReader(channels, sample_rate, std::move(ring), std::move(generation), stats));
  return Made{std::move(r), std::move(stats)};
}

AudioPlaybackReader::AudioPlaybackReader(size_t channels, uint32_t sample_rate, std::shared_ptr<SharedPcm> ring,
                                         std::shared_ptr<Generation> generation,
                                         std::shared_ptr<AudioPlaybackStats> stats)
    : transition_(channels, sample_rate),
      ring_(std::move(ring)),
      generation_(std::move(generation)),
      seen_generation_(generation_->load()),
      stats_(std::move(stats)),
      channels_(channels) {
  std::lock_guard lk(ring_->mu);
  scratch_ = PcmStorage(ring_->ring.capacity());
}

size_t AudioPlaybackReader::read_from_buffer(size_t max_samples) {
  if (stopped_) return 0;
  std::unique_lock lk(ring_->mu, std::try_to_lock);
  if (!lk.owns_lock()) {
    stats_->contention_callbacks.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (ring_->poisoned) {
    stopped_ = true;
    stats_->reading.store(false);
    stats_->poisoned.store(true);
    return 0;
  }
  const size_t avail = std::min({ring_->ring.size(), max_samples, scratch_.size});
  const size_t n = avail - avail % channels_;
  ring_->ring.pop(std::span<float>(scratch_.data.get(), n));
  lk.unlock();
  const uint64_t g = generation_->load(std::memory_order_acquire);
  if (g != seen_generation_) {
    transition_.restart_fade();
    seen_generation_ = g;
  }
  return n;
}

template <class T>
void AudioPlaybackReader::fill(T* out, size_t samples) {
  const size_t n = read_from_buffer(std::min(samples, scratch_.size));
  const size_t frames = n / channels_;
  size_t written = 0;
  for (size_t i = 0; written < samples; ++i) {
    std::optional<std::span<const float>> frame;
    if (i < frames) frame = std::span<const float>(scratch_.data.get() + i * channels_, channels_);
    const size_t take = std::min(samples - written, channels_);
    auto produced = transition_.next_frame(frame);
    if (auto* f = std::get_if<std::span<const float>>(&produced)) {
      for (size_t k = 0; k < take; ++k) out[written + k] = convert_sample<T>((*f)[k]);
    } else {
      // Never reached from here (every frame has `channels_` samples); the
      // line would allocate, which this thread otherwise never does.
      KMR_LOG_ERROR(logger, "Failed to recover audio underflow: {}", std::get<AudioPlaybackError>(produced).to_string());
      for (size_t k = 0; k < take; ++k) out[written + k] = convert_sample<T>(0.0f);
    }
    written += take;
  }
}

void AudioPlaybackReader::on_playback_output(const platform::audio::OutputBlock& out) {
  stats_->reading.store(!stopped_);
  switch (out.format) {
    case SampleFormat::I8: return fill(static_cast<int8_t*>(out.data), out.samples);
    case SampleFormat::I16: return fill(static_cast<int16_t*>(out.data), out.samples);
    case SampleFormat::I32: return fill(static_cast<int32_t*>(out.data), out.samples);
    case SampleFormat::I64: return fill(static_cast<int64_t*>(out.data), out.samples);
    case SampleFormat::U8: return fill(static_cast<uint8_t*>(out.data), out.samples);
    case SampleFormat::U16: return fill(static_cast<uint16_t*>(out.data), out.samples);
    case SampleFormat::U32: return fill(static_cast<uint32_t*>(out.data), out.samples);
    case SampleFormat::U64: return fill(static_cast<uint64_t*>(out.data), out.samples);
    case SampleFormat::F32: return fill(static_cast<float*>(out.data), out.samples);
    case SampleFormat::F64: return fill(static_cast<double*>(out.data), out.samples);
  }
}

AudioPlayer::AudioPlayer() : stats_(std::make_shared<AudioPlaybackStats>()) {}

kmr_common::Status AudioPlayer::build_output_stream(platform::audio::AudioDevice& device,
                                                    const platform::audio::StreamConfig& config) {
  buffer_.resize(config.sample_rate, config.channels);
  auto made = AudioPlaybackReader::create(config.channels, config.sample_rate, buffer_.ring, buffer_.generation);
  if (auto* e = std::get_if<AudioPlaybackError>(&made)) return make_error(e->to_string());
  auto [reader, stats] = std::move(std::get<AudioPlaybackReader::Made>(made));
  std::shared_ptr<AudioPlaybackReader> shared(std::move(reader));
  KMR_TRY_ASSIGN(auto stream, device.build_output_stream(
                                  config, [shared](const platform::audio::OutputBlock& b) { shared->on_playback_output(b); },
                                  [](const platform::audio::StreamError& e) {
                                    KMR_LOG_TRACE(stream_logger, "an error occurred on stream: {}", e.text);
                                  }));
  KMR_TRY(stream->play());
  stream_ = std::move(stream);
  stats_ = std::move(stats);
  device_channels_ = config.channels;
  device_rate_ = config.sample_rate;
  return kmr_common::ok_status();
}

void AudioPlayer::reset() {
  stream_.reset();
  buffer_ = AudioBuffer();
  stats_ = std::make_shared<AudioPlaybackStats>();
  device_channels_ = 0;
  device_rate_ = 0;
}

}  // namespace marivolte::client
