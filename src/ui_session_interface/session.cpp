// Session: creation, the io-loop thread and its runs, the forward manager,
// the small queries and the loop-facing events.
#include "ui_session_interface/session.hpp"

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "client/audio_part.hpp"
#include "client/login_part.hpp"
#include "client/loop_files.hpp"
#include "client/video_loop_parts.hpp"
#include "common/server_addr.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "protocol/version.hpp"

namespace marivolte::ui_session_interface {

namespace asio = boost::asio;
using client::AttemptStatus;
using client::SessionCommand;
using kmr_common::config::LocalConfig;
using kmr_common::config::PeerConfig;

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};

std::optional<int32_t> parse_i32(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

kmr::Message misc_message(kmr::Misc misc) {
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

// The session's video as the router sees it.
class VideoAdapter final : public client::VideoRouterSession {
 public:
  explicit VideoAdapter(Session& s) : s_(s) {}
  void refresh_video(int display) override { s_.refresh_video(display); }
  void send(kmr::Message msg) override { s_.send(std::move(msg)); }
  std::string peer_id() override { return s_.peer_id(); }
  void with_recording_flags(const std::function<void(bool&, bool&)>& f) override {
    auto& sh = s_.login_config();
    std::unique_lock g(sh.mu);
    f(sh.lc.recording, sh.lc.recording_permitted);
  }
  void with_unsupported_decodings(const std::function<void(std::vector<variz::CodecFormat>&)>& f) override {
    auto& sh = s_.login_config();
    std::unique_lock g(sh.mu);
    f(sh.lc.unsupported_decodings);
  }
  kmr::Message supported_decodings_message() override {
    auto& sh = s_.login_config();
    std::shared_lock g(sh.mu);
    return sh.lc.supported_decodings_message();
  }
  client::SessionVideoUi& video_ui() override { return s_.video_ui(); }
  std::string peer_option(std::string_view key) override { return s_.get_option(key); }
  client::PeerVideoFacts peer_facts() override {
    client::PeerVideoFacts f;
    if (auto pi = s_.stored_peer_info()) {
      f.version = pi->version;
      f.platform = pi->platform;
      auto j = nlohmann::json::parse(pi->platform_additions, nullptr, false);
      if (j.is_object()) {
        if (auto it = j.find("is_installed"); it != j.end() && it->is_boolean()) f.is_installed = it->get<bool>();
        if (auto it = j.find("idd_impl"); it != j.end() && it->is_string()) f.idd_impl = it->get<std::string>();
      }
    }
    f.view_camera = s_.is_view_camera();
    return f;
  }
  void push_session_event(std::string_view name, std::vector<std::pair<std::string, std::string>> fields) override {
    s_.ui().push_event(name, fields);
  }

 private:
  Session& s_;
};

class CursorAdapter final : public client::CursorUi {
 public:
  explicit CursorAdapter(Session& s) : s_(s) {}
  void set_cursor_data(const kmr::CursorData& c) override {
    s_.ui().push_event("cursor_data", {{"id", std::to_string(c.id)},
                                       {"hotx", std::to_string(c.hotx)},
                                       {"hoty", std::to_string(c.hoty)},
                                       {"width", std::to_string(c.width)},
                                       {"height", std::to_string(c.height)}});
  }
  void set_cursor_id(uint64_t id) override { s_.ui().push_event("cursor_id", {{"id", std::to_string(id)}}); }
  void set_cursor_position(int32_t x, int32_t y) override {
    s_.ui().push_event("cursor_position", {{"x", std::to_string(x)}, {"y", std::to_string(y)}});
  }
  void push_session_event(std::string_view name, std::vector<std::pair<std::string, std::string>> fields) override {
    s_.ui().push_event(name, fields);
  }

 private:
  Session& s_;
};

// The file manager's events and the session's side of the file jobs.
class FileAdapter final : public client::FileJobsUi, public client::FileJobsSession {
 public:
  explicit FileAdapter(Session& s) : s_(s) {}
  void job_done(int32_t id, int32_t file_num) override {
    s_.ui().push_event("job_done", {{"id", std::to_string(id)}, {"file_num", std::to_string(file_num)}});
  }
  void job_error(int32_t id, const std::string& error, int32_t file_num) override {
    s_.ui().push_event("job_error",
                       {{"id", std::to_string(id)}, {"err", error}, {"file_num", std::to_string(file_num)}});
  }
  void job_progress(int32_t id, int32_t file_num, double speed, double finished_size) override {
    s_.ui().push_event("job_progress", {{"id", std::to_string(id)},
                                        {"file_num", std::to_string(file_num)},
                                        {"speed", std::to_string(speed)},
                                        {"finished_size", std::to_string(finished_size)}});
  }
  void update_folder_files(int32_t id, const std::vector<kmr::FileEntry>& entries, const std::string& path,
                           bool is_local, bool only_count) override {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries) {
      list.push_back({{"name", e.name}, {"size", e.size}, {"modified_time", e.modified_time}});
    }
    s_.ui().push_event(only_count ? "update_folder_files" : "file_dir",
                       {{"id", std::to_string(id)},
                        {"path", path},
                        {"is_local", is_local ? "true" : "false"},
                        {"entries", list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
  }
  void update_empty_dirs(const kmr::ReadEmptyDirsResponse& r) override {
    s_.ui().push_event("empty_dirs", {{"path", r.path}, {"count", std::to_string(r.empty_dirs.size())}});
  }
  void override_file_confirm(int32_t id, int32_t file_num, const std::string& to, bool is_upload,
                             bool is_identical) override {
    s_.ui().push_event("override_file_confirm", {{"id", std::to_string(id)},
                                                 {"file_num", std::to_string(file_num)},
                                                 {"read_path", to},
                                                 {"is_upload", is_upload ? "true" : "false"},
                                                 {"is_identical", is_identical ? "true" : "false"}});
  }
  std::string peer_version() const override {
    auto pi = s_.stored_peer_info();
    return pi ? pi->version : std::string();
  }
  std::string peer_platform() const override { return s_.peer_platform(); }
  bool has_peer_info() const override { return s_.stored_peer_info().has_value(); }
  kmr_common::config::PeerConfig load_peer_config() override { return PeerConfig::load(s_.peer_id()); }
  void save_config(const kmr_common::config::PeerConfig& c) override { s_.save_config(c); }
  bool queue_command(client::FileCommand command) override {
    s_.send(client::session_command(std::move(command)));
    return true;
  }

 private:
  Session& s_;
};

// The parts' adapters live as long as the run's parts.
struct RunParts {
  std::shared_ptr<CursorAdapter> cursor_ui;
};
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

void Session::start_io_loop(uint32_t round) {
  asio::io_context io(1);
  {
    std::lock_guard g(runs_mu_);
    live_runs_.push_back(&io);
    if (runs_stopped_) io.stop();
  }
  client::SessionCommandSender installed;
  asio::co_spawn(io, run_io_loop(round, installed), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      KMR_LOG_ERROR(logger, "io loop of {} failed: {}", peer_id(), ex.what());
    }
  });
  io.run();
  // The run's channel waits on this runtime: its last sender goes before the runtime.
  {
    std::unique_lock g(sender_mu_);
    if (command_sender_ && command_sender_->same_channel(installed)) command_sender_.reset();
  }
  installed = client::SessionCommandSender();
  // A stopped run's tasks go with the runtime when this returns; the close
  // joins this thread after it.
  std::lock_guard g(runs_mu_);
  std::erase(live_runs_, &io);
  runs_cv_.notify_all();
}

asio::awaitable<void> Session::run_io_loop(uint32_t round, client::SessionCommandSender& installed) {
  auto channel = client::make_session_command_channel(co_await asio::this_coro::executor);
  client::SessionCommandSender own = channel.sender;
  installed = channel.sender;
  std::optional<client::SessionCommandSender> replaced;
  {
    std::unique_lock g(sender_mu_);
    replaced = std::exchange(command_sender_, channel.sender);
  }
  replaced.reset();
  if (closing_.load()) co_return;
  const std::string token = LocalConfig::get_option("access_token");
  const std::string key = env_.server_key ? env_.server_key() : common::get_server_key(true, {});
  if (is_port_forward()) {
    {
      std::lock_guard g(round_state_.mu);
      if (round_state_.attempt == round) round_state_.status = AttemptStatus::kConnected;
    }
    co_await port_forward_branch(std::move(channel.receiver), own, key, token);
    co_await kmr_common::sleep(*env_.loop.timers, 0.1f);
    std::lock_guard g(round_state_.mu);
    if (round_state_.attempt == round) round_state_.status = AttemptStatus::kDisconnected;
    co_return;
  }
  RunParts run;
  run.cursor_ui = std::make_shared<CursorAdapter>(*this);
  FileAdapter files(*this);
  client::LoopParts parts = make_parts(co_await asio::this_coro::executor);
  parts.cursor = std::make_shared<client::LoopCursorPart>(*run.cursor_ui, cursors_, [this] {
    auto pi = stored_peer_info();
    return pi ? pi->version : std::string();
  });
  parts.screenshot = std::make_shared<client::LoopScreenshotPart>(
      screenshots_, [this](const std::string& sid, const std::string& msg) {
        // To the window that asked; an answer without a known sid reaches them all.
        auto to = parse_session_id(sid);
        if (to && !has_ui(*to)) to.reset();
        ui_->push_event("screenshot", {{"msg", msg}}, to);
      });
  auto file_jobs = std::make_shared<client::LoopFileJobs>(files, files);
  parts.files = file_jobs;
  if (env_.adjust_parts) env_.adjust_parts(parts);
  {
    client::IoLoop loop(self<client::LoopSession>(), std::move(channel.receiver), parts, env_.loop);
    co_await loop.run(key, token, round);
  }
  // The unfinished jobs are kept in the peer's settings for the next connection.
  if (parts.files == file_jobs) (void)file_jobs->sync_jobs_status_to_local();
  // The parts (decoder threads, audio) go before the run ends.
  parts = {};
}

client::LoopParts Session::make_parts(asio::any_io_executor ex) {
  client::LoopParts p;
  p.login = std::make_shared<client::LoginPart>(self<client::SessionInterface>(), password_);
  p.video = std::make_shared<client::LoopVideoPart>(std::make_shared<VideoAdapter>(*this), client::VideoThreadDeps{});
  if (env_.audio) p.audio = client::make_audio_part([this] { return get_toggle_option("disable-audio"); });
  // Only remote control syncs the clipboard.
  if (is_default()) p.clipboard = clipboard_.make_part(std::move(ex));
  if (env_.voice_call.open_service) p.start_voice_call_audio = [this] { return start_voice_call_audio(); };
  return p;
}

// ---- port forwards

asio::awaitable<void> Session::port_forward_branch(client::SessionCommandReceiver rx, client::SessionCommandSender own,
                                                   std::string key, std::string token) {
  kmr::ConnType type;
  {
    std::unique_lock g(shared_.mu);
    shared_.lc.port_forward_mux_switch =
        kmr_common::config::option2bool("enable-port-forward-mux", LocalConfig::get_option("enable-port-forward-mux"));
    type = shared_.lc.conn_type;
  }
  if (type == kmr::ConnType::RDP) {
    const int32_t port = parse_i32(get_option("rdp_port")).value_or(kDefaultRdpPort);
    RdpCredentials rdp{get_option("rdp_username"), protocol::SecretText(get_option("rdp_password"))};
    KMR_LOG_INFO(logger, "Remote rdp port: {}", port);
    co_await run_port_forward(0, "", port, std::move(rx), key, token, std::move(rdp));
    co_return;
  }
  if (args_.empty()) {
    std::vector<kmr_common::config::PortForward> saved;
    {
      std::shared_lock g(shared_.mu);
      saved = shared_.lc.peer_config.port_forwards;
    }
    for (auto& f : saved) {
      (void)own.send(SessionCommand::AddPortForward{f.local_port, std::move(f.remote_host), f.remote_port});
    }
    co_await forward_manager(std::move(rx), key, token);
    co_return;
  }
  const int32_t local = parse_i32(args_[0]).value_or(0);
  std::optional<int32_t> remote = args_.size() == 3 ? parse_i32(args_[2]) : std::nullopt;
  if (args_.size() != 3 || !remote || *remote <= 0 || local <= 0) {
    msgbox("error", "Error", kInvalidPortForwardArgs, "");
    co_return;
  }
  co_await run_port_forward(local, args_[1], *remote, std::move(rx), key, token, std::nullopt);
}

asio::awaitable<void> Session::forward_manager(client::SessionCommandReceiver rx, std::string key, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  std::map<int32_t, client::SessionCommandSender> forwards;
  for (;;) {
    auto cmd = co_await rx.next();
    if (!cmd) break;
    if (auto* add = std::get_if<SessionCommand::AddPortForward>(&cmd->value)) {
      if (add->local_port < 1 || add->remote_port < 1) continue;
      auto ch = client::make_session_command_channel(ex);
      // A forward already on the port loses its queue's last sender and ends.
      forwards.insert_or_assign(add->local_port, std::move(ch.sender));
      asio::co_spawn(ex,
                     run_port_forward(add->local_port, add->remote_host, add->remote_port, std::move(ch.receiver), key,
                                      token, std::nullopt),
                     asio::detached);
    } else if (auto* rm = std::get_if<SessionCommand::RemovePortForward>(&cmd->value)) {
      auto it = forwards.find(rm->port);
      if (it == forwards.end()) continue;
      (void)it->second.send(SessionCommand::Close{});
      forwards.erase(it);
    } else if (std::holds_alternative<SessionCommand::Close>(cmd->value)) {
      for (auto& [port, s] : forwards) (void)s.send(SessionCommand::Close{});
      break;
    } else {
      for (auto& [port, s] : forwards) (void)s.send(*cmd);
    }
  }
}

asio::awaitable<void> Session::run_port_forward(int32_t local_port, std::string remote_host, int32_t remote_port,
                                                client::SessionCommandReceiver rx, std::string key, std::string token,
                                                std::optional<RdpCredentials> rdp) {
  const std::string id = get_id();
  protocol::SecretBytes pw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password_.data()), password_.size()));
  kmr_common::Status st = kmr_common::make_error("port forwarding is not available");
  if (env_.port_forward) {
    auto running = env_.port_forward(id, std::move(pw), local_port, std::move(remote_host), remote_port, std::move(rx),
                                     std::move(key), std::move(token), self<client::SessionInterface>(), std::move(rdp));
    st = co_await std::move(running);
  }
  if (!st.ok()) msgbox("error", "Error", "Failed to listen on " + std::to_string(local_port) + ": " + st.error(), "");
  KMR_LOG_INFO(logger, "port forward (:{}) exit", local_port);
}

