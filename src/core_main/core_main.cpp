#include "core_main/core_main.hpp"

#include <sodium.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/platform/crash_handler.hpp"
#include "common/custom_client.hpp"
#include "common/device_info.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread_entries.hpp"
#include "core_main/commands.hpp"
#include "core_main/flags.hpp"
#include "core_main/process_layers.hpp"
#include "ipc/client.hpp"
#include "ipc/connection.hpp"
#include "kmr_common/base/build_info.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/log/log_setup.hpp"
#include "root_service/service_mode.hpp"
#include "ui_cm_interface/connection_manager.hpp"
#include "ui_interface/link.hpp"


namespace marivolte::core_main {

static const kmr_common::log::Logger logger{"vuzadozedid::core_main"};
static const kmr_common::log::Logger common_logger{"vuzadozedid::common"};

std::string_view build_date() { return kmr_common::kBuildDate; }

namespace {

// Routes the main-socket requests of a root command to the logged-in user's
// background server; puts the previous routing back when the command returns.
class RouteGuard {
 public:
  explicit RouteGuard(bool on) : prev_(ipc::use_user_main_ipc()) {
    if (on) ipc::set_use_user_main_ipc(true);
  }
  ~RouteGuard() { ipc::set_use_user_main_ipc(prev_); }
  RouteGuard(const RouteGuard&) = delete;
  RouteGuard& operator=(const RouteGuard&) = delete;

 private:
  bool prev_;
};

kmr_common::Result<CoreMainOutcome> run_server(CoreServices& s, const std::vector<std::string>& args) {
  KMR_LOG_INFO(logger, "start --server with user {}", common::get_active_username());
  const bool test_periods = args.size() > 1 && args[1] == kTestPeriods;
  if (test_periods) KMR_LOG_INFO(logger, "short periods and small buffers for a test");
  kmr_common::Status server_result;
  std::thread server;
  try {
    server = std::thread([&] {
      server_result = s.start_server ? s.start_server(true, false, test_periods) : kmr_common::Status();
    });
  } catch (const std::system_error&) {
    return kmr_common::make_error("failed to spawn thread");
  }
  // The tray runs beside the server (services.cpp); the server alone keeps the process.
  if (s.make_server_tray) {
    if (auto r = s.make_server_tray(); !r.ok()) KMR_LOG_WARN(logger, "tray: {}", r.error());
  }
  server.join();
  if (!server_result.ok()) return kmr_common::make_error("server ended: " + server_result.error());
  return CoreMainOutcome{Done{}};
}

}  // namespace

bool is_connection_flag(std::string_view a) {
  const Flag* f = find_flag(a);
  return f != nullptr && f->group == FlagGroup::kConnection;
}

std::optional<std::string> connection_link(const std::vector<std::string>& args, std::string_view app_name) {
  std::string type, id;
  bool have_id = false;
  std::vector<std::string> items;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (is_connection_flag(a)) {
      if (i + 1 < args.size()) {
        type = a.substr(2);
        id = args[++i];
        have_id = true;
      }
    } else if (a == "--relay") {
      items.emplace_back("relay=true");
    } else if (a == "--password" || a == "--switch_uuid") {
      if (i + 1 < args.size()) items.push_back(a.substr(2) + "=" + args[++i]);
    } else if (a == "--request-approval") {
      items.emplace_back("request-approval=true");
    }
  }
  if (!have_id) return std::nullopt;
  const std::string app = common::utf8_lower(app_name);
  const std::string suffix = "." + app;
  if (id.ends_with(suffix)) common::replace_all(id, suffix, "");
  std::string link = app + "://" + type + "/" + id;
  for (size_t i = 0; i < items.size(); ++i) link += (i == 0 ? "?" : "&") + items[i];
  return link;
}

std::string log_name_for(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.size() > 29 && a.starts_with("--portable-service-shmem-name=")) return "portable-service";
  }
  if (!args.empty() && args[0].size() >= 2 && args[0].starts_with("--")) {
    std::string n = args[0];
    common::replace_all(n, "--", "");
    return n;
  }
  return {};
}

CoreMainEnv process_env() {
  CoreMainEnv env;
  env.args = common::process_args();
  env.out = &std::cout;
  env.err = &std::cerr;
  env.exit = [](int status) {
    std::cout.flush();
    std::exit(status);
  };
  env.init_log = [](const std::string& name) {
    static std::optional<kmr_common::log::LogHandle> handle;
    kmr_common::log::LogSetup setup;
    setup.log_dir = kmr_common::config::ConfigPaths::log_path();
    // A one-shot command's log is kept only when something went wrong.
    const Flag* f = find_flag("--" + name);
    setup.only_if_warned = f != nullptr && f->group == FlagGroup::kCommand;
    auto h = kmr_common::log::init_log(false, name, std::move(setup));
    if (h) handle = std::move(h);
  };
  env.read_custom_client = [] { common::read_custom_client_file(); };
  env.install_crash_handler = [] {
    static std::once_flag once;
    std::call_once(once, [] {
      auto set = [](const std::string& k, const std::string& v) { kmr_common::config::Config::set_option(k, v); };
      auto r = base::platform::install_crash_handler(kmr_common::config::ConfigPaths::path("crash.marker"), set);
      if (!r.ok()) KMR_LOG_WARN(logger, "{}", r.error());
    });
  };
  env.services = default_services();
  return env;
}

