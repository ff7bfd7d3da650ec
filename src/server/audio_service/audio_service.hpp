// The "audio" service: while anyone subscribes, captures one input device,
// sends every new subscriber the stream's audio_format first, and publishes
// Opus frames from the "audio-encoder" thread.
//
// Input, by preference: the voice-call input device while one is set, else
// the device named by the option "audio-input", else (empty name) the
// loopback of what the machine plays when the system offers it, else the
// default input device. A restart request (a changed device or option, a
// stream stopped by the system, a block that failed) rebuilds the capture at
// the next step and sends everyone the new format.
//
// Lifecycle: new_audio_service creates and starts the repeating service
// (33 ms); the registry owns it. The capture state lives on the service
// thread and goes when the last subscriber leaves.
// Threading: AudioControl from any thread (an atomic flag, the device behind
// a mutex); only the service thread clears the flag.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio.hpp"
#include "server/audio_service/audio_capture.hpp"
#include "server/audio_service/audio_capture_encoder.hpp"
#include "server/service.hpp"
#include "server/services/service_tmpl.hpp"

namespace marivolte::server::audio_service {

inline constexpr auto kAudioServicePeriod = std::chrono::milliseconds(33);

// The restart flag and the voice-call input device of a process.
class AudioControl {
 public:
  static AudioControl& global();
  // Sets the voice-call input device and requests a rebuild when it changed;
  // with `replace` false an already set device stays.
  void restart(std::optional<std::string> device, bool replace);
  // Logs the restart line and raises the flag.
  void request_restart();
  // Raises the flag only (the caller has logged).
  void raise_restart_flag() { restart_.store(true); }
  bool restart_requested() const { return restart_.load(); }
  void clear_restart_flag() { restart_.store(false); }
  std::optional<std::string> voice_call_input_device() const;

 private:
  std::atomic<bool> restart_{false};
  mutable std::mutex mu_;
  std::optional<std::string> device_;
};

void restart(std::optional<std::string> device, bool replace);
std::optional<std::string> get_configured_voice_call_input_device();

struct AudioServiceDeps {
  AudioControl* control = &AudioControl::global();
  // Unset: the PulseAudio of the environment.
  std::function<kmr_common::Result<std::unique_ptr<platform::audio::AudioSystem>>()> open_system;
  // Unset: the option "audio-input".
  std::function<std::string()> audio_input;
  services::ServiceClock* clock = &services::real_service_clock();
};

struct InputChoice {
  std::unique_ptr<platform::audio::AudioDevice> device;
  platform::audio::StreamConfig config;
};
// A named device (loopback host first), else the default input device.
kmr_common::Result<InputChoice> find_input_device(platform::audio::AudioSystem& system, const std::string& name);
// The device a capture uses for `name`: an empty name means the loopback's
// default device when the loopback host is available.
kmr_common::Result<InputChoice> choose_input_device(platform::audio::AudioSystem& system, const std::string& name);

kmr_common::Result<services::ConnService> new_audio_service(AudioServiceDeps deps = {});
kmr_common::Result<std::unique_ptr<Service>> make_audio_service();

}  // namespace marivolte::server::audio_service