void Session::add_port_forward(int32_t local_port, std::string remote_host, int32_t remote_port) {
  std::lock_guard serial(forward_mu_);
  auto c = PeerConfig::load(get_id());
  for (const auto& f : c.port_forwards) {
    if (f.local_port == local_port) return;
  }
  c.port_forwards.push_back({local_port, remote_host, remote_port});
  save_config(std::move(c));
  send(SessionCommand::AddPortForward{local_port, std::move(remote_host), remote_port});
}

void Session::remove_port_forward(int32_t local_port) {
  std::lock_guard serial(forward_mu_);
  auto c = PeerConfig::load(get_id());
  std::erase_if(c.port_forwards, [&](const auto& f) { return f.local_port == local_port; });
  save_config(std::move(c));
  send(SessionCommand::RemovePortForward{local_port});
}

void Session::save_config(PeerConfig config) {
  std::unique_lock g(shared_.mu);
  (void)PeerConfig::store(config, shared_.lc.peer_id);
  shared_.lc.peer_config = std::move(config);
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

void Session::attach_ui(const UiSessionId& id, std::vector<size_t> displays,
                        std::shared_ptr<client::VideoRenderer> renderer) {
  std::vector<int> shown(displays.begin(), displays.end());
  const int view = video_ui_.add_view(client::VideoView{std::nullopt, shown, renderer});
  auto old = ui_->add_ui(id, SessionUiHandler::Entry{std::nullopt, std::move(displays), view, std::move(renderer)});
  if (old) video_ui_.remove_view(old->video_view);
}

std::optional<SessionUiHandler::Entry> Session::detach_ui(const UiSessionId& id) {
  auto old = ui_->remove_ui(id);
  if (old) video_ui_.remove_view(old->video_view);
  return old;
}

std::optional<bool> Session::start_ui_stream(const UiSessionId& id, EventSink sink) {
  std::optional<int> view;
  ui_->read_entries([&](const auto& entries) {
    if (auto it = entries.find(id); it != entries.end()) view = it->second.video_view;
  });
  if (!view) return std::nullopt;
  // The frame notices first: once the stream is visible as attached, a frame
  // must find someone to tell (a view removed meanwhile ignores this).
  video_ui_.set_view_events(*view, [sink](const client::VideoUiEvent& e) {
    if (e.kind == client::VideoUiEvent::Kind::Rgba) {
      sink(EventToUI{EventToUI::Rgba{static_cast<size_t>(e.display)}});
    } else {
      sink(EventToUI{EventToUI::Texture{static_cast<size_t>(e.display), e.gpu}});
    }
  });
  return ui_->set_sink(id, sink);
}

bool Session::set_ui_displays(const UiSessionId& id, std::vector<size_t> displays) {
  std::optional<int> view;
  ui_->with_entries([&](auto& entries) {
    if (auto it = entries.find(id); it != entries.end()) {
      it->second.displays = displays;
      view = it->second.video_view;
    }
  });
  if (!view) return false;
  video_ui_.set_view_displays(*view, std::vector<int>(displays.begin(), displays.end()));
  return true;
}

void Session::next_rgba(const UiSessionId& id, size_t display) {
  std::optional<int> view;
  ui_->read_entries([&](const auto& entries) {
    if (auto it = entries.find(id); it != entries.end()) view = it->second.video_view;
  });
  if (view) video_ui_.next_rgba(*view, static_cast<int>(display));
}

bool Session::has_ui(const UiSessionId& id) const { return ui_->has_ui(id); }

bool Session::has_any_ui() const { return ui_->ui_count() > 0; }

// ---- loop-facing events

void Session::update_quality_status(const client::QualityStatus& q) {
  EventFields f;
  if (q.speed) f.emplace_back("speed", *q.speed);
  if (q.fps) f.emplace_back("fps", std::to_string(*q.fps));
  if (q.delay) f.emplace_back("delay", std::to_string(*q.delay));
  if (q.target_bitrate) f.emplace_back("target_bitrate", std::to_string(*q.target_bitrate));
  if (q.codec_format) f.emplace_back("codec_format", *q.codec_format);
  if (q.chroma) f.emplace_back("chroma", *q.chroma);
  ui_->push_event("update_quality_status", f);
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
  ui_->push_event("connection_ready", {{"secure", secured ? "true" : "false"},
                                       {"direct", direct ? "true" : "false"},
                                       {"stream_type", std::string(stream_type)}});
}

void Session::update_display_fps(const std::map<int32_t, int32_t>& fps) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [d, f] : fps) j[std::to_string(d)] = f;
  ui_->push_event("update_quality_status", {{"fps", j.dump()}});
}

