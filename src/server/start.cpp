#include "server/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <mutex>
#include <system_error>
#include <vector>

#include "clipboard/content.hpp"
#include "clipboard/process_clipboard.hpp"
#include "server/services/clipboard_service.hpp"
#include "common/api_url.hpp"
#include "common/process.hpp"
#include "common/thread_entries.hpp"
#include "dadodur/check_process.hpp"
#include "dadodur/codec_info.hpp"
#include "dadodur/hw_config.hpp"
#include "dadodur/config_codec_options.hpp"
#include "ipc/client.hpp"
#include "ipc/connection.hpp"
#include "ipc/handler.hpp"
#include "ipc/ipc_fs.hpp"
#include "ipc/server.hpp"
#include "kmr_common/config/config.hpp"
#include "server/privacy_mode.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/log/log_setup.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "rendezvous_link/nat_test.hpp"
#include "rendezvous_mediator/mediator.hpp"
#include "rendezvous_mediator/restart_check.hpp"
#include "rendezvous_mediator/service.hpp"
#include "server/accept.hpp"
#include "server/av1_child.hpp"
#include "server/child_reaper.hpp"
#include "kmrs_http/sync.hpp"
#include "server/config_sync.hpp"
#include "server/connection/keep_awake_feed.hpp"
#include "server/connection/shared_state.hpp"
#include "server/passive_service.hpp"
#include "server/whiteboard_link.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/audio_service/voice_call_audio.hpp"
#include "server/registry_services.hpp"
#include "server/session_modules.hpp"
#include "server/server.hpp"
#include "server/input_service/process_input.hpp"
#include "server/services/cursor_service.hpp"
#include "server/services/display_service.hpp"
#include "server/services/video_service.hpp"
#include "server/terminal_service/terminal_service.hpp"
#include "platform/capture.hpp"
#include "platform/heap.hpp"
#include "platform/wake_lock.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "variz/common/av1_self_test.hpp"
#include "variz/common/video_encoder.hpp"
#include "trusted_devices/storage.hpp"
#include "trusted_devices/server_hooks.hpp"

