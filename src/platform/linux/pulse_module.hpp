// The PulseAudio backend lives in a module (libmarivolte_pulse.so), opened by
// the first make_audio_system(): libpulse maps D-Bus and its own codec tree,
// which an idle server, with no session that plays or captures sound, never
// uses.
#pragma once

#include <memory>

#include "kmr_common/base/result.hpp"
#include "platform/audio.hpp"

namespace platform::audio {

inline constexpr const char* kPulseModule = "libmarivolte_pulse.so";
inline constexpr const char* kPulseEntry = "veltrano_pulse_audio";

class AudioBackend {
 public:
  virtual kmr_common::Result<std::unique_ptr<AudioSystem>> connect(const AudioSystemOptions& options) const = 0;

 protected:
  ~AudioBackend() = default;
};

// The module's side (pulse_audio.cpp).
kmr_common::Result<std::unique_ptr<AudioSystem>> connect_pulse_audio(const AudioSystemOptions& options);

}  // namespace platform::audio
