// What the connection manager sends to one connection (chat, permission
// switches, authorize, close, raw frames) and what this connection tells it:
// the login notice and the start of the link itself.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <array>
#include <string>
#include <utility>

#include "kmr_common/log/log.hpp"
#include "protocol/port_forward.hpp"
#include "server/connection/connection.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using kmr::PermissionInfo;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

}  // namespace

asio::awaitable<bool> Connection::on_cm_data(ipc::Data d) {
  namespace data = ipc::data;
  if (co_await on_av_cm_data(d)) co_return true;
  if (auto* chat = std::get_if<data::ChatMessage>(&d)) {
    kmr::ChatMessage c;
    c.text = chat->text;
    kmr::Misc misc;
    misc.set_chat_message(std::move(c));
    kmr::Message m;
    m.set_misc(std::move(misc));
    chat_unanswered_ = false;
    co_await send(m);
  } else if (auto* sp = std::get_if<data::SwitchPermission>(&d)) {
    on_switch_permission(*sp);
    using P = PermissionInfo::Permission;
    static const std::array<std::pair<std::string_view, P>, 8> names{{{"keyboard", P::Keyboard},
                                                                      {"clipboard", P::Clipboard},
                                                                      {"audio", P::Audio},
                                                                      {"file", P::File},
                                                                      {"restart", P::Restart},
                                                                      {"recording", P::Recording},
                                                                      {"block_input", P::BlockInput},
                                                                      {"privacy_mode", P::PrivacyMode}}};
    for (const auto& [name, p] : names) {
      if (name == sp->name) co_await send_permission_info(p, sp->enabled);
    }
    if (sp->name == "privacy_mode" && !sp->enabled) co_await on_privacy_permission_off();
  } else if (std::holds_alternative<data::Authorize>(d)) {
    approved_ = true;
    if (login_request_ && !authorized_) {
      if (!co_await logon()) co_return true;
      send_login_to_cm(login_request_->my_id, login_request_->my_name, authorized_);
    }
  } else if (std::holds_alternative<data::Close>(d)) {
    closed_by_request_ = true;
    co_await send_close_reason("");
    on_close("connection manager", true);
    co_return false;
  } else if (auto* raw = std::get_if<data::RawMessage>(&d)) {
    auto sent = co_await stream_.send_raw(raw->value);
    if (!sent.ok()) KMR_LOG_DEBUG(logger, "#{} send failed: {}", args_.id, sent.error());
  } else if (std::holds_alternative<data::SwitchSidesBack>(d)) {
    kmr::Misc misc;
    misc.set_switch_back(kmr::SwitchBack());
    kmr::Message m;
    m.set_misc(std::move(misc));
    co_await send(m);
  } else if (auto* err = std::get_if<data::CmErr>(&d)) {
    if (err->value != kCmLinkExpected) {
      on_close("connection manager error: " + err->value, false);
      co_return false;
    }
  } else if (co_await on_cm_file_data(d)) {
  } else {
    KMR_LOG_DEBUG(logger, "#{} {} from the connection manager not handled here", args_.id,
                  ipc::data_variant_name(d));
  }
  co_return true;
}

void Connection::on_switch_permission(const ipc::data::SwitchPermission& p) {
  KMR_LOG_INFO(logger, "Change permission {} -> {}", p.name, p.enabled);
  bool* flag = nullptr;
  if (p.name == "keyboard") flag = &perms_.keyboard;
  if (p.name == "clipboard") flag = &perms_.clipboard;
  if (p.name == "audio") flag = &perms_.audio;
  if (p.name == "file") flag = &perms_.file;
  if (p.name == "restart") flag = &perms_.restart;
  if (p.name == "recording") flag = &perms_.recording;
  if (p.name == "block_input") flag = &perms_.block_input;
  if (p.name == "privacy_mode") flag = &perms_.privacy_mode;
  if (!flag) return;
  *flag = p.enabled;
  auto server = args_.server.lock();
  if (!authorized_ || !server) return;
  const OneWaySettings w = one_way();
  if (p.name == "keyboard") {
    server->subscribe("clipboard", *inner_, clipboard_rule(perms_, choices_, w));
    server->subscribe("file-clipboard", *inner_, file_clipboard_rule(perms_, choices_, w));
    server->subscribe("mouse_cursor", *inner_, mouse_cursor_rule(perms_, choices_));
  } else if (p.name == "clipboard") {
    server->subscribe("clipboard", *inner_, clipboard_rule(perms_, choices_, w));
  } else if (p.name == "audio") {
    server->subscribe("audio", *inner_, perms_.audio && !choices_.disable_audio);
  } else if (p.name == "file") {
    if (!p.enabled && env_.try_empty_clipboard_files) env_.try_empty_clipboard_files(args_.id);
    server->subscribe("file-clipboard", *inner_, file_clipboard_rule(perms_, choices_, w));
  }
}

void Connection::send_to_cm(ipc::Data d) {
  (void)to_cm_->try_send(boost::system::error_code{}, std::optional<ipc::Data>(std::move(d)));
}

void Connection::send_login_to_cm(std::string peer_id, std::string name, bool authorized) {
  ipc::data::Login l;
  l.id = args_.id;
  l.is_file_transfer = kind_ == protocol::SessionKind::kFileTransfer;
  l.is_view_camera = kind_ == protocol::SessionKind::kCameraView;
  l.is_terminal = kind_ == protocol::SessionKind::kTerminal;
  l.peer_id = std::move(peer_id);
  l.name = std::move(name);
  l.avatar = login_request_ ? login_request_->avatar : std::string();
  l.authorized = authorized;
  if (login_request_ && login_request_->has_port_forward()) {
    const auto& pf = login_request_->port_forward();
    l.port_forward = protocol::normalize_target(pf.host, pf.port).text();
  }
  l.keyboard = perms_.keyboard;
  l.clipboard = perms_.clipboard;
  l.audio = perms_.audio;
  l.file = perms_.file;
  l.file_transfer_enabled = perms_.file;
  l.restart = perms_.restart;
  l.recording = perms_.recording;
  l.block_input = perms_.block_input;
  l.privacy_mode = perms_.privacy_mode;
  l.from_switch = from_switch_;
  send_to_cm(ipc::Data{std::move(l)});
}

void Connection::start_pending_cm_link() {
  if (!cm_link_pending_) return;
  cm_link_pending_ = false;
  if (!env_.cm.connect) return;
  cm_link_running_ = true;
  cm_link_cancel_ = std::make_shared<asio::cancellation_signal>();
  auto ex = main_q_->get_executor();
  cm_link_done_ = make_data_queue(ex);
  env_.cm.status = cm_status_;
  asio::co_spawn(ex, run_cm_link(env_.cm, to_cm_, from_cm_, *timers_),
                 asio::bind_cancellation_slot(cm_link_cancel_->slot(),
                                              [done = cm_link_done_](std::exception_ptr, std::string reason) {
                                                (void)done->try_send(
                                                    boost::system::error_code{},
                                                    std::optional<ipc::Data>(ipc::data::CmErr{std::move(reason)}));
                                              }));
}

}  // namespace marivolte::server::connection