namespace {

// The command line without the flags that only other platforms act on.
struct StartArgs {
  std::vector<std::string> args;
  bool no_server = false;
  bool connection_request = false;
};

StartArgs start_args(const std::vector<std::string>& all) {
  StartArgs out;
  for (const auto& a : all) {
    if (a == "--elevate" || a == "--run-as-system" || a == "--quick_support") continue;
    if (a == "--no-server") {
      out.no_server = true;
      continue;
    }
    if (is_connection_flag(a)) out.connection_request = true;
    out.args.push_back(a);
  }
  return out;
}

// --help, --build-date and --version print and end.
std::optional<CoreMainOutcome> printed(const std::vector<std::string>& args, CoreMainEnv& env,
                                       const std::string& program) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "--help" || args[0] == "-h") {
    *env.out << usage_text(program);
  } else if (args[0] == "--build-date") {
    *env.out << build_date() << "\n";
  } else if (args[0] == "--version") {
    *env.out << program << " " << kmr_common::kBuildVersion << "\n";
  } else {
    return std::nullopt;
  }
  return CoreMainOutcome{Done{}};
}

// A plain start or a link goes first to a running main window, as the
// connection flags do; this process starts its own UI (and the server
// beside it) only when none answers. None: the command line names a mode.
kmr_common::Result<std::optional<CoreMainOutcome>> start_or_forward(CoreMainEnv& env,
                                                                    const std::vector<std::string>& args,
                                                                    bool no_server) {
  const std::string prefix = common::get_uri_prefix();
  const bool bare_link = !args.empty() && args[0].starts_with(prefix) &&
                         args[0].find_first_not_of('/', prefix.size()) == std::string::npos;
  if (args.empty() || args[0].starts_with(prefix)) {
    if (ipc::send_url_scheme(args.empty() ? std::string() : args[0]).ok()) return CoreMainOutcome{Done{}};
  }
  if (!args.empty() && !bare_link) return std::optional<CoreMainOutcome>();
  // The staging folder of this process is made on first use only (an update).
  common::remove_update_temp(common::legacy_update_temp_path());
  // An owned thread: the start retries until the owned threads' stop
  // signal, so exit stops it instead of waiting on it.
  auto start = env.services.start_server;
  const bool spawned = common::spawn_owned_thread([start, no_server] {
    if (!start) return;
    if (auto r = start(false, no_server, false); !r.ok()) KMR_LOG_ERROR(logger, "server start: {}", r.error());
  });
  if (!spawned) return kmr_common::make_error("failed to spawn thread");
  return CoreMainOutcome{LaunchList{}};
}

// Starts the connection manager, which follows the background server and ends with it.
CoreMainOutcome start_cm(CoreServices& s) {
  KMR_LOG_INFO(logger, "start --cm as uid {}", ::getuid());
  if (s.start_cm) s.start_cm();
  ui_interface::set_link_terminate_app([] { ui_cm_interface::terminate_app(); });
  ui_interface::set_started_as_cm();
  ui_interface::main_check_connect_status();
  return CoreMainOutcome{LaunchList{}};
}

// A process of its own the flag names: a server, a keeper, the daemon's
// entries, a check.
kmr_common::Result<CoreMainOutcome> run_process_mode(CoreMainEnv& env, Action action,
                                                     const std::vector<std::string>& args) {
  CoreServices& s = env.services;
  auto run = [](const std::function<kmr_common::Status()>& f) -> kmr_common::Result<CoreMainOutcome> {
    if (f) KMR_TRY(f());
    return CoreMainOutcome{Done{}};
  };
  switch (action) {
    case Action::kCm:
      return start_cm(s);
    case Action::kTray:
      if (common::check_process("--tray", true)) return CoreMainOutcome{Done{}};
      return run(s.make_tray);
    case Action::kServer:
      return run_server(s, args);
    case Action::kService:
      KMR_LOG_INFO(logger, "start --service");
      return run(s.start_service_mode);
    case Action::kInstallService:
      KMR_LOG_INFO(logger, "start --install-service");
      return run(s.install_service);
    case Action::kUninstallService:
      KMR_LOG_INFO(logger, "start --uninstall-service");
      return run(s.uninstall_service);
    case Action::kWhiteboard:
      return run(s.whiteboard_run_overlay);
    case Action::kPrivacyKeeper:
      return run(s.privacy_keeper);
    case Action::kInputKeeper:
      return run(s.input_keeper);
    case Action::kCheckDadodurConfig:
      // An unconfirmed check (no server answering yet, or it ended) is an
      // expected state the check has logged: only the status tells the
      // parent, no error line reaches the terminal.
      if (s.check_dadodur_config && !s.check_dadodur_config().ok()) return CoreMainOutcome{Failed{1}};
      return CoreMainOutcome{Done{}};
    case Action::kTestAv1:
      if (!s.test_av1) return CoreMainOutcome{Failed{1}};
      *env.out << s.test_av1() << "\n";
      return CoreMainOutcome{Done{}};
    case Action::kCheckUpdate: {
      // Only the release URL goes to the standard output, which the window reads.
      if (!s.check_update) return CoreMainOutcome{Failed{1}};
      KMR_TRY_ASSIGN(auto url, s.check_update(args.size() > 1 ? args[1] : std::string()));
      *env.out << url << "\n";
      return CoreMainOutcome{Done{}};
    }
    default:
      return kmr_common::make_error("not a process mode");
  }
}

