#include "ipc/auth.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/process.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "platform_base/console.hpp"

namespace marivolte::ipc {

namespace stdfs = std::filesystem;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;

namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::ipc::ipc_auth"};

using kmr_common::config::LogThrottle;
LogThrottle g_main_gate{std::chrono::seconds(5)};
LogThrottle g_service_gate{std::chrono::seconds(5)};
LogThrottle g_sync_gate{std::chrono::seconds(5)};

std::mutex g_hooks_mu;
std::function<std::chrono::steady_clock::time_point()> g_clock;
std::optional<std::optional<uint32_t>> g_console_override;

std::optional<std::string> gated(LogThrottle& gate, std::string_view message) {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lock(g_hooks_mu);
    clock = g_clock;
  }
  auto n = gate.check(clock ? clock() : std::chrono::steady_clock::now());
  if (!n) return std::nullopt;
  return kmr_common::config::with_occurrence_count(message, *n);
}

// The console user as the daemon sees it: never a peer's own uid, so on a
// machine without a login no user's process is anyone's console user.
std::optional<uint32_t> console_user() {
  {
    std::lock_guard lock(g_hooks_mu);
    if (g_console_override) return *g_console_override;
  }
  return platform::machine_console_uid();
}

std::optional<int64_t> widen(const std::optional<uint32_t>& v) {
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}
std::optional<int64_t> widen(const std::optional<int32_t>& v) {
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::atomic<uint64_t>& CONTROLLING_SESSION_COUNT() {
  static std::atomic<uint64_t> count{0};
  return count;
}

namespace ipc_auth {

std::string optional_text(const std::optional<int64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

bool same_file(const stdfs::path& a, const stdfs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return stdfs::equivalent(a, b, ec) && !ec;
}

Result<stdfs::path> peer_exe_path(int32_t pid) { return unix_credentials::exe_path_of(pid); }

bool sibling_rule(const stdfs::path& peer, const stdfs::path& current) {
  if (!peer.has_parent_path() || !current.has_parent_path()) return false;
  const std::string app = kmr_common::config::APP_NAME().get();
  auto named_ok = [&](const stdfs::path& p) {
    const std::string n = p.filename().string();
    return iequals(n, app) || iequals(n, "service");
  };
  if (!named_ok(peer) || !named_ok(current)) return false;
  if (same_file(peer.parent_path(), current.parent_path())) return true;
  // An install's pair: <root>/bin/<app> and <root>/libexec/veltrano/service.
  const auto a = marivolte::common::install_root_of(peer), b = marivolte::common::install_root_of(current);
  return a && b && same_file(*a, *b);
}

Status verify_ipc_peer(std::optional<int32_t> pid, std::string_view postfix) {
  if (!pid) return make_error("Failed to resolve peer pid on ipc channel '" + std::string(postfix) + "'");
  KMR_TRY_ASSIGN(stdfs::path peer, peer_exe_path(*pid));
  KMR_TRY_ASSIGN(stdfs::path current, unix_credentials::current_exe_path());
  if (same_file(peer, current)) return ok_status();
  if (postfix == "_service" && sibling_rule(peer, current)) return ok_status();
  return make_error("Peer executable path mismatch on ipc channel '" + std::string(postfix) +
                    "': peer_pid=" + std::to_string(*pid) + ", peer_exe='" + peer.string() + "', current_exe='" +
                    current.string() + "'");
}

bool authorize_user_channel_peer(const IpcConnection& c, std::string_view postfix, std::optional<bool> installed) {
  const auto creds = c.peer();
  const uint32_t euid = ::geteuid();
  if (creds.uid && (*creds.uid == 0 || *creds.uid == euid)) {
    const bool inst = installed ? *installed : marivolte::common::is_installed();
    if (*creds.uid == 0 || !inst) return true;
    if (verify_ipc_peer(creds.pid, postfix).ok()) return true;
  }
  const std::string channel = postfix.empty() ? std::string("main") : "'" + std::string(postfix) + "'";
  if (auto line = gated(g_main_gate, "Rejected Unix " + channel + " IPC connection: peer_uid=" +
                                          optional_text(widen(creds.uid)) + ", server_uid=" + std::to_string(euid) +
                                          ", peer_pid=" + optional_text(widen(c.peer().pid))))
    KMR_LOG_WARN(logger, "{}", *line);
  return false;
}

bool service_admits_uid(uint32_t uid, std::optional<uint32_t> console) {
  return uid == 0 || (console && *console != 0 && *console == uid);
}

std::optional<uint32_t> service_console_uid() { return console_user(); }

bool authorize_service_scoped_peer(const IpcConnection& c, std::string_view postfix) {
  const auto creds = c.peer();
  const auto active = console_user();
  if (creds.uid && service_admits_uid(*creds.uid, active)) {
    auto v = verify_ipc_peer(creds.pid, postfix);
    if (v.ok()) return true;
    KMR_LOG_WARN(logger,
                 "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
                 "mismatch: postfix={}, peer_pid={}, err={}",
                 postfix, optional_text(widen(creds.pid)), v.error());
    return false;
  }
  if (auto line = gated(g_service_gate,
                        "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=" +
                            std::string(postfix) + ", peer_uid=" + optional_text(widen(creds.uid)) +
                            ", active_uid=" + optional_text(widen(active)))) {
    KMR_LOG_WARN(logger, "{}", *line);
    if (creds.uid && (!active || *active == 0))
      KMR_LOG_WARN(logger,
                   "No user is logged in at the console: the service's settings copy is root's alone, and each "
                   "user's server keeps its own settings");
  }
  return false;
}

void reject_service_sync_client(const std::string& error) {
  if (auto line = gated(g_sync_gate, "Rejected service sync client: " + error)) KMR_LOG_WARN(logger, "{}", *line);
}

namespace testing {
void set_throttle_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(g_hooks_mu);
  g_clock = std::move(now);
}
void reset_throttles() {
  g_main_gate.reset();
  g_service_gate.reset();
  g_sync_gate.reset();
}
void set_console_uid(std::optional<std::optional<uint32_t>> uid) {
  std::lock_guard lock(g_hooks_mu);
  g_console_override = uid;
}
}  // namespace testing

}  // namespace ipc_auth

boost::asio::awaitable<Status> verify_sync_client(const IpcConnection& c) {
  const auto creds = c.peer();
  if (!creds.uid) co_return make_error("Missing sync client UID");
  if (*creds.uid == 0) co_return ok_status();
  // Admitted when it connected; the console may have changed hands since.
  if (const auto active = ipc_auth::service_console_uid(); !ipc_auth::service_admits_uid(*creds.uid, active))
    co_return make_error("Sync client uid " + std::to_string(*creds.uid) + " is not the console user (" +
                         ipc_auth::optional_text(active ? std::optional<int64_t>(*active) : std::nullopt) + ")");
  if (!creds.pid) co_return make_error("Missing sync client PID");
  KMR_CO_TRY_ASSIGN(IpcConnection check,
                    co_await connect_path(kmr_common::config::ConfigPaths::ipc_path_for_uid(*creds.uid, ""), 1000, "",
                                          *creds.uid));
  const auto listener = check.peer();
  if (!listener.uid || *listener.uid != *creds.uid || !listener.pid || *listener.pid != *creds.pid)
    co_return make_error("Expected the user main IPC server");
  co_return ok_status();
}

Status verify_main_ipc_server(const IpcConnection& c, uint32_t expected_uid) {
  const auto creds = c.peer();
  if (!creds.uid || *creds.uid != expected_uid) return make_error("Unexpected main IPC server UID");
  return ipc_auth::verify_ipc_peer(creds.pid, "");
}

Result<uint32_t> find_server_process_uid() {
  KMR_TRY_ASSIGN(stdfs::path current, unix_credentials::current_exe_path());
  const int32_t self = static_cast<int32_t>(::getpid());
  std::vector<uint32_t> uids;
  for (const auto& p : unix_credentials::process_snapshot()) {
    if (p.pid == self || p.cmdline.size() < 2 || p.cmdline[1] != "--server") continue;
    auto exe = unix_credentials::exe_path_of(p.pid);
    if (!exe.ok() || *exe != current) continue;
    if (!p.uid) return make_error("Failed to read --server process uid");
    uids.push_back(*p.uid);
  }
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  const auto console = console_user();
  if (uids.empty()) {
    if (console) return *console;
    return make_error("No --server process found for user main IPC");
  }
  if (uids.size() == 1) return uids.front();
  if (console && std::find(uids.begin(), uids.end(), *console) != uids.end()) return *console;
  return make_error("Multiple --server processes found for user main IPC");
}

}  // namespace marivolte::ipc
