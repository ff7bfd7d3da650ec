/*
 * Plays a remote Opus stream through the default output device, with decoding on a thread of its
 * own. AudioThread puts formats and frames into an AudioQueue, and audio_decoder_loop pops them
 * and drives one AudioHandler. A format has to come first, since it builds the decoder, the
 * resampler if the rates differ, and the output stream; frames arriving before that are dropped. A
 * frame is then decoded, resampled, fitted to the device's channels and written to the player's
 * ring, after which its fill level is recorded and check_latency may trim the backlog. Discarding
 * samples from the ring raises the generation counter kept beside it.
 */
#include "client/audio_decoder.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <system_error>

#include "common/audio_rechannel.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::client {
namespace {

using audio_resampler::AudioResampler;
using audio_resampler::AudioResamplerConfig;
using audio_resampler::AudioResamplerError;
using kmr_common::make_error;
using kmr_common::Status;

const kmr_common::log::Logger logger{"vuzadozedid::client"};

// The capacity share of one bucket step of the trim (a bucket is a tenth of a second).
constexpr size_t kTrimDivisor = 120;
// Below this mode (0.6 s buffered most of the time) nothing is trimmed.
constexpr size_t kTrimMinMode = 6;

std::string format_text(const kmr::AudioFormat& f) {
  return "AudioFormat { sample_rate: " + std::to_string(f.sample_rate) + ", channels: " + std::to_string(f.channels) +
         " }";
}

}  // namespace

void OpusDecoderFree::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

AudioProcessState& process_audio_state() {
  static AudioProcessState state;
  return state;
}

AudioDecoderEnv default_audio_env() {
  AudioDecoderEnv env;
  env.connect_audio = [] { return platform::audio::make_audio_system(); };
  env.steady_now = [] { return std::chrono::steady_clock::now(); };
  env.wall_ms = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Clamped because a clock before the epoch would give a negative time; check_latency also
    // reads a stored 0 as "not started yet".
    return std::max<int64_t>(0, ms);
  };
  // Points to a function-local static, so default environments share one log limiter and one
  // latency clock, which outlive any single handler.
  env.process = &process_audio_state();
  return env;
}

size_t write_pcm(SharedPcm& pcm, Generation& generation, std::span<const float> samples) {
  PcmWriteLock lk(pcm);
  PcmRing& ring = lk.ring();
  size_t lost = 0;
  // Makes room by giving up buffered sound: with 80 of 100 samples in use and 30 arriving, 20 are
  // free and 10 are discarded.
  if (ring.free_space() < samples.size()) lost += ring.discard(samples.size() - ring.free_space());
  if (samples.size() > ring.capacity()) {
    // A block larger than the whole ring keeps only its newest part: of 150 samples for a ring of
    // 100, the first 50 are skipped and counted as lost.
    lost += samples.size() - ring.capacity();
    samples = samples.subspan(samples.size() - ring.capacity());
  }
  ring.push(samples);
  // Raised after the push, with release order, so a reader that acquires the new value also sees
  // the writes made before it.
  if (lost > 0) generation.fetch_add(1, std::memory_order_release);
  return lost;
}

AudioHandler::AudioHandler(AudioDecoderEnv env) : env_(std::move(env)) {}