void Session::push_event(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields) {
  ui_->push_event(name, fields);
}

void Session::on_voice_call_closed(std::string_view reason) {
  ui_->push_event("on_voice_call_closed", {{"reason", std::string(reason)}});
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
  ui_->push_event("permission", {{std::string(name), enabled ? "true" : "false"}});
}

void Session::new_message(std::string_view text) {
  ui_->push_event("chat_client_mode", {{"text", std::string(text)}});
}

void Session::cancel_msgbox(std::string_view tag) { ui_->push_event("cancel_msgbox", {{"tag", std::string(tag)}}); }

void Session::switch_back(std::string_view id) { ui_->push_event("switch_back", {{"peer_id", std::string(id)}}); }

void Session::portable_service_running(bool running) {
  ui_->push_event("portable_service_running", {{"running", running ? "true" : "false"}});
}

void Session::follow_current_display(int32_t display) {
  // Windows that show a display each keep their own.
  if (ui_->ui_count() >= 2) return;
  ui_->push_event("follow_current_display", {{"display_idx", std::to_string(display)}});
}

void Session::set_displays(const kmr::PeerInfo& pi) {
  {
    std::unique_lock g(shared_.mu);
    if (peer_info_) peer_info_->displays = pi.displays;
  }
  // A display change carries the displays only: the stored peer information
  // keeps the rest, and the UI is told of the new list alone.
  ui_->push_event("sync_peer_info", {{"displays", displays_json(pi)}});
}

void Session::set_platform_additions(std::string_view additions) {
  ui_->push_event("sync_platform_additions", {{"platform_additions", std::string(additions)}});
}

void Session::handle_terminal_response(const kmr::TerminalResponse&) {
  // Terminal windows read their output through their own part.
}

void Session::store_privacy_mode(bool on, std::optional<std::string> impl_key) {
  save_field([&](PeerConfig& c) {
    c.privacy_mode = on;
    if (impl_key) c.options["privacy-mode-impl-key"] = *impl_key;
  });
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