// The mode or command the first argument names.
kmr_common::Result<CoreMainOutcome> run_mode(CoreMainEnv& env, const std::vector<std::string>& args) {
  const std::string cmd = args[0];
  static constexpr std::string_view kRouted[] = {"--get-id", "--set-id", "--config", "--option",
                                                 "--assign", "--deploy", "--set-unlock-pin", "--password"};
  bool route = false;
  if (std::find(std::begin(kRouted), std::end(kRouted), cmd) != std::end(kRouted)) {
    route = common::is_installed() && common::get_active_username() == "root";
  }
  RouteGuard guard(route);

  const Flag* flag = find_flag(cmd);
  const Action action = flag != nullptr ? flag->action : Action::kNone;
  switch (action) {
    case Action::kCm:
    case Action::kTray:
    case Action::kServer:
    case Action::kService:
    case Action::kInstallService:
    case Action::kUninstallService:
    case Action::kWhiteboard:
    case Action::kPrivacyKeeper:
    case Action::kInputKeeper:
    case Action::kCheckDadodurConfig:
    case Action::kTestAv1:
    case Action::kCheckUpdate:
      return run_process_mode(env, action, args);
    case Action::kOtherPlatform:
    case Action::kHelp:
    case Action::kVersion:
    case Action::kBuildDate:
      return CoreMainOutcome{Done{}};
    case Action::kInstall:
      // No page whose install would do nothing.
      *env.err << common::kSelfInstallNotOffered << "\n";
      return CoreMainOutcome{Failed{1}};
    case Action::kGetId:
    case Action::kSetId:
    case Action::kPassword:
    case Action::kSetUnlockPin:
    case Action::kOption:
    case Action::kConfig:
    case Action::kImportConfig:
    case Action::kAssign:
    case Action::kDeploy:
    case Action::kRemove:
    case Action::kUpdate:
      return run_command(action, env);
    case Action::kConnect:
    case Action::kNone:
      // The UI's own start: a link with a path.
      return CoreMainOutcome{LaunchList{}};
  }
  return CoreMainOutcome{LaunchList{}};
}

}  // namespace

kmr_common::Result<CoreMainOutcome> core_main(CoreMainEnv& env) {
  if (sodium_init() < 0) KMR_LOG_ERROR(common_logger, "Failed to initialize libsodium");
  if (env.read_custom_client) env.read_custom_client();
  install_process_layers();

  // Nothing starts and no file is made for a command line the table does not hold.
  const std::string program = common::utf8_lower(kmr_common::config::APP_NAME().get());
  if (auto bad = check_arguments(env.args, common::get_uri_prefix())) {
    *env.err << *bad << "\n" << usage_hint(program) << "\n";
    return CoreMainOutcome{Failed{2}};
  }

  if (!env.args.empty()) env.args[0] = lower_link_scheme(std::move(env.args[0]));
  StartArgs start = start_args(env.args);
  std::vector<std::string>& args = start.args;
  if (start.connection_request) {
    auto link = connection_link(env.args, kmr_common::config::APP_NAME().get());
    if (!link) return CoreMainOutcome{Done{}};
    if (ipc::send_url_scheme(*link).ok()) return CoreMainOutcome{Done{}};
    // This process becomes the window: its log goes where a main window's
    // does, not onto the terminal it was started from.
    if (env.init_log) env.init_log("");
    return CoreMainOutcome{LaunchList{}};
  }

  if (std::find(args.begin(), args.end(), "--noinstall") != args.end()) args.clear();
  if (common::get_builtin_setting("disable-installation") == "Y") {
    std::erase(args, "--install");
  }
  if (auto done = printed(args, env, program)) return *done;
  // The daemon's own check, before anything is read or made (its log among them).
  if (!args.empty() && args[0] == "--service") {
    if (auto root = root_service::daemon_runs_as_root(); !root.ok()) {
      *env.err << program << ": " << root.error() << "\n";
      return CoreMainOutcome{Failed{1}};
    }
  }

  if (env.init_log) env.init_log(log_name_for(args));
  if (env.install_crash_handler) env.install_crash_handler();
  KMR_TRY_ASSIGN(auto started, start_or_forward(env, args, start.no_server));
  if (started) return *started;
  env.args = args;
  return run_mode(env, args);
}

}  // namespace marivolte::core_main
