// Session: creation and close, the io-loop thread and its rounds, the
// small queries and the loop-facing events.
#include "ui_session_interface/session.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>

#include "common/server_addr.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/compression.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/terminal_rules.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_session_interface {

using client::AttemptStatus;
using client::SessionCommand;
using kmr_common::config::PeerConfig;

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};

using protocol::misc_message;

}  // namespace

std::shared_ptr<Session> Session::make(SessionArgs args, std::shared_ptr<SessionUiHandler> ui, SessionEnv env) {
  return std::shared_ptr<Session>(new Session(std::move(args), std::move(ui), std::move(env)));
}

Session::Session(SessionArgs args, std::shared_ptr<SessionUiHandler> ui, SessionEnv env)
    : args_(std::move(args.args)),
      ui_(std::move(ui)),
      env_(std::move(env)),
      clipboard_owner_(make_clipboard_owner(*this, env_.registry)),
      clipboard_(env_.clipboard, *clipboard_owner_) {
  if (!env_.sleep) env_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::optional<std::string> shared_pw;
  if (args.shared_password) {
    shared_pw = std::move(args.password);
  } else {
    password_ = std::move(args.password);
  }
  {
    std::unique_lock g(shared_.mu);
    shared_.lc.initialize(args.peer_id, args.conn_type, std::move(args.switch_uuid), args.force_relay,
                          args.adapter_id, std::move(shared_pw), std::move(args.conn_token), args.login_method);
    shared_.lc.hooks.empty_clipboard_files = [this] { clipboard_.empty_files(); };
  }
  last_resolution_change_.time = env_.clock->steady_now() - std::chrono::seconds(16);
}

void Session::on_disconnected(int32_t clip_conn_id) { clipboard_.run_ended(clip_conn_id); }

Session::~Session() {
  std::thread t;
  {
    std::lock_guard r(round_state_.mu);
    std::lock_guard g(io_mu_);
    closing_.store(true);
    t = std::move(io_thread_);
  }
  // The run that installed its sender gets Close; a run that installs one
  // later sees closing_ and ends at once.
  send(SessionCommand::Close{});
  {
    std::unique_lock g(runs_mu_);
    if (!runs_cv_.wait_for(g, kCloseGrace, [&] { return live_runs_.empty(); })) {
      KMR_LOG_WARN(logger, "The connection to {} did not close within {} ms; stopping it", peer_id(),
                   kCloseGrace.count());
    }
    runs_stopped_ = true;
    for (auto* io : live_runs_) io->stop();
  }
  if (t.joinable()) t.join();
  std::vector<std::thread> logins;
  std::vector<std::unique_ptr<client::OsPasswordInput>> inputs;
  {
    std::lock_guard g(aux_mu_);
    logins = std::move(aux_threads_);
    inputs = std::move(os_password_inputs_);
  }
  for (auto& l : logins) l.join();
  inputs.clear();
  sodium_memzero(password_.data(), password_.size());
}

// ---- io loop

bool Session::start() {
  std::lock_guard r(round_state_.mu);
  std::lock_guard g(io_mu_);
  if (io_thread_.joinable() || closing_.load()) return false;
  const uint32_t round = ++round_state_.attempt;
  round_state_.status = AttemptStatus::kConnecting;
  spawn_run(round, std::thread());
  return true;
}

void Session::spawn_run(uint32_t round, std::thread previous) {
  // The new run waits for the one it replaces: never two connections.
  io_thread_ = std::thread([this, round, prev = std::move(previous)]() mutable {
    if (prev.joinable()) prev.join();
    start_io_loop(round);
  });
}

void Session::reconnect(bool force_relay) {
  uint32_t round = 0;
  {
    std::unique_lock r(round_state_.mu);
    {
      std::lock_guard g(io_mu_);
      if (closing_.load()) return;
      if (io_thread_.joinable()) {
        if (round_state_.status == AttemptStatus::kConnecting) return;
        if (round_state_.status == AttemptStatus::kConnected) send(SessionCommand::Close{});
      }
    }
    round = ++round_state_.attempt;
    round_state_.status = AttemptStatus::kConnecting;
  }
  {
    std::unique_lock g(shared_.mu);
    if (force_relay) {
      shared_.lc.relay_forced = true;
      shared_.lc.relay_or_proxy = true;
      shared_.lc.relay_required = true;
    }
    peer_info_.reset();
  }
  reconnect_count_.fetch_add(1);
  std::lock_guard g(io_mu_);
  if (closing_.load()) return;
  std::thread previous = std::move(io_thread_);
  spawn_run(round, std::move(previous));
}

uint32_t Session::round() {
  std::lock_guard g(round_state_.mu);
  return round_state_.attempt;
}

