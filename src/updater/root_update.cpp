#include "platform/root_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "platform_base/console.hpp"
#include "platform/update_checks.hpp"
#include "updater/active_connections.hpp"
#include "updater/scheduler.hpp"
#include "updater/verified_dmg.hpp"

namespace platform {

namespace fs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Status;

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::platform::macos"};
constexpr auto kToolTimeout = std::chrono::minutes(10);

// The detached root program; its values are set in front of it. Every stop
// and readiness loop makes at most 30 rounds; it rolls everything back on any
// exit before the commit.
constexpr std::string_view kRootScript = R"SH(exec </dev/null >/dev/null 2>&1
LOG="$WORK/veltrano_root_update.log"
BACKUP="$APP_BUNDLE.bak"
FAILED="$APP_BUNDLE.failed-update"
STAGED="$WORK/staged.app"
swapped=0
rollback_done=0
login_asid=""
stopping_pids=""
snapshot=""
daemon_snapshot=""
old_daemon_pid=""
log() { echo "[root-update] $*" >>"$LOG"; }
fail() { log "$1"; exit 1; }
# A condition that holds is trusted only when it still holds 2 s later.
confirmed() { "$@" || return 1; /bin/sleep 2; "$@"; }
command_of() { /bin/ps -o command= -p "$1" 2>/dev/null || true; }
app_pids() { /usr/bin/pgrep -x -u "$1" "$APP" 2>/dev/null || true; }
is_agent_command() {
  case " $1 " in
    *"$APP_BUNDLE/Contents/MacOS/$APP "*" --server "*) return 0 ;;
  esac
  return 1
}
# TERM, then KILL what is left after 5 s.
end_processes() {
  if [ -z "$1" ]; then return 0; fi
  /bin/kill -TERM $1 2>/dev/null || true
  round=0
  while [ "$round" -lt 50 ]; do
    left=""
    for p in $1; do
      if /bin/kill -0 "$p" 2>/dev/null; then left="$left $p"; fi
    done
    if [ -z "$left" ]; then return 0; fi
    /bin/sleep 0.1
    round=$((round + 1))
  done
  /bin/kill -KILL $left 2>/dev/null || true
}
bootstrap_agent() {
  if [ "$1" = 0 ]; then
    /bin/launchctl load -w -S LoginWindow "$AGENT_PLIST" 2>/dev/null || /bin/launchctl load -w "$AGENT_PLIST"
  else
    /bin/launchctl bootstrap "gui/$1" "$AGENT_PLIST" 2>/dev/null || /bin/launchctl bootstrap "user/$1" "$AGENT_PLIST" 2>/dev/null || /bin/launchctl load -w "$AGENT_PLIST"
  fi
}
bootstrap_agents() {
  for u in $USERS; do bootstrap_agent "$u" || return 1; done
}
loginwindow_asid() {
  /bin/launchctl print user/0 2>/dev/null | /usr/bin/sed -n 's/.*asid = \([0-9][0-9]*\).*/\1/p' | /usr/bin/head -n 1 | /usr/bin/grep .
}
bootout_agents() {
  for u in $USERS; do
    if [ "$u" = 0 ]; then
      /bin/launchctl unload -w -S LoginWindow "$AGENT_PLIST" 2>/dev/null || true
      login_asid=$(loginwindow_asid || true)
      if [ -n "$login_asid" ]; then /bin/launchctl bootout "login/$login_asid/$AGENT_LABEL" 2>/dev/null || true; fi
      /bin/launchctl bootout "user/0/$AGENT_LABEL" 2>/dev/null || true
      /bin/launchctl bootout "system/$AGENT_LABEL" 2>/dev/null || true
      /bin/launchctl unload -w "$AGENT_PLIST" 2>/dev/null || true
    else
      /bin/launchctl bootout "gui/$u/$AGENT_LABEL" 2>/dev/null || true
      /bin/launchctl bootout "user/$u/$AGENT_LABEL" 2>/dev/null || true
    fi
  done
}
find_agent_pid() {
  for p in $(app_pids "$1"); do
    if is_agent_command "$(command_of "$p")"; then echo "$p"; return 0; fi
  done
  return 1
}
running_pid_of() {
  out=$(/bin/launchctl print "$1" 2>/dev/null) || return 1
  echo "$out" | /usr/bin/grep -Eq '^[[:space:]]*state = running[[:space:]]*$' || return 1
  echo "$out" | /usr/bin/sed -n 's/^[[:space:]]*pid = \([0-9][0-9]*\).*/\1/p' | /usr/bin/head -n 1 | /usr/bin/grep .
}
launchd_agent_pid() {
  running_pid_of "gui/$1/$AGENT_LABEL" || running_pid_of "user/$1/$AGENT_LABEL"
}
agent_pid_for_uid() {
  if [ "$1" = 0 ]; then find_agent_pid 0; else launchd_agent_pid "$1"; fi
}
agent_process_matches() {
  [ "$(/bin/ps -o uid= -p "$2" 2>/dev/null | /usr/bin/tr -d ' ')" = "$1" ] && is_agent_command "$(command_of "$2")"
}
capture_stopping_agent_pids() {
  stopping_pids=""
  for u in $USERS; do
    for p in $(app_pids "$u"); do
      if agent_process_matches "$u" "$p"; then stopping_pids="$stopping_pids $p"; fi
    done
  done
}
terminate_agent_processes() { end_processes "$stopping_pids"; }
user_bundle_pids() {
  for u in $USERS; do
    for p in $(app_pids "$u"); do
      case "$(command_of "$p")" in
        *"$APP_BUNDLE/"*) echo "$p" ;;
      esac
    done
  done
}
user_bundle_processes_absent() { [ -z "$(user_bundle_pids)" ]; }
terminate_user_bundle_processes() { end_processes "$(user_bundle_pids | /usr/bin/tr '\n' ' ')"; }
stop_user_bundle_processes() {
  terminate_user_bundle_processes
  round=0
  while [ "$round" -lt 30 ]; do
    if confirmed user_bundle_processes_absent; then return 0; fi
    terminate_user_bundle_processes
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
agent_jobs_absent() {
  for u in $USERS; do
    if /bin/launchctl print "gui/$u/$AGENT_LABEL" >/dev/null 2>&1; then return 1; fi
    if /bin/launchctl print "user/$u/$AGENT_LABEL" >/dev/null 2>&1; then return 1; fi
    if [ "$u" = 0 ]; then
      if /bin/launchctl print "system/$AGENT_LABEL" >/dev/null 2>&1; then return 1; fi
      if [ -n "$login_asid" ] && /bin/launchctl print "login/$login_asid/$AGENT_LABEL" >/dev/null 2>&1; then return 1; fi
    fi
    if find_agent_pid "$u" >/dev/null; then return 1; fi
  done
  return 0
}
agents_stopped() {
  for p in $stopping_pids; do
    if /bin/kill -0 "$p" 2>/dev/null; then return 1; fi
  done
  agent_jobs_absent
}
stop_agents() {
  bootout_agents
  terminate_agent_processes
  round=0
  while [ "$round" -lt 30 ]; do
    if confirmed agents_stopped; then return 0; fi
    terminate_agent_processes
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
agent_alive() {
  [ -S "/tmp/$APP-$1/ipc" ] && /bin/kill -0 "$2" 2>/dev/null && agent_process_matches "$1" "$2"
}
capture_agent_snapshot() {
  snapshot=""
  for u in $USERS; do
    p=$(agent_pid_for_uid "$u") || return 1
    agent_alive "$u" "$p" || return 1
    snapshot="$snapshot $u:$p"
  done
  return 0
}
agent_snapshot_stable() {
  for pair in $snapshot; do
    u=${pair%%:*}
    p=${pair#*:}
    [ "$(agent_pid_for_uid "$u")" = "$p" ] || return 1
    agent_alive "$u" "$p" || return 1
  done
  return 0
}
agent_ready() {
  round=0
  while [ "$round" -lt 30 ]; do
    if capture_agent_snapshot; then
      /bin/sleep 2
      if agent_snapshot_stable; then return 0; fi
    fi
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
daemon_up() {
  p=$(running_pid_of "system/$DAEMON_LABEL") || return 1
  [ -S "$DAEMON_SOCKET" ] && /bin/kill -0 "$p" 2>/dev/null && echo "$p"
}
daemon_snapshot_stable() { [ -n "$daemon_snapshot" ] && [ "$(daemon_up)" = "$daemon_snapshot" ]; }
daemon_ready() {
  round=0
  while [ "$round" -lt 30 ]; do
    daemon_snapshot=$(daemon_up || true)
    if [ -n "$daemon_snapshot" ]; then
      /bin/sleep 2
      if daemon_snapshot_stable; then return 0; fi
    fi
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
daemon_stopped() {
  if [ -n "$old_daemon_pid" ] && /bin/kill -0 "$old_daemon_pid" 2>/dev/null; then return 1; fi
  ! /bin/launchctl print "system/$DAEMON_LABEL" >/dev/null 2>&1
}
stop_daemon() {
  old_daemon_pid=$(running_pid_of "system/$DAEMON_LABEL" || true)
  /bin/launchctl bootout "system/$DAEMON_LABEL" 2>/dev/null || /bin/launchctl unload -w "$DAEMON_PLIST" 2>/dev/null || true
  round=0
  while [ "$round" -lt 30 ]; do
    if confirmed daemon_stopped; then return 0; fi
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
write_new_plists() {
  "$APP_BUNDLE/Contents/MacOS/service" --write-plists >"$WORK/write-plists.log" 2>&1 &
  writer=$!
  round=0
  while [ "$round" -lt 60 ]; do
    if ! /bin/kill -0 "$writer" 2>/dev/null; then
      wait "$writer"
      return $?
    fi
    /bin/sleep 1
    round=$((round + 1))
  done
  /bin/kill -TERM "$writer" 2>/dev/null || true
  /bin/sleep 1
  /bin/kill -KILL "$writer" 2>/dev/null || true
  wait "$writer" 2>/dev/null || true
  return 124
}
load_daemon() {
  /bin/launchctl load -w "$DAEMON_PLIST" 2>/dev/null || /bin/launchctl bootstrap system "$DAEMON_PLIST"
}
restore_old_bundle() {
  if [ ! -d "$BACKUP" ] || [ -L "$BACKUP" ]; then
    log "CRITICAL: valid application backup is unavailable"
    return 1
  fi
  if [ -e "$APP_BUNDLE" ] || [ -L "$APP_BUNDLE" ]; then
    if [ -e "$FAILED" ] || [ -L "$FAILED" ] || ! /bin/mv "$APP_BUNDLE" "$FAILED"; then
      log "CRITICAL: could not vacate failed bundle safely"
      return 1
    fi
  fi
  if ! /bin/mv "$BACKUP" "$APP_BUNDLE"; then
    log "CRITICAL: failed to restore application bundle"
    if [ ! -e "$APP_BUNDLE" ]; then /bin/mv "$FAILED" "$APP_BUNDLE" 2>/dev/null || true; fi
    return 1
  fi
  /bin/rm -rf "$FAILED"
  swapped=0
}
rollback_transaction() {
  if [ "$rollback_done" = 1 ]; then return 0; fi
  rollback_done=1
  restore_failed=0
  stop_daemon || restore_failed=1
  capture_stopping_agent_pids
  stop_agents || restore_failed=1
  if [ "$swapped" = 1 ]; then restore_old_bundle || restore_failed=1; fi
  /bin/cp -p "$WORK/daemon_plist.bak" "$DAEMON_PLIST" || restore_failed=1
  /bin/cp -p "$WORK/agent_plist.bak" "$AGENT_PLIST" || restore_failed=1
  /usr/bin/touch "$FAILURE_MARKER" || restore_failed=1
  load_daemon || restore_failed=1
  daemon_ready || restore_failed=1
  bootstrap_agents || restore_failed=1
  agent_ready || restore_failed=1
  if ! daemon_snapshot_stable || ! agent_snapshot_stable; then restore_failed=1; fi
  if [ "$restore_failed" = 1 ]; then
    log "CRITICAL: rollback restoration failed"
  else
    log "Rollback daemon and agents verified healthy"
  fi
}
trap rollback_transaction EXIT
windows=""
for u in $USERS; do
  for p in $(app_pids "$u"); do
    c=$(command_of "$p")
    case "$c" in
      *"$APP_BUNDLE/"*)
        case " $c " in
          *" --server "*|*" --service "*|*" --update "*) ;;
          *) windows="$windows $u" ;;
        esac ;;
    esac
  done
done
capture_agent_snapshot || fail "old LaunchAgent readiness check failed before shutdown"
capture_stopping_agent_pids
stop_daemon || fail "daemon did not stop before bundle swap"
stop_agents || fail "old LaunchAgent did not stop before bundle swap"
stop_user_bundle_processes || fail "$APP GUI process did not stop before bundle swap"
if [ -e "$STAGED" ]; then fail "staged bundle path already exists, aborting"; fi
if ! /usr/bin/ditto "$EXTRACTED" "$STAGED"; then
  /bin/rm -rf "$STAGED"
  fail "ditto failed, aborting update"
fi
if [ ! -d "$STAGED/Contents/MacOS" ] || [ ! -f "$STAGED/Contents/MacOS/$APP" ] || [ ! -f "$STAGED/Contents/MacOS/service" ] || [ ! -f "$STAGED/Contents/Info.plist" ]; then
  /bin/rm -rf "$STAGED"
  fail "staged bundle validation failed, aborting"
fi
if ! /bin/mv "$APP_BUNDLE" "$BACKUP"; then
  /bin/rm -rf "$STAGED"
  fail "backup mv failed, aborting"
fi
swapped=1
/bin/mv "$STAGED" "$APP_BUNDLE" || fail "replacement mv failed, restoring backup"
if ! /usr/sbin/chown -R root:wheel "$APP_BUNDLE" || ! /bin/chmod -R go-w "$APP_BUNDLE"; then fail "chown failed, restoring backup"; fi
/usr/bin/xattr -r -d com.apple.quarantine "$APP_BUNDLE" 2>/dev/null || true
for p in "$APP_BUNDLE" "$APP_BUNDLE/Contents" "$APP_BUNDLE/Contents/MacOS" "$APP_BUNDLE/Contents/MacOS/service" "$APP_BUNDLE/Contents/MacOS/$APP"; do
  if ! /usr/sbin/chown root:wheel "$p" || ! /bin/chmod 755 "$p"; then fail "hardening failed, restoring backup"; fi
done
if write_new_plists; then
  log "Plist definitions written by new binary"
else
  log "CRITICAL: new binary failed to write plists"
  /bin/cat "$WORK/write-plists.log" >>"$LOG" 2>/dev/null || true
  exit 1
fi
load_daemon || fail "CRITICAL: daemon reload failed, restoring backup"
daemon_ready || fail "CRITICAL: daemon failed readiness check, restoring"
if ! bootstrap_agents || ! agent_ready; then fail "CRITICAL: agent bootstrap failed, rolling back"; fi
if ! daemon_snapshot_stable || ! agent_snapshot_stable; then fail "CRITICAL: daemon or agent stopped before commit, restoring"; fi
rollback_done=1
swapped=0
/bin/rm -rf "$BACKUP" || log "WARNING: committed update but could not remove backup"
for u in $windows; do
  /bin/launchctl asuser "$u" /usr/bin/open -a "$APP_BUNDLE" 2>/dev/null || true
done
log "Done!"
/bin/rm -rf "$WORK"
)SH";

std::string trimmed(std::string_view s) { return std::string(marivolte::common::trim(s)); }

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void remove_work_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) KMR_LOG_WARN(logger, "[root-update] Failed to remove temp dir {}: {}", dir.string(), ec.message());
}

