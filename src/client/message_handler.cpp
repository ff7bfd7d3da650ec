// IoLoop::handle_msg_from_peer: every frame from the peer, parsed and
// dispatched on its member; media and files go to their parts, the rest
// (login response, Misc, message boxes, voice call, peer info, terminal
// replies) is handled here.
#include <nlohmann/json.hpp>

#include "client/io_loop.hpp"
#include "client/login_exchange.hpp"
#include "client/message_handler.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "protocol/session_scope.hpp"
#include "protocol/version.hpp"
#include "common/session_events.hpp"

namespace marivolte::client {

namespace asio = boost::asio;
using kmr_common::Stream;

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};
using C = kmr::Message::UnionCase;
using MC = kmr::Misc::UnionCase;

std::string_view permission_log_name(kmr::PermissionInfo::Permission p) {
  using P = kmr::PermissionInfo::Permission;
  switch (p) {
    case P::Keyboard: return "Keyboard";
    case P::Clipboard: return "Clipboard";
    case P::Audio: return "Audio";
    case P::File: return "File";
    case P::Restart: return "Restart";
    case P::Recording: return "Recording";
    case P::BlockInput: return "BlockInput";
    case P::PrivacyMode: return "PrivacyMode";
  }
  return {};
}

void show(LoopSession& s, const protocol::ElevationBoxes& b) {
  for (const auto& tag : b.close) s.cancel_msgbox(tag);
  if (b.show) s.msgbox(b.show->type, b.show->title, b.show->text, "");
}
}  // namespace