void AudioHandler::handle_format(const kmr::AudioFormat& format) {
  KMR_LOG_DEBUG(logger, "recved audio format, sample rate={}", format.sample_rate);
  if (format.channels != 1 && format.channels != 2) {
    KMR_LOG_ERROR(logger, "Unsupported audio channel count: {}", format.channels);
    return;
  }
  const auto channels = static_cast<uint16_t>(format.channels);
  int err = OPUS_OK;
  // libopus checks the rate (8, 12, 16, 24 or 48 kHz) before anything is sized by it.
  OpusDecoderPtr decoder(opus_decoder_create(static_cast<opus_int32>(std::min<uint32_t>(format.sample_rate, INT32_MAX)),
                                             channels, &err));
  // The new decoder is still a local here, so a format libopus refuses leaves the running stream
  // as it was.
  if (err != OPUS_OK || !decoder) {
    KMR_LOG_ERROR(logger, "Failed to create audio decoder: {}", opus_strerror(err));
    return;
  }
  // Has to be worked out before remote_rate_ and remote_channels_ are overwritten below. It tells
  // whether the present decoder and buffers would still suit the new format.
  const bool compatible =
      player_.playing() && remote_rate_ == format.sample_rate && remote_channels_ == channels && decoder_ != nullptr;
  // The running stream's resampler, should a compatible rebuild fail.
  auto old_resampler = std::move(resampler_);
  remote_rate_ = format.sample_rate;
  remote_channels_ = channels;
  if (Status s = start_playback(format, channels); !s.ok()) {
    // The decoder and its buffer have not been replaced yet, so the resampler is the one piece to
    // put back.
    if (compatible) {
      resampler_ = std::move(old_resampler);
      KMR_LOG_ERROR(logger, "Failed to replace audio playback stream; keeping the existing compatible stream: {}",
                    s.error());
      return;
    }
    KMR_LOG_ERROR(logger, "Failed to start audio playback: {}", s.error());
    // The old state belongs to another format, so all of it goes. With no decoder, handle_frame
    // drops frames until a later format succeeds.
    decoder_.reset();
    resampler_.reset();
    decoded_ = {};
    resampled_ = {};
    remote_rate_ = 0;
    remote_channels_ = 0;
    player_.reset();
    return;
  }
  decoder_ = std::move(decoder);
  // One second of sound, 96000 floats for 48 kHz stereo, well above the 120 ms an Opus packet can
  // hold at most.
  decoded_.assign(static_cast<size_t>(channels) * format.sample_rate, 0.0f);
}

// Steps 6-8 of a format: device, resampler, stream. Sets resampler_.
Status AudioHandler::start_playback(const kmr::AudioFormat& format, uint16_t channels) {
  // handle_frame resamples whenever a resampler exists, so one left from an earlier format would
  // distort a stream whose rates now match.
  resampler_.reset();
  if (!audio_) {
    auto sys = env_.connect_audio();
    if (!sys.ok()) return make_error(sys.error());
    audio_ = std::move(sys).value();
  }
  auto dev = audio_->default_output_device();
  // Covers both a failed lookup and a lookup that found no device.
  if (!dev.ok() || !*dev) {
    audio_.reset();  // reconnect with the next format
    return make_error(dev.ok() ? std::string("Failed to get default output device") : dev.error());
  }
  platform::audio::AudioDevice& device = **dev;
  KMR_LOG_INFO(logger, "Using default output device: \"{}\"", device.name().value_or(""));
  KMR_TRY_ASSIGN(const platform::audio::StreamConfig def, device.default_output_config());
  KMR_LOG_INFO(logger, "Default output format: {}", platform::audio::to_string(def));
  KMR_LOG_INFO(logger, "Remote input format: {}", format_text(format));
  if (def.sample_rate != format.sample_rate) {
    const AudioResamplerConfig rc{format.sample_rate, def.sample_rate, channels};
    if (rc.input_rate == 0 || rc.output_rate == 0 || rc.channels == 0) {
      return make_error(AudioResamplerError{AudioResamplerError::Kind::InvalidConfig, rc}.to_string());
    }
    // A block of 10 ms: 480 frames at 48000 Hz. The max keeps it above zero for a rate below 100.
    KMR_TRY_ASSIGN(auto r, AudioResampler::create(rc, std::max<size_t>(1, def.sample_rate / 100)));
    resampler_.emplace(std::move(r));
  }
  platform::audio::StreamConfig config = def;
  // A mono stream on a stereo device first asks for a mono output, which saves the channel
  // conversion. If that is refused, the device's own layout is used and handle_frame converts. A
  // stream with more channels than the device goes straight to that layout.
  if (channels < def.channels) {
    config.channels = channels;
    if (player_.build_output_stream(device, config).ok()) return kmr_common::ok_status();
    config.channels = def.channels;
  }
  return player_.build_output_stream(device, config);
}

