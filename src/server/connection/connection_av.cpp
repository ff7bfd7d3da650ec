// A logged-in peer's voice call, its voice's audio, and its privacy-mode
// requests; the machine's side of each sits behind VoiceCallAudio and
// PrivacyModeLayer.
#include <array>
#include <utility>

#include "kmr_common/log/log.hpp"
#include "server/connection/connection.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using protocol::SessionKind;
using PrivacyState = kmr::BackNotification::PrivacyModeState;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

constexpr std::string_view kPrivacyUnsupported =
    "Privacy mode is not supported on this machine. Machines with several screens are not supported either.";
constexpr std::string_view kNotSupported = "Not supported";

kmr::Message privacy_message(PrivacyState state, std::string_view impl_key, std::string details) {
  return protocol::privacy_notice_message(state, std::string(impl_key), std::move(details));
}

class NoVoiceCallAudio final : public VoiceCallAudio {
 public:
  std::optional<std::string> default_input_device() override { return std::nullopt; }
  void restart_audio_service(std::optional<std::string>, bool) override {
    KMR_LOG_DEBUG(logger, "no audio service to restart in this build");
  }
  kmr_common::Result<std::unique_ptr<Playback>> start_playback() override {
    return kmr_common::make_error("voice playback is not available on this machine");
  }
};

class NoPrivacyModeLayer final : public PrivacyModeLayer {
 public:
  bool supported() override { return false; }
  TurnOn turn_on(std::string_view, int32_t) override { return {TurnOn::Kind::kNotSupported, false, ""}; }
  bool is_on() override { return false; }
  std::optional<std::string> held_key(int32_t) override { return std::nullopt; }
  std::optional<kmr_common::Status> turn_off(int32_t) override { return std::nullopt; }
  void close_others(int32_t) override {}
  void turn_off_before_lock(int32_t) override {}
};

}  // namespace

std::shared_ptr<VoiceCallAudio> no_voice_call_audio() { return std::make_shared<NoVoiceCallAudio>(); }
std::shared_ptr<PrivacyModeLayer> no_privacy_mode_layer() { return std::make_shared<NoPrivacyModeLayer>(); }

kmr::Message privacy_off_result_message(const std::optional<kmr_common::Status>& result, std::string_view impl_key) {
  if (!result) return privacy_message(PrivacyState::PrvOffFailed, impl_key, std::string(kNotSupported));
  if (result->ok()) return privacy_message(PrivacyState::PrvOffSucceeded, impl_key, {});
  KMR_LOG_ERROR(logger, "Failed to turn off privacy mode {}", result->error());
  return privacy_message(PrivacyState::PrvOffFailed, impl_key, result->error());
}

kmr::Message privacy_state_message(const ipc::data::PrivacyModeState& s) {
  static constexpr std::array<PrivacyState, 3> kStates{PrivacyState::PrvOffSucceeded, PrivacyState::PrvOffByPeer,
                                                       PrivacyState::PrvOffUnknown};
  return privacy_message(kStates[s.state.index()], s.impl_key, {});
}

asio::awaitable<std::optional<bool>> Connection::on_av_request(const kmr::Message& msg) {
  if (msg.has_audio_frame()) {
    if (choices_.disable_audio) co_return true;
    if (!voice_playback_) {
      KMR_LOG_WARN(logger, "Processing audio frame without the voice call audio sender.");
    } else if (!voice_playback_->send_frame(msg.audio_frame())) {
      KMR_LOG_DEBUG(logger, "#{} voice playback has ended, audio frame dropped", args_.id);
    }
    co_return true;
  }
  if (msg.has_voice_call_request()) {
    const auto& r = msg.voice_call_request();
    voice_call_.on_request(r, static_cast<int64_t>(wall_ms()));
    if (r.is_connect) {
      send_to_cm(ipc::Data{ipc::data::VoiceCallIncoming{}});
    } else {
      close_voice_call();
    }
    co_return true;
  }
  if (!msg.has_misc()) co_return std::nullopt;
  const auto& misc = msg.misc();
  if (misc.has_audio_format()) {
    if (choices_.disable_audio) co_return true;
    // Dropping the old playback ends its thread.
    voice_playback_.reset();
    auto started = env_.voice->start_playback();
    if (!started) {
      KMR_LOG_WARN(logger, "#{} no playback of the peer's voice: {}", args_.id, started.error());
      co_return true;
    }
    voice_playback_ = std::move(started).value();
    if (!voice_playback_->send_format(misc.audio_format())) {
      KMR_LOG_DEBUG(logger, "#{} voice playback has ended, audio format dropped", args_.id);
    }
    co_return true;
  }
  if (misc.has_toggle_privacy_mode()) {
    if (camera_view()) co_return true;
    const auto& t = misc.toggle_privacy_mode();
    if (t.on) {
      co_await turn_on_privacy(t.impl_key);
    } else {
      co_await turn_off_privacy(t.impl_key);
    }
    co_return true;
  }
  co_return std::nullopt;
}