AttemptStatus Session::round_status() {
  std::lock_guard g(round_state_.mu);
  return round_state_.status;
}

void Session::send(SessionCommand cmd) { (void)send_checked(std::move(cmd)); }

bool Session::send_checked(SessionCommand cmd) {
  std::shared_lock g(sender_mu_);
  return command_sender_ && command_sender_->send(std::move(cmd));
}

// ---- small queries

kmr::ConnType Session::conn_type() {
  std::shared_lock g(shared_.mu);
  return shared_.lc.conn_type;
}

bool Session::is_port_forward() {
  const auto t = conn_type();
  return t == kmr::ConnType::PORT_FORWARD || t == kmr::ConnType::RDP;
}

bool Session::is_restarting_remote_device() {
  std::shared_lock g(shared_.mu);
  const auto& lc = shared_.lc;
  if (!lc.restarting_remote || !lc.restart_requested_at) return false;
  return std::chrono::floor<std::chrono::seconds>(env_.clock->steady_now() - *lc.restart_requested_at) < kRestartWindow;
}

void Session::restart_remote_device() {
  std::unique_lock g(shared_.mu);
  shared_.lc.restarting_remote = true;
  shared_.lc.restart_requested_at = env_.clock->steady_now();
  kmr::Misc misc;
  misc.set_restart_remote_device(true);
  send(misc_message(std::move(misc)));
}

std::optional<std::string> Session::get_conn_token() {
  std::shared_lock g(shared_.mu);
  return shared_.lc.get_conn_token();
}

bool Session::get_is_recording() {
  std::shared_lock g(shared_.mu);
  return shared_.lc.recording;
}

// ---- loop-facing events

void Session::update_quality_status(const client::QualityStatus& q) {
  EventFields f;
  if (q.speed) f.emplace_back("speed", *q.speed);
  if (q.fps) f.emplace_back("fps", std::to_string(*q.fps));
  if (q.delay) f.emplace_back("delay", std::to_string(*q.delay));
  if (q.target_bitrate) f.emplace_back("target_bitrate", std::to_string(*q.target_bitrate));
  if (q.codec_format) f.emplace_back("codec_format", *q.codec_format);
  if (q.chroma) f.emplace_back("chroma", *q.chroma);
  ui_->push_event(session_events::update_quality_status, f);
}

std::optional<uint32_t> Session::custom_fps() {
  std::shared_ptr<client::CustomFpsCell> cell;
  {
    std::shared_lock g(shared_.mu);
    cell = shared_.lc.custom_fps;
  }
  auto v = cell->get();
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

void Session::set_connection_type(bool secured, bool direct, std::string_view stream_type) {
  // A peer dialled by address has no key a server vouched for: sealed or
  // not, who answers is not verified, and the person is told so.
  const bool by_address = common::is_ip_or_domain_with_port(peer_id());
  ui_->push_event(session_events::connection_ready, {{"secure", secured ? "true" : "false"},
                                       {"direct", direct ? "true" : "false"},
                                       {"stream_type", std::string(stream_type)},
                                       {"by_address", by_address ? "true" : "false"}});
}

void Session::connection_ended() { ui_->push_event(session_events::connection_ready, {{"closed", "true"}}); }

void Session::update_display_fps(const std::map<int32_t, int32_t>& fps) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [d, f] : fps) j[std::to_string(d)] = f;
  ui_->push_event(session_events::update_quality_status, {{"fps", j.dump()}});
}

void Session::push_event(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields) {
  ui_->push_event(name, fields);
}

void Session::on_voice_call_closed(std::string_view reason) {
  ui_->push_event(session_events::on_voice_call_closed, {{"reason", std::string(reason)}});
}

void Session::set_peer_permission(kmr::PermissionInfo::Permission p, bool enabled) {
  using P = kmr::PermissionInfo::Permission;
  {
    std::unique_lock g(flags_mu_);
    if (p == P::Keyboard) server_keyboard_enabled_ = enabled;
    if (p == P::File) server_file_transfer_enabled_ = enabled;
    if (p == P::Clipboard) server_clipboard_enabled_ = enabled;
  }
  // The registry-wide wishes follow at once (outside this session's lock:
  // the walk reads every session's flags). A file permission is the
  // clipboard part's to recompute.
  if (env_.registry == nullptr) return;
  if (p == P::Keyboard || p == P::Clipboard) any_session_enables_clipboard(*env_.registry);
  if (p == P::Keyboard) any_session_enables_file_clipboard(*env_.registry);
}

bool Session::server_file_transfer_enabled() {
  std::shared_lock g(flags_mu_);
  return server_file_transfer_enabled_;
}

