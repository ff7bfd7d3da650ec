#include "platform/audio.hpp"

namespace platform::audio {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

size_t sample_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 1;
}

std::string to_string(const StreamConfig& c) {
  return "{ channels: " + std::to_string(c.channels) + ", sample_rate: " + std::to_string(c.sample_rate) +
         ", buffer_size: " + (c.buffer_frames ? std::to_string(*c.buffer_frames) : std::string("default")) +
         ", sample_format: " + std::string(sample_format_name(c.format)) + " }";
}

std::optional<std::string> default_input_name(AudioSystem& system) {
  auto device = system.default_input_device(HostId::kInput);
  if (!device.ok() || !*device) return std::nullopt;
  auto name = (*device)->name();
  if (!name.ok()) return std::nullopt;
  return std::move(name).value();
}

}  // namespace platform::audio
