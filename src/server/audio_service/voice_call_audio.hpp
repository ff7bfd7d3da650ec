// The machine's side of a voice call: the microphone for the audio service,
// and the peer's voice played through a decoder thread of the same kind the
// controlling side plays its peer's audio with.
// Threading: called from connection tasks; each playback owns its thread.
#pragma once

#include <functional>
#include <memory>

#include "client/audio_decoder.hpp"
#include "server/connection/connection.hpp"

namespace marivolte::server::audio_service {

struct VoiceCallAudioDeps {
  // Unset: the PulseAudio of the environment.
  std::function<kmr_common::Result<std::unique_ptr<platform::audio::AudioSystem>>()> open_system;
  // Unset: the audio service's process-wide control.
  std::function<void(std::optional<std::string> device, bool replace)> restart;
};

std::shared_ptr<connection::VoiceCallAudio> make_voice_call_audio(VoiceCallAudioDeps deps = {});

}  // namespace marivolte::server::audio_service
