#include "server/audio_service/voice_call_audio.hpp"

#include <utility>

#include "server/audio_service/audio_service.hpp"

namespace marivolte::server::audio_service {
namespace {

class ThreadPlayback final : public connection::VoiceCallAudio::Playback {
 public:
  explicit ThreadPlayback(std::unique_ptr<client::AudioThread> thread) : thread_(std::move(thread)) {}
  bool send_format(const kmr::AudioFormat& format) override {
    thread_->handle_format(format);
    return true;
  }
  bool send_frame(const kmr::AudioFrame& frame) override {
    thread_->handle_frame(frame);
    return true;
  }

 private:
  std::unique_ptr<client::AudioThread> thread_;
};

class PlatformVoiceCallAudio final : public connection::VoiceCallAudio {
 public:
  explicit PlatformVoiceCallAudio(VoiceCallAudioDeps deps) : deps_(std::move(deps)) {
    if (!deps_.open_system) deps_.open_system = [] { return platform::audio::make_audio_system(); };
    if (!deps_.restart) {
      deps_.restart = [](std::optional<std::string> device, bool replace) {
        audio_service::restart(std::move(device), replace);
      };
    }
  }

  std::optional<std::string> default_input_device() override {
    auto system = deps_.open_system();
    if (!system.ok()) return std::nullopt;
    return platform::audio::default_input_name(**system);
  }

  void restart_audio_service(std::optional<std::string> device, bool replace) override {
    deps_.restart(std::move(device), replace);
  }

  kmr_common::Result<std::unique_ptr<Playback>> start_playback() override {
    client::AudioDecoderEnv env = client::default_audio_env();
    env.connect_audio = deps_.open_system;
    KMR_TRY_ASSIGN(auto thread, client::AudioThread::start(std::move(env)));
    return std::unique_ptr<Playback>(std::make_unique<ThreadPlayback>(std::move(thread)));
  }

 private:
  VoiceCallAudioDeps deps_;
};

}  // namespace

std::shared_ptr<connection::VoiceCallAudio> make_voice_call_audio(VoiceCallAudioDeps deps) {
  return std::make_shared<PlatformVoiceCallAudio>(std::move(deps));
}

}  // namespace marivolte::server::audio_service