namespace marivolte::server {
namespace {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;

// Set once at start: without a display every X-bound service fails alike,
// and the one start line says why instead of a line per service.
std::atomic<bool> no_display{false};

kmr_common::log::Level display_bound_level(kmr_common::log::Level usual) {
  return no_display.load() ? kmr_common::log::Level::debug : usual;
}
const kmr_common::log::Logger logger{"vuzadozedid::server"};

// The multi-threaded runtime of the server: its threads run until the
// process ends; the destructor stops and joins them. An idle server runs on
// kIdleRuntimeThreads; grow() adds the rest when the first peer arrives.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {}
  ~Runtime() {
    io_.stop();
    wait();
  }
  // Up to n threads in all; called from any thread, again and again.
  void grow(unsigned n) {
    std::lock_guard lk(mu_);
    try {
      while (threads_.size() < n) threads_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error& e) {
      KMR_LOG_WARN(logger, "the server runs on {} threads: {}", threads_.size(), e.what());
    }
  }
  // Until every thread has ended, also those added meanwhile.
  void wait() {
    for (;;) {
      std::vector<std::thread> ended;
      {
        std::lock_guard lk(mu_);
        ended.swap(threads_);
      }
      if (ended.empty()) return;
      for (auto& t : ended) t.join();
    }
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Threads that each run one connection at a time, on a runtime of their own
// (one thread: no hand-off between threads, no wake of another for each
// completion). One is made when no free one is left and kept for later
// connections; an idle one sleeps in its poll. Past kMax at once, further
// connections share the runtime. The destructor stops and joins them.
class ConnectionThreads {
 public:
  static constexpr size_t kMax = 32;
  ~ConnectionThreads() {
    for (auto& t : all_) t->io.stop();
    for (auto& t : all_) t->thread.join();
    // Handlers still queued go with their runtimes, and a lease among them
    // hands its thread back: while the free list is still there.
    all_.clear();
  }
  std::optional<ConnectionThread> take() {
    std::lock_guard lk(mu_);
    One* one = nullptr;
    if (free_.empty()) {
      if (all_.size() >= kMax) return std::nullopt;
      auto made = std::make_unique<One>();
      try {
        made->thread = std::thread([io = &made->io] { io->run(); });
      } catch (const std::system_error& e) {
        KMR_LOG_WARN(logger, "a connection runs on the shared runtime: {}", e.what());
        return std::nullopt;
      }
      one = made.get();
      all_.push_back(std::move(made));
    } else {
      one = free_.back();
      free_.pop_back();
    }
    auto give_back = [this](One* t) {
      std::lock_guard back(mu_);
      free_.push_back(t);
    };
    return ConnectionThread{one->io.get_executor(), std::shared_ptr<void>(one, give_back)};
  }

 private:
  struct One {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<std::unique_ptr<One>> all_;
  std::vector<One*> free_;
};

// Enough for the rendezvous loops, the IPC answers and the timers of a
// server that nobody uses; peers get one thread per core.
constexpr unsigned kIdleRuntimeThreads = 2;
// Past the start-up peak of the heap, with a margin on a loaded machine.
constexpr std::chrono::seconds kStartUpHeapSettle{3};

void main_ipc_takeover_check_blocking() {
  (void)ipc::block_on([]() -> asio::awaitable<kmr_common::Status> {
    auto c = co_await ipc::connect(1000, "");
    if (!c.ok()) co_return kmr_common::Status{};
    const ipc::Data status{ipc::data::OnlineStatus{}};
    if (!common::is_root() && common::is_installed()) {
      auto r = co_await ipc::check_main_ipc_status(*c, status, 1000);
      if (!r.ok()) rendezvous_mediator::log_only(r.error() + ", Main IPC takeover failed");
    } else {
      (void)co_await c->send(status);
    }
    co_return kmr_common::Status{};
  }());
}

// The process `pid` runs this very executable as this user.
bool runs_this_program(uint32_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  return std::filesystem::equivalent(proc / "exe", "/proc/self/exe", ec) && !ec;
}

// The main IPC listener's thread. It reports once whether the socket is
// ours; a listener that cannot be had ends the process.
class IpcThread {
 public:
  IpcThread() {
    std::promise<bool> listening;
    ready_ = listening.get_future();
    thread_ = std::thread([this, listening = std::move(listening)]() mutable { run(std::move(listening)); });
  }
  ~IpcThread() {
    io_.stop();
    thread_.join();
  }
  IpcThread(const IpcThread&) = delete;
  IpcThread& operator=(const IpcThread&) = delete;
  // True once listening; never returns when the listener failed (the process exits).
  bool wait_listening() { return ready_.get(); }

 private:
  void run(std::promise<bool> listening) {
    kmr_common::Status failed;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto l = co_await ipc::new_listener("");
          if (!l.ok()) {
            failed = kmr_common::Error{l.error()};
            co_return;
          }
          listening.set_value(true);
          co_await ipc::accept_loop(std::move(*l), "", [](ipc::Data d, ipc::IpcConnection& c) -> asio::awaitable<void> {
            co_await ipc::handle_main_request(std::move(d), c);
          });
        },
        asio::detached);
    io_.run();
    if (failed.ok()) return;  // stopped by the owner
    KMR_LOG_ERROR(logger, "Failed to start ipc: {}", failed.error());
    int status = 255;
    if (common::is_server()) {
      // The one who started it sees why on stderr, not only in the log; only
      // a socket in use means another server.
      const std::string socket = kmr_common::config::ConfigPaths::ipc_path("");
      const auto holder = ipc::ipc_fs::read_pid_file(socket + ".pid");
      if (failed.error() == ipc::ipc_fs::kStartUnderWay) {
        // Two starts at once (a window starts one when none answers yet):
        // the other one takes the socket and serves.
        KMR_LOG_INFO(logger, "this user's server is starting in another process: it serves");
        status = 0;
      } else if (failed.error() == std::system_category().message(EADDRINUSE) && holder &&
                 runs_this_program(*holder)) {
        // This user's own server serves already (an earlier start left it
        // running): the start asked for is there, nothing to say.
        KMR_LOG_INFO(logger, "this user's server runs already (pid {}): it serves", *holder);
        status = 0;
      } else if (failed.error() == std::system_category().message(EADDRINUSE)) {
        KMR_LOG_ERROR(logger, "ipc is occupied by another process, try kill it");
        std::fprintf(stderr, "veltrano: another server holds the socket %s (pid %s): stop it first\n", socket.c_str(),
                     holder ? std::to_string(*holder).c_str() : "unknown");
        std::fflush(stderr);
        std::thread check(main_ipc_takeover_check_blocking);
        check.join();
        status = 1;
      } else {
        std::fprintf(stderr, "veltrano: cannot listen on %s: %s\n", socket.c_str(), failed.error().c_str());
        std::fflush(stderr);
        status = 1;
      }
    }
    kmr_common::log::finish_before_exit();
    // Nothing of this process may tear down what the running server owns.
    ::_exit(status);
  }

  asio::io_context io_;
  std::future<bool> ready_;
  std::thread thread_;
};

// An empty option means no voice-call device, so a call can still pick the microphone.
void set_voice_call_input(const std::string& value) {
  audio_service::restart(value.empty() ? std::nullopt : std::optional<std::string>(value), true);
}

// The audio service's side of the restart check; the check itself logs the restart line.
void install_audio_restart_hooks() {
  auto hooks = rendezvous_mediator::installed_restart_hooks();
  hooks.restart_audio = [] { audio_service::AudioControl::global().raise_restart_flag(); };
  hooks.set_voice_call_input = set_voice_call_input;
  rendezvous_mediator::install_restart_hooks(std::move(hooks));
}

void install_ipc_hooks() {
  auto& shared = connection::SharedState::global();
  kmrs_http::set_alive_connections([&shared] { return shared.alive_connection_ids(); });
  ipc::ServerHooks h;
  h.restart_rendezvous = [] { rendezvous_mediator::restart(); };
  h.release_restart_guard = [](const common::OptionSnapshot& before) {
    (void)rendezvous_mediator::apply_restart_check(before, rendezvous_mediator::installed_restart_hooks());
  };
  h.no_alive_connections = [&shared] { return shared.alive_connection_ids().empty(); };
  // The home window covers its settings while a peer watches this screen.
  h.video_conn_count = [&shared] { return static_cast<uint64_t>(shared.remote_connection_count()); };
  h.voice_call_input = [] { return audio_service::get_configured_voice_call_input_device(); };
  h.nothing_to_capture = [] { return no_display.load(); };
  h.set_voice_call_input = set_voice_call_input;
  h.insert_switch_sides_uuid = [&shared](const std::string& peer_id, const ipc::Uuid& uuid) {
    shared.insert_switch_sides_uuid(peer_id, protocol::SwitchUuid(uuid));
  };
  h.check_switch_sides_uuid = [&shared](const std::string& peer_id, const ipc::Uuid& uuid) {
    return shared.check_incoming_switch_sides(peer_id, kmr_common::Bytes(uuid.data(), uuid.size()));
  };
  h.consume_switch_sides_uuid = [&shared](const std::string& peer_id, const ipc::Uuid& uuid) {
    return shared.consume_incoming_switch_sides(peer_id, kmr_common::Bytes(uuid.data(), uuid.size()));
  };
  h.release_held_keys_at_exit = [] {
    if (auto* s = input_service::process_service()) s->fix_key_down_timeout_at_exit();
  };
  h.switch_privacy_mode_impl = [](const std::string& key) { process_privacy_registry().on_ipc_key(key); };
  // Told to close: the screens come back whoever holds privacy mode (off by the peer).
  h.turn_off_privacy_at_close = [] { (void)process_privacy_registry().turn_off(0); };
  h.is_sysinfo_accepted = [] { return kmrs_http::sync_get_state(); };
  h.register_switch_grant = [](const asio::any_io_executor& ex, const std::string& uuid_text) {
    kmrs_http::spawn_switch_grant_registration(ex, uuid_text);
  };
  h.last_click_time = [] { return connection::InputTimes::global().click(); };
  h.last_mouse_move_time = [] { return connection::InputTimes::global().input(); };
  h.test_rendezvous_server = [] { rendezvous_link::test_rendezvous_servers_sync(); };
  h.on_deployed = [] {
    rendezvous_mediator::flags().deploy_required = false;
    rendezvous_mediator::restart();
  };
  h.test_ipv6_if_allowed = rendezvous_link::retest_if_direct_udp_changed;
  h.check_dadodur = [] { dadodur::start_check_process(); };
  // Written as the check child writes it, so the child's ask-back compares the texts as they are.
  h.dadodur_config = []() -> std::optional<std::string> {
    auto held = dadodur::process_config_state().get_config();
    if (!held) return std::nullopt;
    return dadodur::dadodur_config_to_json(*held, false);
  };
  h.set_dadodur_config = [](const std::string& text) { (void)dadodur::process_config_state().set_config(text); };
  // Off as soon as one connection has it off: the settings stay locked while any peer forbids changes.
  h.control_permissions_remote_modify = [&shared]() -> std::optional<bool> {
    const auto p = static_cast<int>(protocol::ControlPermission::kRemoteConfigModification);
    switch (shared.control_permission_state(p, true)) {
      case connection::ControlPermissionState::kDisabled: return false;
      case connection::ControlPermissionState::kEnabled: return true;
      case connection::ControlPermissionState::kNotSet: break;
    }
    return std::nullopt;
  };
  trusted_devices::install_server_hooks(h, kmr_common::config::process_clock());
  ipc::set_server_hooks(std::move(h));
}

bool option_on(std::string_view v) { return v != "N"; }

kmr_common::Result<std::unique_ptr<Service>> make_clipboard_service(std::string_view name) {
  KMR_TRY_ASSIGN(auto svc, clipboard::new_clipboard_service(std::string(name), {.open = clipboard::process_clipboard}));
  return std::unique_ptr<Service>(std::make_unique<services::ConnService>(std::move(svc)));
}

// The services this build has: the display list, the window focus, the
// clipboard and the video of each display and camera; the others only keep
// their subscribers.
ServerEnv registry_env() {
  ServerEnv env;
  env.standing_service = [](std::string_view name) -> std::unique_ptr<Service> {
    kmr_common::Result<std::unique_ptr<Service>> made = kmr_common::make_error("not in this build");
    if (name == "audio") made = audio_service::make_audio_service();
    if (name == "display") made = services::make_display_service();
    if (name == "window_focus") made = services::make_window_focus_service();
    if (name == clipboard::kClipboardService || name == clipboard::kFileClipboardService) {
      made = make_clipboard_service(name);
    }
    if (name == "mouse_cursor") {
      made = services::make_cursor_shape_service([] {
        if (auto* s = input_service::process_service()) s->fix_key_down_timeout(true);
      });
    }
    if (name == "mouse_pos") {
      made = services::make_cursor_pos_service([]() -> std::pair<int64_t, int32_t> {
        auto* s = input_service::process_service();
        if (s == nullptr) return {0, 0};
        const auto l = s->latest_input_cursor();
        return {l.time_ms, l.conn};
      });
    }
    if (made.ok()) return std::move(made).value();
    KMR_LOG(logger, display_bound_level(kmr_common::log::Level::error), "service {}: {}", name, made.error());
    return std::make_unique<PassiveService>(std::string(name));
  };
  env.video_service = [](VideoSource source, int32_t index) -> std::unique_ptr<Service> {
    auto made = services::make_video_service(source, static_cast<uint32_t>(index));
    if (made.ok()) return std::move(made).value();
    KMR_LOG(logger, display_bound_level(kmr_common::log::Level::error), "video service {}: {}", index, made.error());
    return std::make_unique<PassiveService>(video_service_name(source, index));
  };
  return env;
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

// Says once what this machine lacks for capture and input.
void start_platform() {
  if (auto probe = platform::make_display_backend(); !probe.ok()) {
    no_display = true;
    KMR_LOG_WARN(logger, "Nothing to capture or control: {}; start the server in a graphical session or set DISPLAY to "
                 "a running X server", probe.error());
  }
  if (auto st = input_service::init(); !st) {
    KMR_LOG(logger, display_bound_level(kmr_common::log::Level::warn), "{}", st.error());
  }
  if (auto st = input_service::enable_input_left_blocked(); !st) KMR_LOG_WARN(logger, "{}", st.error());
}

// A user's server takes the root daemon's settings first, waiting a while
// for the first answer; the sync goes on in the background.
void start_config_sync_with_root(Runtime& rt) {
  if (common::get_active_username() != "root") {
    std::shared_ptr<InitialSync> signal;
    if (common::is_server()) signal = std::make_shared<InitialSync>();
    auto sync = start_config_sync(process_config_sync_env(), signal);
    asio::co_spawn(rt.io(), std::move(sync), asio::detached);
    if (signal && !signal->wait_for(std::chrono::seconds(kInitialSyncWaitSeconds))) {
      KMR_LOG_WARN(logger,
                   "timed out waiting {}s for initial config sync, continue startup and keep syncing in background",
                   kInitialSyncWaitSeconds);
    }
  }
}

// The peer connections' environment in this process: its limits, the
// input, screen lock, clipboard, privacy and cursor layers they use.
connection::ConnectionEnv process_connection_env_of(const ServerTuning& tuning) {
  auto c = connection::process_connection_env();
  c.max_queued_bytes = tuning.connection_backlog_bytes;
  c.injector = input_service::connection_injector();
  c.lock_screen = [] {
    if (auto* s = input_service::process_service()) {
      s->lock_screen();
      s->wait_for_locks();  // the session's end goes on once the screen is locked
    } else {
      KMR_LOG_INFO(logger, "screen lock after session end is not available on this machine");
    }
  };
  c.block_input = input_service::block_local_input;
  c.whiteboard = whiteboard_show;
  c.voice = audio_service::make_voice_call_audio();
  c.privacy = privacy_layer(process_privacy_registry(), connection::SharedState::global());
  c.authorized_end = [](int32_t conn_id, bool video_kind, bool remote_control_left) {
    services::on_authenticated_connection_end(services::default_video_service_deps(), conn_id, video_kind,
                                              remote_control_left, std::chrono::steady_clock::now());
  };
  c.cached_cursor = [](uint64_t id) -> std::optional<kmr::CursorData> {
    auto m = services::get_cached_cursor_data(id);
    if (!m || !m->has_cursor_data()) return std::nullopt;
    return m->cursor_data();
  };
  c.update_clipboard = [](std::vector<kmr::Clipboard> records) {
    auto clip = clipboard::process_clipboard();
    if (!clip) {
      KMR_LOG_DEBUG(logger, "peer clipboard not written: {}", clip.error());
      return;
    }
    clip->access->update_clipboard(std::move(records), clipboard::ClipboardSide::Host);
  };
  c.file_clipboard_context = &clipboard::process_file_clipboard_context();
  c.try_empty_clipboard_files = [](int32_t conn_id) {
    clipboard::try_empty_clipboard_files(clipboard::ClipboardSide::Host, conn_id);
  };
  c.start_cursor_tracking = [] { (void)services::CursorTracking::global().start(); };
  c.stop_cursor_tracking_if_idle = [](size_t remote) {
    services::CursorTracking::global().stop_if_idle(remote);
  };
  return c;
}

// The services a connection subscribes to, over this process's displays,
// cameras and codecs.
std::shared_ptr<RegistryServices> registry_services(const std::shared_ptr<Server>& server) {
  return std::make_shared<RegistryServices>(
      server,
      RegistryServices::Env{
          .displays = []() -> kmr_common::Result<std::vector<kmr::DisplayInfo>> {
            KMR_TRY_ASSIGN(auto d, services::get_displays(services::DisplayState::global(),
                                                           services::default_video_service_deps().list_displays));
            return std::move(d.second);
          },
          .frame_fetched =
              [](int32_t display, int32_t conn_id, connection::SteadyTime queued) {
                if (display >= 0) services::on_video_frame_fetched(static_cast<uint32_t>(display), conn_id, queued);
              },
          .frame_fetched_by_conn = services::on_video_frame_fetched_by_conn,
          .report_decoding =
              [](int32_t conn_id, std::optional<kmr::SupportedDecoding> d) {
                auto deps = services::default_video_service_deps();
                deps.codec->negotiation().update(d ? variz::EncodingUpdate::update(conn_id, std::move(*d))
                                                   : variz::EncodingUpdate::new_only_vp9(conn_id));
              },
          .cached_sources = [](bool camera) -> std::vector<kmr::DisplayInfo> {
            if (!camera) return services::DisplayState::global().get_sync_displays();
            auto deps = services::default_video_service_deps();
            return deps.camera_infos ? deps.camera_infos() : std::vector<kmr::DisplayInfo>{};
          },
          .take_screenshot = services::set_take_screenshot,
          .display_switch_notice = [](bool camera, int32_t index) -> std::optional<kmr::Message> {
            auto deps = services::default_video_service_deps();
            if (!camera) {
              return services::make_display_changed_msg(*deps.displays, deps.modes.get(), static_cast<size_t>(index),
                                                        std::nullopt, false);
            }
            const auto cameras = deps.camera_infos ? deps.camera_infos() : std::vector<kmr::DisplayInfo>{};
            if (static_cast<size_t>(index) >= cameras.size()) return std::nullopt;
            kmr::Resolution r;
            r.width = cameras[static_cast<size_t>(index)].width;
            r.height = cameras[static_cast<size_t>(index)].height;
            return services::make_display_changed_msg(*deps.displays, nullptr, static_cast<size_t>(index),
                                                      std::nullopt, true, cameras, r);
          },
          .change_resolution = [](int32_t index, int32_t width, int32_t height) -> kmr_common::Status {
            auto deps = services::default_video_service_deps();
            return services::change_display_resolution(*deps.displays, deps.list_displays, deps.modes.get(), index,
                                                       width, height);
          },
          .supported_encoding = []() -> std::optional<kmr::SupportedEncoding> {
            return variz::VideoEncoder::supported_encoding();
          },
          .usable_encoding = [] { return variz::VideoEncoder::usable_encoding(); },
      });
}

}  // namespace

kmr_common::Status run_server(const ServerTuning& tuning) {
  install_audio_restart_hooks();
  // Before anything can change the salt or apply a synced pair: they revoke through it.
  trusted_devices::install();
  install_ipc_hooks();
  IpcThread ipc_thread;
  (void)ipc_thread.wait_listening();

  start_platform();

  // Outlives the runtime and the acceptor, which start its loads.
  SessionModules session_modules(session_module_loads());
  ConnectionThreads connection_threads;  // outlives the runtime, whose tasks hold its leases
  Runtime rt;
  rt.grow(kIdleRuntimeThreads);
  start_config_sync_with_root(rt);
  trusted_devices::upkeep(trusted_devices::now_ms());
  dadodur::start_check_process();
  rendezvous_link::start_network_tests(option_on(common::get_local_option_value("enable-ipv6-punch")));
  if (cfg::is_outgoing_only()) {
    KMR_LOG_INFO(logger, "outgoing-only: no mediator, direct server or LAN listener starts");
    sleep_forever();
  }

  kmrs_http::start_heartbeat_sync(tuning.heartbeat);
  ChildReaper reaper;
  connection::KeepAwakeFeed keep_awake(connection::SharedState::global(),
                                       [] { return platform::logind_wake_lock(cfg::APP_NAME().get()); });
  auto server = Server::create(registry_env());
  // A stopped service registers nowhere, so no mediator measures the
  // servers: measure them once, so this device's own connections start from
  // the fastest.
  if (cfg::option2bool("stop-service", cfg::Config::get_option("stop-service")) &&
      !common::spawn_owned_thread([] { rendezvous_link::test_rendezvous_servers_sync(); })) {
    KMR_LOG_WARN(logger, "no thread for the rendezvous server latency test");
  }
  AcceptEnv accept_env;
  // The acceptor goes before the runtime (declared after it, below).
  accept_env.peer_connecting = [&session_modules] { session_modules.prepare(); };
  accept_env.peer_arrived = [&rt] { rt.grow(std::max(kIdleRuntimeThreads, std::thread::hardware_concurrency())); };
  accept_env.connection_thread = [&connection_threads] { return connection_threads.take(); };
  accept_env.connection = process_connection_env_of(tuning);
  terminal_service::Registry::process()->set_output_chunks(tuning.terminal_output_chunks);
  accept_env.services = registry_services(server);
  Acceptor acceptor(server, std::move(accept_env));
  dadodur::ConfigCodecOptions codec_options;
  variz::Av1SelfTest av1(codec_options, [] {
    const auto exe = common::current_exe();
    if (!exe) return std::string("N");
    auto commands = platform::make_system_commands();
    return av1_verdict_of_child(*commands, exe->string());
  });
  av1.start();

  auto env = rendezvous_mediator::start_all_env(&acceptor, rendezvous_mediator::default_webrtc_answerer(),
                                                tuning.register_interval_ms);
  env.on_stopped_cycle = [server] { server->close_connections(); };
  if (env.direct) env.direct->send_buffer_bytes = tuning.direct_send_buffer_bytes;
  asio::co_spawn(rt.io(), rendezvous_mediator::start_all(std::move(env)), asio::detached);
  // Start-up (the display probe, the codec and NAT checks, the first
  // registration) peaks near 120 MB of heap within its first second and
  // frees it, but the freed pages stay in the arenas of an idle server
  // until a connection ends: hand them back once, after the peak.
  asio::steady_timer trim(rt.io(), kStartUpHeapSettle);
  trim.async_wait([](const boost::system::error_code& ec) {
    if (!ec) platform::release_free_heap();
  });
  rt.wait();
  return kmr_common::make_error("the server's runtime stopped");
}

// One attempt to reach this user's server and take its settings.
kmr_common::Status pull_from_server(bool no_server) {
  return ipc::block_on([no_server]() -> asio::awaitable<kmr_common::Status> {
    auto c = co_await ipc::connect(1000, "");
    if (!c.ok()) {
      KMR_LOG_INFO(logger, "server not started: {}, no_server: {}", c.error(), no_server);
      co_return kmr_common::make_error(c.error());
    }
    const ipc::Data pull{ipc::data::SyncConfig{}};
    if (!(co_await c->send(pull)).ok()) co_return kmr_common::Status{};
    auto got = co_await c->next_timeout(1000);
    if (!got.ok() || !*got) co_return kmr_common::Status{};
    auto* s = std::get_if<ipc::data::SyncConfig>(&**got);
    if (s == nullptr || !s->value) co_return kmr_common::Status{};
    auto& pair = **s->value;
    if (cfg::Config::set(std::move(pair.first))) KMR_LOG_INFO(logger, "config synced");
    if (cfg::Config2::set(std::move(pair.second))) KMR_LOG_INFO(logger, "config2 synced");
    co_return kmr_common::Status{};
  }());
}

}  // namespace

kmr_common::Status start_server(bool is_server, bool no_server, const ServerTuning& tuning) {
  if (is_server) return run_server(tuning);
  while (!pull_from_server(no_server).ok()) {
    if (!no_server) {
      KMR_LOG_INFO(logger, "try start server");
      // A process of its own: the server outlives this one's owned threads.
      if (auto r = common::run_me({"--server"}); !r.ok()) KMR_LOG_ERROR(logger, "start server: {}", r.error());
      break;
    }
    if (common::wait_unless_stopped(std::chrono::seconds(1))) break;
  }
  return {};
}

}  // namespace marivolte::server
