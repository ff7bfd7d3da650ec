// The session loop's audio part: the peer's audio format and frames, as the
// loop dispatches them, go to the session's audio decoder thread
// (SessionAudio). Made when the loop's parts are composed; dropping it stops
// and joins the thread. Threading: the loop's runtime calls on_peer_message.
#pragma once

#include <functional>
#include <memory>

#include "client/audio_session.hpp"
#include "client/io_loop.hpp"

namespace marivolte::client {

class AudioPart final : public PeerMessagePart {
 public:
  explicit AudioPart(std::unique_ptr<SessionAudio> audio) : audio_(std::move(audio)) {}
  boost::asio::awaitable<void> on_peer_message(const kmr::Message& msg, kmr_common::Stream& peer) override;

 private:
  std::unique_ptr<SessionAudio> audio_;
};

// `audio_disabled` reads the peer option "disable-audio" of the session.
std::shared_ptr<PeerMessagePart> make_audio_part(std::function<bool()> audio_disabled,
                                                 AudioDecoderEnv env = default_audio_env());

}  // namespace marivolte::client
