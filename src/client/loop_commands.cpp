// IoLoop's session commands: what the session asks of the loop (a message
// for the peer, a login, a close, voice calls, screenshots, elevation, file
// jobs), each handled in turn. The rest of the loop is in io_loop.cpp.
#include <sodium.h>

#include "client/io_loop.hpp"
#include "client/login_exchange.hpp"
#include "kmr_common/log/log.hpp"
#include "common/session_events.hpp"

namespace marivolte::client {

namespace asio = boost::asio;
using kmr_common::Stream;

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};
}  // namespace

asio::awaitable<bool> IoLoop::handle_outgoing(kmr::Message msg, Stream& peer) {
  using C = kmr::Message::UnionCase;
  const C c = msg.union_case();
  if (c == C::kAuth2fa) note_two_factor_answer(*session_, msg.auth_2fa());
  if (!peer_info_) {
    if (c == C::kClipboard || c == C::kMultiClipboards) co_return true;
    if (c == C::kCliprdr) {
      KMR_LOG_DEBUG(logger, "{}", kNoPeerFileClipboardLog);
      co_return true;
    }
  } else if (c == C::kClipboard || c == C::kMultiClipboards ||
             (c == C::kCliprdr && msg.cliprdr().union_case() == kmr::Cliprdr::UnionCase::kFormatList)) {
    if (parts_.clipboard) parts_.clipboard->clipboard_sent();
  } else if (c == C::kMisc) {
    const auto& misc = msg.misc();
    if (misc.has_option() && misc.option().custom_fps > 0) last_auto_fps_.reset();
    if (parts_.video && misc.has_refresh_video()) parts_.video->set_discard(std::nullopt);
    if (parts_.video && misc.has_refresh_video_display()) parts_.video->set_discard(misc.refresh_video_display());
  }
  co_await send(peer, msg);
  co_return true;
}

asio::awaitable<bool> IoLoop::handle_command(SessionCommand cmd, Stream& peer) {
  using SC = SessionCommand;
  auto& v = cmd.value;
  if (std::holds_alternative<SC::Close>(v)) {
    co_await send_close_reason(peer, "");
    co_await close_gracefully(peer);
    co_return false;
  }
  if (auto* login = std::get_if<SC::Login>(&v)) {
    if (parts_.login) co_await parts_.login->send_login(std::move(*login), peer);
    wipe_secrets(cmd);
    co_return true;
  }
  if (auto* m = std::get_if<SC::Message>(&v)) co_return co_await handle_outgoing(std::move(m->msg), peer);
  if (auto* ic = std::get_if<SC::InitialClipboard>(&v)) {
    if (parts_.clipboard) co_await parts_.clipboard->initial_clipboard(std::move(*ic), peer);
    co_return true;
  }
  if (auto* r = std::get_if<SC::RecordScreen>(&v)) {
    if (parts_.video) parts_.video->record_screen(r->start);
    co_return true;
  }
  if (std::holds_alternative<SC::ElevateDirect>(v)) {
    kmr::Misc misc;
    misc.mut_elevation_request().set_direct(true);
    co_await send(peer, misc_message(std::move(misc)));
    elevation_requested_ = true;
    co_return true;
  }
  if (auto* e = std::get_if<SC::ElevateWithLogon>(&v)) {
    // OS credentials go on a keyed stream only.
    if (peer.is_keyed()) {
      kmr::Misc misc;
      auto& logon = misc.mut_elevation_request().mut_logon();
      logon.username = e->username;
      logon.password = e->password;
      auto m = misc_message(std::move(misc));
      co_await send(peer, m);
      if (m.has_misc() && m.misc().has_elevation_request() && m.misc().elevation_request().has_logon()) {
        auto& pw = m.mut_misc().mut_elevation_request().mut_logon().password;
        if (!pw.empty()) sodium_memzero(pw.data(), pw.size());
      }
    } else {
      KMR_LOG_WARN(logger, "Elevation with logon refused on a stream without a key");
    }
    wipe_secrets(cmd);
    elevation_requested_ = true;
    co_return true;
  }
  if (std::holds_alternative<SC::NewVoiceCall>(v)) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           env_.clock->system_now().time_since_epoch())
                           .count();
    auto m = voice_call_.request(ms);
    voice_call_pending_ = true;
    co_await send(peer, m);
    session_->push_event(session_events::on_voice_call_waiting, {});
    co_return true;
  }
  if (std::holds_alternative<SC::CloseVoiceCall>(v)) {
    stop_voice_call();
    kmr::Message m;
    auto& r = m.mut_voice_call_request();
    r.req_timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->system_now().time_since_epoch())
                          .count();
    r.is_connect = false;
    session_->on_voice_call_closed(protocol::kCloseManually);
    co_await send(peer, m);
    co_return true;
  }
  if (auto* r = std::get_if<SC::ResetDecoder>(&v)) {
    if (parts_.video) parts_.video->reset_decoder(r->display);
    co_return true;
  }
  if (auto* r = std::get_if<SC::ConvertAgain>(&v)) {
    if (parts_.video) parts_.video->convert_again(r->display);
    co_return true;
  }
  if (auto* s = std::get_if<SC::TakeScreenshot>(&v)) {
    kmr::Message m;
    m.mut_screenshot_request().display = s->display;
    m.mut_screenshot_request().sid = s->sid;
    co_await send(peer, m);
    co_return true;
  }
  if (std::holds_alternative<SC::AbortInsecureConnection>(v) ||
      std::holds_alternative<SC::ContinueInsecureConnection>(v) || std::holds_alternative<SC::RemovePortForward>(v) ||
      std::holds_alternative<SC::AddPortForward>(v) || std::holds_alternative<SC::NewRdp>(v)) {
    co_return true;
  }
  // What is left are the file-transfer commands.
  if (parts_.files) co_await parts_.files->handle_command(std::move(cmd), peer);
  co_return true;
}

}  // namespace marivolte::client
