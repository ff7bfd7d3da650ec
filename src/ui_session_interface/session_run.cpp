// Session: one run of the io loop on its own runtime, with the parts it
// drives and the adapters that hand their events to the session's UI.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "client/audio_part.hpp"
#include "client/login_part.hpp"
#include "client/loop_files.hpp"
#include "client/video_loop_parts.hpp"
#include "common/dir_json.hpp"
#include "common/server_addr.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "ui_session_interface/session.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_session_interface {

namespace asio = boost::asio;
using client::AttemptStatus;
using kmr_common::config::LocalConfig;
using kmr_common::config::PeerConfig;

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};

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
    s_.ui().push_event(session_events::cursor_data, {{"id", std::to_string(c.id)},
                                       {"hotx", std::to_string(c.hotx)},
                                       {"hoty", std::to_string(c.hoty)},
                                       {"width", std::to_string(c.width)},
                                       {"height", std::to_string(c.height)}});
  }
  void set_cursor_id(uint64_t id) override { s_.ui().push_event(session_events::cursor_id, {{"id", std::to_string(id)}}); }
  void set_cursor_position(int32_t x, int32_t y) override {
    s_.ui().push_event(session_events::cursor_position, {{"x", std::to_string(x)}, {"y", std::to_string(y)}});
  }
  void push_session_event(std::string_view name, std::vector<std::pair<std::string, std::string>> fields) override {
    s_.ui().push_event(name, fields);
  }

 private:
  Session& s_;
};

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The file manager's events and the session's side of the file jobs.
class FileAdapter final : public client::FileJobsUi, public client::FileJobsSession {
 public:
  explicit FileAdapter(Session& s) : s_(s) {}
  void job_done(int32_t id, int32_t file_num) override {
    s_.ui().push_event(session_events::job_done, {{"id", std::to_string(id)}, {"file_num", std::to_string(file_num)}});
  }
  void job_error(int32_t id, const std::string& error, int32_t file_num) override {
    s_.ui().push_event(session_events::job_error,
                       {{"id", std::to_string(id)}, {"err", error}, {"file_num", std::to_string(file_num)}});
  }
  void job_progress(int32_t id, int32_t file_num, double speed, double finished_size) override {
    s_.ui().push_event(session_events::job_progress, {{"id", std::to_string(id)},
                                        {"file_num", std::to_string(file_num)},
                                        {"speed", std::to_string(speed)},
                                        {"finished_size", std::to_string(finished_size)}});
  }
  // The listings go out in the bridge's form: a JSON text in "value" (or
  // "info" for a count); a peer's name that is not UTF-8 shows U+FFFD.
  void update_folder_files(int32_t id, const std::vector<kmr::FileEntry>& entries, const std::string& path,
                           bool is_local, bool only_count) override {
    if (only_count) {
      double total = 0;
      for (const auto& e : entries) total += static_cast<double>(e.size);
      const nlohmann::json info{{"id", id}, {"num_entries", entries.size()}, {"total_size", total}};
      s_.ui().push_event(session_events::update_folder_files, {{"info", dump(info)}});
      return;
    }
    s_.ui().push_event(session_events::file_dir, {{"is_local", is_local ? "true" : "false"},
                                    {"value", dump(common::fd_to_json_value(id, path, entries))}});
  }
  void update_empty_dirs(const kmr::ReadEmptyDirsResponse& r) override {
    // Texts read off the wire are UTF-8 already, so the builder never answers "" here.
    s_.ui().push_event(session_events::empty_dirs, {{"is_local", "false"}, {"value", common::empty_dirs_to_json(r)}});
  }
  void override_file_confirm(int32_t id, int32_t file_num, const std::string& to, bool is_upload,
                             bool is_identical) override {
    s_.ui().push_event(session_events::override_file_confirm, {{"id", std::to_string(id)},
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
        ui_->push_event(session_events::screenshot, {{"msg", msg}}, to);
      });
  auto file_jobs = std::make_shared<client::LoopFileJobs>(files, files);
  parts.files = file_jobs;
  {
    client::IoLoop loop(self<client::LoopSession>(), std::move(channel.receiver), parts, env_.loop);
    co_await loop.run(key, token, round);
  }
  // The unfinished jobs are kept in the peer's settings for the next connection.
  (void)file_jobs->sync_jobs_status_to_local();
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

}  // namespace marivolte::ui_session_interface
