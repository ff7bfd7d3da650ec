#!/bin/bash
APP='Veltrano'
APP_BUNDLE='/Applications/Veltrano.app'
WORK='/tmp/.veltranoupdate-root-AbC123'
EXTRACTED='/tmp/.veltranoupdate-root-AbC123/Veltrano.app'
AGENT_PLIST='/Library/LaunchAgents/com.dovrent.Veltrano_server.plist'
DAEMON_PLIST='/Library/LaunchDaemons/com.dovrent.Veltrano_service.plist'
AGENT_LABEL='com.dovrent.Veltrano_server'
DAEMON_LABEL='com.dovrent.Veltrano_service'
DAEMON_SOCKET='/run/veltrano/service/ipc_service'
FAILURE_MARKER='/root/.veltranoupdate_failed'
USERS='0 501'
USER_SOCKETS='0=/run/veltrano/root/ipc 501=/tmp/Veltrano-501/ipc'
exec </dev/null >/dev/null 2>&1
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
# Up to 30 s for `$1` to hold (twice, 2 s apart), calling `$2` (when given)
# before each next second.
stop_within() {
  round=0
  while [ "$round" -lt 30 ]; do
    if confirmed "$1"; then return 0; fi
    if [ -n "$2" ]; then "$2"; fi
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
stop_user_bundle_processes() {
  terminate_user_bundle_processes
  stop_within user_bundle_processes_absent terminate_user_bundle_processes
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
  stop_within agents_stopped terminate_agent_processes
}
user_socket() {
  for pair in $USER_SOCKETS; do
    if [ "${pair%%=*}" = "$1" ]; then echo "${pair#*=}"; return 0; fi
  done
  return 1
}
agent_alive() {
  s=$(user_socket "$1") || return 1
  [ -S "$s" ] && /bin/kill -0 "$2" 2>/dev/null && agent_process_matches "$1" "$2"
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
  stop_within daemon_stopped ""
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