asio::awaitable<bool> Connection::on_av_cm_data(const ipc::Data& d) {
  if (const auto* r = std::get_if<ipc::data::VoiceCallResponse>(&d)) {
    co_await handle_voice_call(r->value);
    co_return true;
  }
  if (std::holds_alternative<ipc::data::CloseVoiceCall>(d)) {
    KMR_LOG_DEBUG(logger, "Close the voice call from the ipc.");
    close_voice_call();
    // The local user hung up: the peer ends its side of the call too.
    kmr::Message hang_up;
    hang_up.mut_voice_call_request().is_connect = false;
    hang_up.mut_voice_call_request().req_timestamp = static_cast<int64_t>(wall_ms());
    co_await send(hang_up);
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> Connection::handle_voice_call(bool accepted) {
  // The request is consumed by the first decision; a second one answers nothing.
  std::optional<kmr::Message> m = voice_call_.answer(accepted, static_cast<int64_t>(wall_ms()));
  if (!m) co_return;
  if (accepted) {
    env_.voice->restart_audio_service(env_.voice->default_input_device(), false);
    send_to_cm(ipc::Data{ipc::data::StartVoiceCall{}});
  } else {
    send_to_cm(ipc::Data{ipc::data::CloseVoiceCall{std::string()}});
  }
  co_await send(*m);
  voice_call_active_ = accepted;
  if (camera_view()) {
    if (auto server = args_.server.lock()) {
      server->subscribe("audio", *inner_, perms_.audio && !choices_.disable_audio && accepted);
    }
  }
}

void Connection::close_voice_call() {
  env_.voice->restart_audio_service(std::nullopt, true);
  send_to_cm(ipc::Data{ipc::data::CloseVoiceCall{std::string()}});
  voice_call_active_ = false;
  if (camera_view()) {
    if (auto server = args_.server.lock()) server->subscribe("audio", *inner_, false);
  }
}

asio::awaitable<void> Connection::send_privacy_state(PrivacyState state, std::string_view impl_key,
                                                     std::string details) {
  co_await send(privacy_message(state, impl_key, std::move(details)));
}

asio::awaitable<void> Connection::turn_on_privacy(std::string impl_key) {
  if (kind_ != SessionKind::kRemoteDesktop || !perms_.privacy_mode) {
    co_return co_await send_privacy_state(PrivacyState::PrvOnFailedDenied, impl_key);
  }
  PrivacyModeLayer& layer = *env_.privacy;
  if (!layer.supported()) {
    co_return co_await send_privacy_state(PrivacyState::PrvNotSupported, impl_key, std::string(kPrivacyUnsupported));
  }
  const auto r = layer.turn_on(impl_key, args_.id);
  using K = PrivacyModeLayer::TurnOn::Kind;
  switch (r.kind) {
    case K::kNotSupported:
      // A turn-on that found no implementation is a failed turn-on, not a turn-off state.
      co_return co_await send_privacy_state(PrivacyState::PrvOnFailed, impl_key, std::string(kNotSupported));
    case K::kError:
      KMR_LOG_ERROR(logger, "Failed to turn on privacy mode. {}", r.error);
      if (layer.is_on()) (void)layer.turn_off(args_.id);
      co_return co_await send_privacy_state(PrivacyState::PrvOnFailed, impl_key, r.error);
    case K::kDone:
      if (r.on) {
        layer.close_others(args_.id);
        co_return co_await send_privacy_state(PrivacyState::PrvOnSucceeded, impl_key);
      }
      co_return co_await send_privacy_state(PrivacyState::PrvOnFailed, impl_key);
  }
}

asio::awaitable<void> Connection::turn_off_privacy(std::string impl_key) {
  PrivacyModeLayer& layer = *env_.privacy;
  if (!layer.supported()) {
    co_return co_await send_privacy_state(PrivacyState::PrvNotSupported, impl_key, std::string(kPrivacyUnsupported));
  }
  co_await send(privacy_off_result_message(layer.turn_off(args_.id), impl_key));
}

asio::awaitable<void> Connection::on_privacy_permission_off() {
  PrivacyModeLayer& layer = *env_.privacy;
  if (!authorized_ || !args_.server.lock() || !layer.supported() || !layer.is_on()) co_return;
  const auto key = layer.held_key(args_.id);
  if (!key) co_return;
  const auto off = layer.turn_off(args_.id);
  if (off && off->ok()) co_return co_await send_privacy_state(PrivacyState::PrvOffByPeer, *key);
  co_await send(privacy_off_result_message(off, *key));
}

asio::awaitable<void> Connection::run_pending_privacy() {
  const auto on = std::exchange(pending_old_privacy_, std::nullopt);
  if (!on) co_return;
  if (*on) {
    co_await turn_on_privacy(std::string());
  } else {
    co_await turn_off_privacy(std::string());
  }
}

void Connection::end_av() {
  voice_playback_.reset();
  if (voice_call_active_) {
    env_.voice->restart_audio_service(std::nullopt, true);
    voice_call_active_ = false;
  }
  if (env_.privacy->supported() && env_.privacy->is_on()) (void)env_.privacy->turn_off(args_.id);
}

}  // namespace marivolte::server::connection