void IoLoop::handle_peer_additions(const kmr::PeerInfo& pi) {
  last_auto_fps_.reset();
  if (pi.features.has()) additions_.terminal = pi.features.get().terminal;
  auto j = nlohmann::json::parse(pi.platform_additions, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto flag = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
  additions_.support_view_camera = flag("support_view_camera");
}

bool IoLoop::check_view_camera_support(std::string_view peer_version, std::string_view platform) {
  if (additions_.support_view_camera) return true;
  if (protocol::version_below(peer_version, "1.3.9") && (platform == "Linux" || platform == "Windows")) {
    session_->msgbox("error", "Download new version", "upgrade_remote_veltrano_client_to_{1.3.9}_tip", "");
  } else {
    session_->msgbox("error", "Error", "view_camera_unsupported_tip", "");
  }
  return false;
}

bool IoLoop::check_terminal_support(std::string_view peer_version) {
  if (additions_.terminal) return true;
  if (protocol::version_below(peer_version, "1.4.1")) {
    session_->msgbox("error", "Remote terminal not supported",
                     "Remote terminal is not supported by the remote side. Please upgrade to version 1.4.1 or higher.",
                     "");
  } else {
    session_->msgbox("error", "Error", "Remote terminal is not supported by the remote side", "");
  }
  return false;
}

asio::awaitable<bool> IoLoop::handle_login_response(const kmr::LoginResponse& r, Stream& peer) {
  on_login_response_trusted_device(*session_, r);
  if (r.has_error()) {
    if (!parts_.login) co_return false;
    co_return parts_.login->handle_login_error(r.error());
  }
  if (!r.has_peer_info()) co_return true;
  // Logged in: frames may now be as large as an honest peer sends (key
  // frames, clipboard images, 4 MiB file-clipboard ranges).
  peer.set_packet_limit(kmr_common::kPostLoginPacketLimit);
  const kmr::PeerInfo& pi = r.peer_info();
  handle_peer_additions(pi);
  peer_version_ = pi.version;
  const auto type = conn_type();
  bool supported = true;
  if (type == kmr::ConnType::VIEW_CAMERA) supported = check_view_camera_support(pi.version, pi.platform);
  if (supported && type == kmr::ConnType::TERMINAL) supported = check_terminal_support(pi.version);
  if (!supported) {
    if (parts_.login) parts_.login->save_password_on_login(pi);
    co_return false;
  }
  session_->handle_peer_info(pi);
  if (type == kmr::ConnType::DEFAULT_CONN && parts_.clipboard && !peer_info_) {
    co_await parts_.clipboard->sync_initial_clipboard(peer);
  }
  if (type == kmr::ConnType::FILE_TRANSFER) session_->load_last_jobs();
  // The session's peer-information step has saved the login already.
  peer_info_ = true;
  co_return true;
}

void IoLoop::handle_permission(const kmr::PermissionInfo& p) {
  const auto raw = static_cast<int32_t>(p.permission);
  const std::string_view name = permission_log_name(p.permission);
  KMR_LOG_INFO(logger, "Change permission {} -> {}", name.empty() ? std::to_string(raw) : std::string(name),
               p.enabled ? "true" : "false");
  auto ui = protocol::permission_ui_name(p.permission);
  if (!ui || name.empty()) return;
  session_->set_peer_permission(p.permission, p.enabled);
  using P = kmr::PermissionInfo::Permission;
  if (p.permission == P::File && !p.enabled && conn_type() == kmr::ConnType::FILE_TRANSFER) return;
  if (p.permission == P::Recording && parts_.video) parts_.video->recording_permission_changed();
  session_->set_permission(*ui, p.enabled);
  if (p.permission == P::File && parts_.clipboard) parts_.clipboard->file_permission_changed(p.enabled);
}

asio::awaitable<bool> IoLoop::handle_misc(const kmr::Misc& misc, const kmr::Message& msg, Stream& peer) {
  if (!protocol::controlling_dispatches(misc.union_case())) co_return true;
  switch (misc.union_case()) {
    case MC::kChatMessage: session_->new_message(misc.chat_message().text); break;
    case MC::kSwitchDisplay:
      session_->handle_switch_display(misc.switch_display());
      if (parts_.video) parts_.video->reset_decoder(misc.switch_display().display);
      break;
    case MC::kPermissionInfo: handle_permission(misc.permission_info()); break;
    case MC::kAudioFormat:
      if (parts_.audio) co_await parts_.audio->on_peer_message(msg, peer);
      break;
    case MC::kCloseReason:
      KMR_LOG_INFO(logger, "Received CloseReason from the controlled side: {}", misc.close_reason());
      close_reason_sent_ = true;
      session_->peer_words_msgbox("error", "Connection Error", misc.close_reason(), "");
      co_return false;
    case MC::kBackNotification: {
      auto view = protocol::read_back_notification(misc.back_notification());
      if (!view) break;
      if (view->box) session_->msgbox(view->box->type, view->box->title, view->box->text, "");
      if (view->end_session) co_return false;
      if (view->privacy_mode_on) session_->store_privacy_mode(*view->privacy_mode_on, view->privacy_impl_key);
      std::optional<std::string> block = view->block_input_state;
      // A failed block leaves the input unblocked.
      if (misc.back_notification().has_block_input_state() &&
          misc.back_notification().block_input_state() == kmr::BackNotification::BlockInputState::BlkOnFailed) {
        block = "off";
      }
      if (block) session_->push_event(session_events::update_block_input_state, {{"input_state", *block}});
      break;
    }
    case MC::kUac: show(*session_, protocol::on_uac(misc.uac(), session_->keyboard_permission())); break;
    case MC::kForegroundWindowElevated:
      show(*session_, protocol::on_foreground_elevated(misc.foreground_window_elevated(),
                                                        session_->keyboard_permission()));
      break;
    case MC::kElevationResponse: show(*session_, protocol::on_elevation_response(misc.elevation_response())); break;
    case MC::kPortableServiceRunning:
      session_->portable_service_running(misc.portable_service_running());
      if (misc.portable_service_running() && elevation_requested_) {
        session_->msgbox("custom-nocancel-success", "Successful", "Elevate successfully", "");
      }
      break;
    case MC::kSwitchBack:
      if (session_->take_switch_back_permit()) {
        session_->switch_back(peer_id());
      } else {
        KMR_LOG_WARN(logger, "Ignored unsolicited SwitchBack from {}", peer_id());
      }
      break;
    case MC::kSupportedEncoding:
      KMR_LOG_DEBUG(logger, "update supported encoding:{}", misc.supported_encoding().debug_string());
      session_->set_peer_encoding(misc.supported_encoding());
      break;
    case MC::kFollowCurrentDisplay: session_->follow_current_display(misc.follow_current_display()); break;
    default: break;
  }
  co_return true;
}

asio::awaitable<bool> IoLoop::handle_msg_from_peer(const kmr_common::Bytes& frame, Stream& peer) {
  auto parsed = kmr::Message::parse_from_bytes(frame);
  if (!parsed.ok()) co_return true;
  const kmr::Message& msg = *parsed;
  if (!protocol::controlling_accepts(msg, protocol::ControllingLoop::kSession)) co_return true;
  switch (msg.union_case()) {
    case C::kTestDelay: {
      StreamSender sender(peer);
      co_await echo_test_delay(*session_, msg.test_delay(), sender, &probe_quality_);
      break;
    }
    case C::kVideoFrame:
      codec_format_ = video_codec_format(msg.video_frame());
      if (parts_.video) {
        for (const auto& m : parts_.video->handle_video_frame(msg.video_frame())) co_await send(peer, m);
      }
      break;
    case C::kLoginResponse: co_return co_await handle_login_response(msg.login_response(), peer);
    case C::kHash:
      // The device sends one challenge per connection; each repeat would cost a login.
      if (hash_answered_) break;
      hash_answered_ = true;
      if (parts_.login) co_await parts_.login->handle_password_challenge(msg.hash(), peer);
      break;
    case C::kAudioFrame:
      if (parts_.audio) co_await parts_.audio->on_peer_message(msg, peer);
      break;
    case C::kCursorData:
    case C::kCursorPosition:
    case C::kCursorId:
      if (parts_.cursor) co_await parts_.cursor->on_peer_message(msg, peer);
      break;
    case C::kClipboard:
    case C::kMultiClipboards:
    case C::kCliprdr:
      if (parts_.clipboard) co_await parts_.clipboard->on_peer_message(msg, peer);
      break;
    case C::kFileAction:
    case C::kFileResponse:
      if (parts_.files) co_await parts_.files->on_peer_message(msg, peer);
      break;
    case C::kMisc: co_return co_await handle_misc(msg.misc(), msg, peer);
    case C::kMessageBox: {
      const auto& b = msg.message_box();
      const std::string link = protocol::message_box_link(b.link).value_or("");
      session_->msgbox(protocol::kPeerMessageBoxType, b.title, b.text, link);
      break;
    }
    case C::kVoiceCallRequest:
      if (!msg.voice_call_request().is_connect) {
        KMR_LOG_DEBUG(logger, "The remote has requested to close the voice call");
        if (voice_call_audio_) {
          stop_voice_call();
          session_->on_voice_call_closed("");
        }
      }
      break;
    case C::kVoiceCallResponse: {
      const bool was_pending = std::exchange(voice_call_pending_, false);
      switch (voice_call_.on_response(msg.voice_call_response())) {
        case protocol::VoiceCallCaller::Outcome::kStarted:
          session_->push_event(session_events::on_voice_call_started, {});
          stop_voice_call();
          start_voice_call();
          break;
        case protocol::VoiceCallCaller::Outcome::kRejected: session_->on_voice_call_closed(""); break;
        case protocol::VoiceCallCaller::Outcome::kIgnored:
          if (was_pending) KMR_LOG_DEBUG(logger, "Possible encountering a voice call attack.");
          break;
      }
      break;
    }
    case C::kPeerInfo:
      session_->set_displays(msg.peer_info());
      session_->set_platform_additions(msg.peer_info().platform_additions);
      break;
    case C::kScreenshotResponse:
      if (parts_.screenshot) co_await parts_.screenshot->on_peer_message(msg, peer);
      break;
    case C::kTerminalResponse: {
      const auto& r = msg.terminal_response();
      if (r.has_opened() && r.opened().success && !r.opened().service_id.empty()) {
        session_->set_peer_option(session_->is_terminal_admin() ? "terminal-admin-service-id" : "terminal-service-id",
                                  r.opened().service_id);
      }
      session_->handle_terminal_response(r);
      break;
    }
    default: break;
  }
  co_return true;
}

std::optional<std::string> video_codec_format(const kmr::VideoFrame& f) {
  using VC = kmr::VideoFrame::UnionCase;
  switch (f.union_case()) {
    case VC::kVp9s: return "VP9";
    case VC::kH264s: return "H264";
    case VC::kH265s: return "H265";
    case VC::kVp8s: return "VP8";
    case VC::kAv1s: return "AV1";
    default: return std::nullopt;
  }
}

}  // namespace marivolte::client
