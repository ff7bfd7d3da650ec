// The session's side of a voice call: while the peer has accepted, this
// machine's microphone (an "audio" service of its own, subscribed by a
// pseudo-connection) goes to the peer through the session's command channel.
// The peer's voice arrives as its ordinary audio and plays through the audio
// part.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "kmr_common/log/log.hpp"
#include "platform/audio.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/connection/conn_inner.hpp"
#include "ui_session_interface/session.hpp"

namespace marivolte::ui_session_interface {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};

// The pseudo-connection's id inside its own service.
constexpr int32_t kVoiceCallConnId = 1;
constexpr auto kPollPause = std::chrono::milliseconds(1);

class SessionVoiceCall final : public client::VoiceCallAudio {
 public:
  SessionVoiceCall(const VoiceCallEnv& env, std::unique_ptr<server::Service> service,
                   std::function<void(kmr::Message)> send)
      : env_(env), service_(std::move(service)), send_(std::move(send)),
        channel_(server::connection::make_message_channel(io_.get_executor())) {
    service_->on_subscribe(server::connection::ConnInner(kVoiceCallConnId, channel_,
                                                         server::connection::make_message_channel(io_.get_executor())));
    thread_ = std::thread([this] { run(); });
  }
  ~SessionVoiceCall() override {
    stop_.store(true);
    thread_.join();
    service_->on_unsubscribe(kVoiceCallConnId);
    service_->join();
    KMR_LOG_DEBUG(logger, "Exit voice call audio service of client");
    if (env_.restart) env_.restart(std::nullopt, true);
  }
  SessionVoiceCall(const SessionVoiceCall&) = delete;
  SessionVoiceCall& operator=(const SessionVoiceCall&) = delete;

 private:
  void run() {
    while (!stop_.load()) {
      server::connection::SharedMessage got;
      const bool any = channel_->try_receive([&](boost::system::error_code ec, server::connection::QueuedMessage q) {
        if (ec) {
          KMR_LOG_DEBUG(logger, "Failed to record local audio channel: {}", ec.message());
          return;
        }
        got = std::move(q.second);
      });
      if (!any || !got) {
        std::this_thread::sleep_for(kPollPause);
        continue;
      }
      // The format announcement (misc) and the frames; nothing else of the service.
      if (got->has_audio_frame() || got->has_misc()) send_(kmr::Message(*got));
    }
  }

  const VoiceCallEnv& env_;
  std::unique_ptr<server::Service> service_;
  std::function<void(kmr::Message)> send_;
  boost::asio::io_context io_;  // never run: the channel is only polled
  std::shared_ptr<server::connection::MessageChannel> channel_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::optional<std::string> platform_default_input() {
  auto system = platform::audio::make_audio_system();
  if (!system.ok()) return std::nullopt;
  return platform::audio::default_input_name(**system);
}

}  // namespace

VoiceCallEnv VoiceCallEnv::platform() {
  VoiceCallEnv e;
  e.open_service = [] { return server::audio_service::make_audio_service(); };
  e.default_input_device = platform_default_input;
  e.restart = [](std::optional<std::string> device, bool replace) {
    server::audio_service::restart(std::move(device), replace);
  };
  return e;
}

std::unique_ptr<client::VoiceCallAudio> Session::start_voice_call_audio() {
  const VoiceCallEnv& v = env_.voice_call;
  if (!v.open_service) return nullptr;
  // The call records the microphone unless a voice-call device is chosen already.
  if (v.restart) v.restart(v.default_input_device ? v.default_input_device() : std::nullopt, false);
  auto service = v.open_service();
  if (!service.ok()) {
    KMR_LOG_WARN(logger, "voice call without this side's audio: {}", service.error());
    if (v.restart) v.restart(std::nullopt, true);
    return nullptr;
  }
  return std::make_unique<SessionVoiceCall>(v, std::move(service).value(), [this](kmr::Message m) { send(std::move(m)); });
}

}  // namespace marivolte::ui_session_interface
