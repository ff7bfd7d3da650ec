#include "client/audio_part.hpp"

namespace marivolte::client {

boost::asio::awaitable<void> AudioPart::on_peer_message(const kmr::Message& msg, kmr_common::Stream&) {
  audio_->on_peer_message(msg);  // only queues: the loop never waits for decoding
  co_return;
}

std::shared_ptr<PeerMessagePart> make_audio_part(std::function<bool()> audio_disabled, AudioDecoderEnv env) {
  return std::make_shared<AudioPart>(SessionAudio::start(std::move(audio_disabled), std::move(env)));
}

}  // namespace marivolte::client