void AudioHandler::handle_frame(const kmr::AudioFrame& frame) {
  const SteadyTime now = env_.steady_now();
  // Comes before the early returns, so statistics are still reported while frames are being
  // dropped.
  player_.stats().report(now);
  if (!player_.playing() || !player_.stats().reading.load() || !decoder_) return;
  const auto& data = frame.data;
  // libopus takes the length as a signed 32-bit value, so a larger packet would not survive the
  // cast.
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    KMR_LOG_WARN(logger, "Failed to decode audio frame: {}", opus_strerror(OPUS_INVALID_PACKET));
    return;
  }
  // The capacity is given per channel, so 96000 floats in stereo are passed as 48000. The result
  // is per channel too, which is why it is multiplied by the channel count below.
  const int frames = opus_decode_float(decoder_.get(), data.data(), static_cast<opus_int32>(data.size()),
                                       decoded_.data(), static_cast<int>(decoded_.size() / remote_channels_), 0);
  if (frames < 0) {
    KMR_LOG_WARN(logger, "Failed to decode audio frame: {}", opus_strerror(frames));
    return;
  }
  std::span<const float> pcm(decoded_.data(), static_cast<size_t>(frames) * remote_channels_);
  if (resampler_) {
    // process() appends, so the previous frame's output has to be cleared first.
    resampled_.clear();
    if (Status s = resampler_->process(pcm, resampled_); !s.ok()) {
      KMR_LOG_ERROR(logger, "Failed to resample decoded audio: {}", s.error());
      return;
    }
    pcm = resampled_;
  }
  std::vector<float> mixed;
  const uint16_t out_channels = player_.device_channels();
  if (remote_channels_ != out_channels) {
    // Both rates are the device's because the samples already have that rate at this point; only
    // the channel count changes.
    mixed = common::audio_rechannel(std::vector<float>(pcm.begin(), pcm.end()), player_.device_rate(),
                                    player_.device_rate(), remote_channels_, out_channels);
    pcm = mixed;
  }
  write(pcm);
  const size_t buffered = [&] {
    std::lock_guard lk(player_.buffer().ring->mu);
    return player_.buffer().ring->ring.size();
  }();
  // Avoids a division by zero while no rate is known.
  const size_t divisor = std::max<size_t>(1, player_.buffer().samples_per_second);
  // Buckets are tenths of a second: 24000 samples buffered at 96000 per second give 24000 * 10 /
  // 96000 = 2. Anything beyond the range is counted in the last bucket.
  ++levels_[std::min(kLevelBuckets - 1, buffered * 10 / divisor)];
  check_latency();
}

void AudioHandler::write(std::span<const float> samples) {
  AudioBuffer& buf = player_.buffer();
  const size_t lost = write_pcm(*buf.ring, *buf.generation, samples);
  if (lost == 0) return;
  // A full ring can lose samples with every frame, so the limiter decides when to log and supplies
  // the occurrence count.
  if (auto n = env_.process->discard_log.check(env_.steady_now())) {
    KMR_LOG_DEBUG(logger, "{}",
                  kmr_common::config::with_occurrence_count("Audio buffer capacity discard: samples=" +
                                                                std::to_string(lost) + ", generation=" +
                                                                std::to_string(buf.generation->load()),
                                                            *n));
  }
}

void AudioHandler::check_latency() {
  const int64_t now = env_.wall_ms();
  auto& last = env_.process->last_latency_check_ms;
  // The first call only starts the period; without this, the difference from 0 would trigger a
  // check at once.
  if (last.load(std::memory_order_relaxed) == 0) last.store(now, std::memory_order_relaxed);
  if (now - last.load(std::memory_order_relaxed) < kLatencyCheckPeriodMs) return;
  last.store(now, std::memory_order_relaxed);
  size_t mode = 0;
  size_t floor = 0;
  bool seen = false;
  for (size_t i = 0; i < kLevelBuckets; ++i) {
    if (levels_[i] > levels_[mode]) mode = i;
    // Counts the empty buckets below the first used one, which gives the lowest level seen in the
    // period.
    if (levels_[i] == 0 && !seen) ++floor;
    if (levels_[i] != 0) seen = true;
    levels_[i] = 0;
  }
  if (mode < kTrimMinMode) return;
  // A floor of 0 or 1 gives a base of 0, hence a target of 0 and a skip of 1 that rounds down to
  // 0. A buffer that nearly ran dry is therefore not trimmed.
  const size_t base = floor * 2 / 3;
  const size_t target = std::min(mode, 4 * base);
  AudioBuffer& buf = player_.buffer();
  // Held until the discard is done, so the size tested below cannot change in between.
  PcmWriteLock lk(*buf.ring);
  // With a target of 9 and a capacity of 288000, this is 288000 * 9 / 120 + 1 = 21601, rounded
  // down to 21600 for stereo.
  size_t skip = lk.ring().capacity() * target / kTrimDivisor + 1;
  // Even, and whole frames of the device's layout too.
  skip -= skip % std::lcm<size_t>(2, std::max<uint16_t>(1, player_.device_channels()));
  // Less than a third of what is buffered may go in one trim.
  if (skip == 0 || 3 * skip >= lk.ring().size()) return;
  lk.ring().discard(skip);
  const uint64_t g = buf.generation->fetch_add(1, std::memory_order_release) + 1;
  KMR_LOG_INFO(logger, "skip {}, based {} {}, generation={}", skip, target, base, g);
}

