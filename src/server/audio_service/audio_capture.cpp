#include "server/audio_service/audio_capture.hpp"

#include <cmath>
#include <cstring>

#include "kmr_common/log/log.hpp"
#include "protocol/media.hpp"
#include "server/audio_service/audio_capture_error.hpp"

namespace marivolte::server::audio_service {
namespace {

using platform::audio::SampleFormat;
const kmr_common::log::Logger logger{"vuzadozedid::server::audio_service"};

template <class T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // blocks need not be aligned for T
  return v;
}

}  // namespace

CaptureLayout capture_layout(const platform::audio::StreamConfig& c) {
  CaptureLayout l;
  l.device_rate = c.sample_rate;
  l.device_channels = c.channels;
  l.encoder_rate = protocol::audio_sample_rate_for(c.sample_rate);
  l.encoder_channels = static_cast<uint8_t>(protocol::audio_channels_for(c.channels));
  l.chunk_capacity = (l.encoder_rate / 100) * std::max<size_t>(l.encoder_channels, c.channels);
  return l;
}

float sample_to_f32(SampleFormat f, const void* p) {
  switch (f) {
    case SampleFormat::I8: return static_cast<float>(load<int8_t>(p)) / 128.0f;
    case SampleFormat::I16: return static_cast<float>(load<int16_t>(p)) / 32768.0f;
    case SampleFormat::I32: return static_cast<float>(static_cast<double>(load<int32_t>(p)) / 2147483648.0);
    case SampleFormat::I64: return static_cast<float>(static_cast<double>(load<int64_t>(p)) / 9223372036854775808.0);
    case SampleFormat::U8: return (static_cast<float>(load<uint8_t>(p)) - 128.0f) / 128.0f;
    case SampleFormat::U16: return (static_cast<float>(load<uint16_t>(p)) - 32768.0f) / 32768.0f;
    case SampleFormat::U32:
      return static_cast<float>((static_cast<double>(load<uint32_t>(p)) - 2147483648.0) / 2147483648.0);
    case SampleFormat::U64:
      return static_cast<float>((static_cast<double>(load<uint64_t>(p)) - 9223372036854775808.0) /
                                9223372036854775808.0);
    case SampleFormat::F32: return load<float>(p);
    case SampleFormat::F64: return static_cast<float>(load<double>(p));
  }
  return 0.0f;
}

CaptureCallback::CaptureCallback(SampleFormat format, size_t block_samples,
                                 std::unique_ptr<AudioCaptureChunker> chunker,
                                 std::shared_ptr<std::atomic<bool>> error_flag)
    : format_(format), block_(block_samples), chunker_(std::move(chunker)), error_flag_(std::move(error_flag)) {}

void CaptureCallback::on_captured_samples(const platform::audio::SampleBlock& b) {
  if (b.format != format_) {
    report_capture_failure(*error_flag_, "sample format " + std::string(platform::audio::sample_format_name(b.format)) +
                                             " delivered to a " +
                                             std::string(platform::audio::sample_format_name(format_)) + " stream");
    return;
  }
  if (error_flag_->load()) return;
  if (b.samples > 0 && !first_block_seen_) {
    KMR_LOG_INFO(logger, "Audio capture received first PCM block: {} samples", b.samples);
  }
  first_block_seen_ = true;
  const size_t size = platform::audio::sample_size(format_);
  const auto* bytes = static_cast<const uint8_t*>(b.data);
  for (size_t i = 0; i < b.samples; ++i) {
    const float v = sample_to_f32(format_, bytes + i * size);
    if (!first_nonzero_seen_ && v != 0.0f && std::isfinite(v)) {
      first_nonzero_seen_ = true;
      KMR_LOG_INFO(logger, "Audio capture received first nonzero PCM");
    }
    block_[pos_++] = v;
    if (pos_ < block_.size()) continue;
    pos_ = 0;
    if (error_flag_->load()) continue;
    if (auto st = chunker_->resample_captured_audio(block_); !st.ok()) report_capture_failure(*error_flag_, st.error());
  }
}

void CaptureCallback::on_capture_stream_error(const platform::audio::StreamError& e) {
  using K = platform::audio::StreamErrorKind;
  if (e.kind == K::kDeviceNotAvailable || e.kind == K::kStoppedBySystem) {
    KMR_LOG_ERROR(logger, "Audio capture stream interrupted: {}", e.text);
    error_flag_->store(true);
    return;
  }
  KMR_LOG_TRACE(logger, "an error occurred on stream: {}", e.text);
}

kmr_common::Result<CaptureStream> build_capture_stream(platform::audio::AudioDevice& device,
                                                       const platform::audio::StreamConfig& config,
                                                       std::shared_ptr<AudioCaptureQueue> queue,
                                                       const CaptureLayout& layout) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  KMR_LOG_DEBUG(logger, "Audio sample rate : {}", layout.encoder_rate);
  if (config.sample_rate < 100 || config.channels == 0) {
    return kmr_common::make_error("Invalid audio capture layout: sample_rate=" + std::to_string(config.sample_rate) +
                                  ", channels=" + std::to_string(config.channels));
  }
  KMR_TRY_ASSIGN(auto chunker, AudioCaptureChunker::create(config.sample_rate, layout.encoder_rate, config.channels,
                                                           layout.encoder_channels, std::move(queue), 0));
  auto cb = std::make_shared<CaptureCallback>(config.format,
                                              static_cast<size_t>(config.channels) * (config.sample_rate / 100),
                                              std::move(chunker), flag);
  KMR_TRY_ASSIGN(auto stream,
                 device.build_input_stream(
                     config, [cb](const platform::audio::SampleBlock& b) { cb->on_captured_samples(b); },
                     [cb](const platform::audio::StreamError& e) { cb->on_capture_stream_error(e); }));
  return CaptureStream{std::move(stream), std::move(flag)};
}

}  // namespace marivolte::server::audio_service
