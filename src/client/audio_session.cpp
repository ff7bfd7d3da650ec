#include "client/audio_session.hpp"

#include "kmr_common/log/log.hpp"

namespace marivolte::client {
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::client"};
}  // namespace

std::unique_ptr<SessionAudio> SessionAudio::start(std::function<bool()> audio_disabled, AudioDecoderEnv env) {
  std::unique_ptr<SessionAudio> s(new SessionAudio());
  s->audio_disabled_ = std::move(audio_disabled);
  auto t = AudioThread::start(std::move(env));
  if (t.ok()) {
    s->thread_ = std::move(t).value();
  } else {
    KMR_LOG_ERROR(logger, "{}; the session goes on without sound", t.error());
  }
  return s;
}

void SessionAudio::on_peer_message(const kmr::Message& msg) {
  if (!thread_) return;
  if (msg.has_misc() && msg.misc().has_audio_format()) {
    thread_->handle_format(msg.misc().audio_format());
  } else if (msg.has_audio_frame() && !(audio_disabled_ && audio_disabled_())) {
    ++frames_passed_;
    thread_->handle_frame(msg.audio_frame());
  }
}

}  // namespace marivolte::client
