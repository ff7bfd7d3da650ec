// A session's audio: the peer's AudioFormat and AudioFrame messages as the
// session loop receives them, handed to the session's audio decoder thread.
// A format always goes through; a frame only while the peer option
// "disable-audio" is off (read per frame, so the toggle takes effect at once).
//
// start() makes the decoder thread; when that fails it logs once and the
// session goes on without sound. Dropping the object stops and joins the
// thread. Threading: on_peer_message is called by the session loop only.
#pragma once

#include <functional>
#include <memory>

#include "base/message.hpp"
#include "client/audio_decoder.hpp"

namespace marivolte::client {

class SessionAudio {
 public:
  static std::unique_ptr<SessionAudio> start(std::function<bool()> audio_disabled,
                                             AudioDecoderEnv env = default_audio_env());
  // Messages other than the audio format and frames are ignored.
  void on_peer_message(const kmr::Message& msg);
  bool has_thread() const { return thread_ != nullptr; }
  uint64_t frames_passed() const { return frames_passed_; }

 private:
  SessionAudio() = default;
  std::function<bool()> audio_disabled_;
  std::unique_ptr<AudioThread> thread_;
  uint64_t frames_passed_ = 0;
};

}  // namespace marivolte::client