bool Session::keyboard_permission() {
  std::shared_lock g(flags_mu_);
  return server_keyboard_enabled_;
}

void Session::set_permission(std::string_view name, bool enabled) {
  ui_->push_event(session_events::permission, {{std::string(name), enabled ? "true" : "false"}});
}

void Session::new_message(std::string_view text) {
  ui_->push_event(session_events::chat_client_mode, {{"text", std::string(text)}});
}

void Session::cancel_msgbox(std::string_view tag) { ui_->push_event(session_events::cancel_msgbox, {{"tag", std::string(tag)}}); }

void Session::switch_back(std::string_view id) { ui_->push_event(session_events::switch_back, {{"peer_id", std::string(id)}}); }

void Session::portable_service_running(bool running) {
  ui_->push_event(session_events::portable_service_running, {{"running", running ? "true" : "false"}});
}

void Session::follow_current_display(int32_t display) {
  // Windows that show a display each keep their own.
  if (ui_->ui_count() >= 2) return;
  ui_->push_event(session_events::follow_current_display, {{"display_idx", std::to_string(display)}});
}

void Session::set_displays(const kmr::PeerInfo& pi) {
  {
    std::unique_lock g(shared_.mu);
    if (peer_info_) peer_info_->displays = pi.displays;
  }
  // A display change carries the displays only: the stored peer information
  // keeps the rest, and the UI is told of the new list alone.
  ui_->push_event(session_events::sync_peer_info, {{"displays", displays_json(pi)}});
}

void Session::set_platform_additions(std::string_view additions) {
  ui_->push_event(session_events::sync_platform_additions, {{"platform_additions", std::string(additions)}});
}

void Session::handle_terminal_response(const kmr::TerminalResponse& r) {
  using nlohmann::json;
  auto num = [](auto v) { return json(v).dump(); };
  auto str = [](const std::string& v) { return json(v).dump(-1, ' ', false, json::error_handler_t::replace); };
  if (r.has_opened()) {
    const auto& o = r.opened();
    JsonFields f{{"type", "\"opened\""},         {"terminal_id", num(o.terminal_id)}, {"success", num(o.success)},
                 {"message", str(o.message)},     {"pid", num(o.pid)},                 {"service_id", str(o.service_id)},
                 {"replay_terminal_output", num(o.replay_terminal_output)}};
    if (!o.persistent_sessions.empty()) f.emplace_back("persistent_sessions", json(o.persistent_sessions).dump());
    ui_->push_event_json(session_events::terminal_response, f);
  } else if (r.has_data()) {
    const auto& d = r.data();
    auto bytes = protocol::decode_terminal_output(d, protocol::transport_decompress());
    if (!bytes) {
      KMR_LOG_WARN(logger, "terminal {} output dropped: {}", d.terminal_id, bytes.error());
      return;
    }
    ui_->push_event_json(session_events::terminal_response,
                         {{"type", "\"data\""},
                          {"terminal_id", num(d.terminal_id)},
                          {"data", str(kmr_common::config::base64_encode(bytes->span()))}});
  } else if (r.has_closed()) {
    ui_->push_event_json(session_events::terminal_response, {{"type", "\"closed\""},
                                               {"terminal_id", num(r.closed().terminal_id)},
                                               {"exit_code", num(r.closed().exit_code)}});
  } else if (r.has_error()) {
    ui_->push_event_json(session_events::terminal_response, {{"type", "\"error\""},
                                               {"terminal_id", num(r.error().terminal_id)},
                                               {"message", str(r.error().message)}});
  }
}

void Session::store_privacy_mode(bool on, std::optional<std::string> impl_key) {
  save_field([&](PeerConfig& c) {
    c.privacy_mode = on;
    if (impl_key) c.options["privacy-mode-impl-key"] = *impl_key;
  });
  // The UI reads the flag anew on this event; without it the menu keeps the old state.
  push_event(session_events::update_privacy_mode, {});
}

bool Session::take_switch_back_permit() {
  std::unique_lock g(flags_mu_);
  return std::exchange(switch_back_permit_, false);
}

void Session::set_peer_encoding(const kmr::SupportedEncoding& encoding) {
  std::unique_lock g(shared_.mu);
  shared_.lc.peer_encoding = encoding;
}

void Session::set_peer_option(std::string_view key, std::string_view value) {
  std::unique_lock g(shared_.mu);
  shared_.lc.set_option(std::string(key), std::string(value));
}

bool Session::is_terminal_admin() {
  std::shared_lock g(shared_.mu);
  return shared_.lc.terminal_admin;
}

}  // namespace marivolte::ui_session_interface