// Returns how many queued frames were given up for this message. A format empties the queue, so at
// most one format waits at any time, and it stands ahead of the frames that need it.
size_t AudioQueue::push(AudioMessage m) {
  size_t lost = 0;
  {
    std::lock_guard lk(mu_);
    // After close() a message is discarded without being counted as a loss.
    if (closed_) return 0;
    if (std::holds_alternative<kmr::AudioFormat>(m)) {
      // Frames queued before a new format would play through a decoder about to go.
      lost = frames_;
      q_.clear();
      frames_ = 0;
    } else {
      if (frames_ == kMaxQueuedFrames) {
        // Searches instead of taking the front, because a waiting format may be there and losing
        // it would leave the frames without a matching decoder.
        auto oldest = std::find_if(q_.begin(), q_.end(), [](const AudioMessage& x) {
          return std::holds_alternative<kmr::AudioFrame>(x);
        });
        q_.erase(oldest);
        --frames_;
        lost = 1;
      }
      ++frames_;
    }
    dropped_ += lost;
    q_.push_back(std::move(m));
  }
  // Notifies after the lock is released, so the woken consumer does not run straight into a held
  // mutex.
  cv_.notify_one();
  return lost;
}

std::optional<AudioMessage> AudioQueue::pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
  // Empty here means closed and drained: messages queued before close() are still handed out.
  if (q_.empty()) return std::nullopt;
  AudioMessage m = std::move(q_.front());
  q_.pop_front();
  if (std::holds_alternative<kmr::AudioFrame>(m)) --frames_;
  return m;
}

void AudioQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

uint64_t AudioQueue::dropped_frames() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void audio_decoder_loop(AudioQueue& queue, AudioDecoderEnv env) {
  {
    // Built and destroyed on the decoder thread, so the audio system and stream it holds are also
    // created and released there.
    AudioHandler handler(std::move(env));
    while (auto m = queue.pop()) {
      if (auto* f = std::get_if<kmr::AudioFormat>(&*m)) {
        handler.handle_format(*f);
      } else {
        handler.handle_frame(std::get<kmr::AudioFrame>(*m));
      }
    }
  }  // the handler goes first: its stream stops
  KMR_LOG_INFO(logger, "Audio decoder loop exits");
}

kmr_common::Result<std::unique_ptr<AudioThread>> AudioThread::start(AudioDecoderEnv env) {
  std::unique_ptr<AudioThread> t(new AudioThread());
  // Copied before env is moved into the thread below.
  t->steady_now_ = env.steady_now;
  try {
    // The thread keeps a pointer to queue_, which stays valid because the object lives on the heap
    // and its destructor joins the thread.
    t->thread_ = std::thread([q = &t->queue_, env = std::move(env)]() mutable { audio_decoder_loop(*q, std::move(env)); });
  } catch (const std::system_error& e) {
    return make_error(std::string("Failed to start the audio decoder thread: ") + e.what());
  }
  return t;
}

AudioThread::~AudioThread() {
  // Closing must come before the join, or the thread would wait in pop() for ever. The join also
  // waits for the messages still queued.
  queue_.close();
  if (thread_.joinable()) thread_.join();
}

void AudioThread::handle_format(kmr::AudioFormat format) { note_dropped(queue_.push(std::move(format))); }

void AudioThread::handle_frame(kmr::AudioFrame frame) { note_dropped(queue_.push(std::move(frame))); }

void AudioThread::note_dropped(size_t lost) {
  if (lost == 0) return;
  // Adds up losses while the limiter holds the log back: drops of 3 and then 2 appear as 5 in the
  // next line written.
  unreported_ += lost;
  if (drop_log_.check(steady_now_())) {
    KMR_LOG_WARN(logger, "Audio decoder queue full or superseded; dropped {} frames", unreported_);
    unreported_ = 0;
  }
}

}  // namespace marivolte::client