// A failure after which the working folder is removed.
Status fail_removing(const fs::path& dir, std::string text) {
  remove_work_dir(dir);
  return make_error(std::move(text));
}

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

RootUpdateEnv process_root_update_env() {
  RootUpdateEnv env;
  env.commands = make_system_commands();
  env.app_name = [] { return kmr_common::config::APP_NAME().get(); };
  const std::string app = kmr_common::config::APP_NAME().get();
  env.installed_bundle = "/Applications/" + app + ".app";
  env.agent_definition = "/Library/LaunchAgents/com.dovrent." + app + "_server.plist";
  env.daemon_definition = "/Library/LaunchDaemons/com.dovrent." + app + "_service.plist";
  env.failure_marker = "/root/.veltranoupdate_failed";
  env.no_active_connections = [] { return marivolte::updater::no_user_has_active_connections(); };
  env.gui_session_uids = [] { return gui_session_uids(); };
  env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

UpdateScheduler root_update_scheduler() {
  return [](std::stop_token stop) {
    const auto env = marivolte::updater::process_scheduler_env(
        [](const fs::path& image, const std::string& version) { return root_update_check(image, version); });
    marivolte::updater::run_update_scheduler(env, stop);
  };
}

std::string root_update_script(const RootScriptValues& v) {
  std::string users;
  for (uint32_t u : v.uids) users += (users.empty() ? "" : " ") + std::to_string(u);
  std::string s = "#!/bin/bash\n";
  auto set = [&](const char* name, const std::string& value) { s += std::string(name) + "=" + shell_quote(value) + "\n"; };
  set("APP", v.app);
  set("APP_BUNDLE", v.installed_bundle.string());
  set("WORK", v.work_dir.string());
  set("EXTRACTED", v.extracted_bundle.string());
  set("AGENT_PLIST", v.agent_definition.string());
  set("DAEMON_PLIST", v.daemon_definition.string());
  set("AGENT_LABEL", "com.dovrent." + v.app + "_server");
  set("DAEMON_LABEL", "com.dovrent." + v.app + "_service");
  set("DAEMON_SOCKET", "/tmp/" + v.app + "-service/ipc_service");
  set("FAILURE_MARKER", v.failure_marker.string());
  set("USERS", users);
  s += kRootScript;
  return s;
}

Status root_update_check(const fs::path& image, const std::string& version, const RootUpdateEnv& env) {
  const std::string app = env.app_name();
  KMR_TRY(validate_app_name(app));
  SystemCommands& cmd = *env.commands;
  KMR_TRY_ASSIGN(auto made, cmd.capture({"/usr/bin/mktemp", "-d", "/tmp/.veltranoupdate-root-XXXXXX"}, kToolTimeout));
  if (!kmr_common::is_valid_utf8(made.out)) return make_error("[root-update] mktemp output error: invalid UTF-8 sequence");
  const fs::path work = trimmed(made.out);
  if (made.exit_code != 0 || work.empty()) return make_error("[root-update] Failed to create temp directory");
  if (::chmod(work.c_str(), 0700) != 0) return make_error(std::strerror(errno));
  KMR_LOG_INFO(logger, "[root-update] Starting silent root update from {}", image.string());
  if (!env.no_active_connections()) return make_error("[root-update] Active session detected, deferring update.");
  std::error_code ec;
  if (!fs::is_directory(work, ec)) return make_error("[root-update] Temp directory does not exist: " + work.string());
  const fs::path extracted = work / (app + ".app");
  {
    KMR_TRY_ASSIGN(auto mount, marivolte::updater::attach_update_dmg(cmd, image.string(), env.os_major));
    // The image is detached whatever the copy does.
    struct Detach {
      SystemCommands& c;
      const marivolte::updater::MountedDmg& m;
      std::optional<int> major;
      ~Detach() { marivolte::updater::detach_update_dmg(c, m, major); }
    } detach{cmd, mount, env.os_major};
    const std::string from = (mount.dir / (app + ".app")).string();
    KMR_TRY_ASSIGN(int copied, cmd.run({"/usr/bin/ditto", from, extracted.string()}));
    if (copied != 0) {
      return make_error("Failed to copy application from " + from + " to " + extracted.string() +
                        ": exit status: " + std::to_string(copied));
    }
    if (!fs::exists(extracted, ec)) {
      return make_error("Copy operation failed - destination not found at " + extracted.string());
    }
  }
  KMR_LOG_INFO(logger, "[root-update] DMG extracted to {}", work.string());
  KMR_TRY(validate_update_bundle_tree(extracted));
  KMR_TRY_ASSIGN(std::string installed_id, read_bundle_identifier(cmd, env.installed_bundle));
  KMR_TRY_ASSIGN(std::string new_id, read_bundle_identifier(cmd, extracted));
  if (installed_id != new_id) return make_error("[root-update] candidate bundle identifier mismatch");
  auto found = read_staged_bundle_version(cmd, extracted / "Contents/Info.plist");
  if (!found.ok()) return fail_removing(work, found.error());
  if (*found != version) {
    return fail_removing(work, "[root-update] staged bundle version mismatch: expected " + debug_quoted(version) +
                                   ", found " + debug_quoted(*found));
  }
  for (const std::string suffix : {".bak", ".failed-update"}) {
    const fs::path p = env.installed_bundle.string() + suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      return fail_removing(work, "[root-update] stale application recovery path requires inspection: " + p.string());
    }
    if (errno != ENOENT) return fail_removing(work, std::strerror(errno));
  }
  KMR_TRY(copy_required_plist(env.daemon_definition, work / "daemon_plist.bak"));
  KMR_TRY(copy_required_plist(env.agent_definition, work / "agent_plist.bak"));
  const fs::path service = extracted / "Contents/MacOS/service";
  if (!fs::is_regular_file(service, ec)) {
    return make_error("[root-update] staged service binary is missing: " + service.string());
  }
  if (!env.no_active_connections()) {
    return fail_removing(work, "[root-update] Active session detected after extraction, deferring update.");
  }
  env.pause(std::chrono::seconds(3));
  if (!env.no_active_connections()) return make_error("[root-update] active session started before update launch");
  const std::vector<uint32_t> users = env.gui_session_uids();
  const std::string text = root_update_script({app, env.installed_bundle, work, extracted, env.agent_definition,
                                               env.daemon_definition, env.failure_marker, users});
  const fs::path script = work / "veltrano_update.sh";
  {
    const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return make_error(std::strerror(errno));
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string e = std::strerror(errno);
        ::close(fd);
        return make_error(e);
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  KMR_TRY_ASSIGN(int chmod_rc, cmd.run({"/bin/chmod", "+x", script.string()}));
  if (chmod_rc != 0) {
    return make_error("[root-update] failed to make update script executable: exit status: " + std::to_string(chmod_rc));
  }
  if (env.gui_session_uids() != users) return make_error("[root-update] GUI session set changed before update launch");
  if (!env.no_active_connections()) return make_error("[root-update] active session started before update launch");
  // Its own session and process group: it outlives the daemon it stops.
  KMR_TRY(cmd.start_detached({"/bin/bash", script.string()}));
  KMR_LOG_INFO(logger, "[root-update] Update script launched.");
  return {};
}

}  // namespace platform
