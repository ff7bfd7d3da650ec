USER_NAME="$1"
CUR_PID="$2"
SOURCE="$3"
SHA="$4"
APP="Veltrano"
agent_plist="/Library/LaunchAgents/com.dovrent.Veltrano_server.plist"
daemon_plist="/Library/LaunchDaemons/com.dovrent.Veltrano_service.plist"
APP_BUNDLE="/Applications/Veltrano.app"
service_exe="$APP_BUNDLE/Contents/MacOS/service"
daemon_label="com.dovrent.Veltrano_service"
daemon_socket="/run/veltrano/service/ipc_service"
readiness_attempts=30
plist_attempts=60
VERIFIED_TEMPLATE="/tmp/.veltranoupdate-verified.XXXXXX"
set -e
attached=""
mount_dir=""
verified_dir=""
verified_app=""
staging=""
backup=""
txn_started=0
committed=0
swapped_out=0
swapped_in=0
rollback_failed=0
cleanup_failed=0
use_diskutil=0
if [ -n "$SHA" ]; then
  os_major=$(/usr/bin/sw_vers -productVersion 2>/dev/null | /usr/bin/cut -d. -f1 || true)
  case "$os_major" in
    ''|*[!0-9]*) ;;
    *) if [ "$os_major" -ge 27 ]; then use_diskutil=1; fi ;;
  esac
fi
attach_dmg() {
  if [ "$use_diskutil" = 1 ]; then
    (
      set +e
      /usr/sbin/diskutil image attach --readOnly --nobrowse --mountPoint "$1" "$2" >/dev/null
      rc=$?
      if [ "$rc" -eq 127 ] && [ ! -e /usr/sbin/diskutil ]; then
        echo UPDATE_DMG_FALLBACK
        /usr/bin/hdiutil attach -readonly -nobrowse -mountpoint "$1" "$2" >/dev/null
        exit $?
      fi
      exit "$rc"
    )
  else
    /usr/bin/hdiutil attach -readonly -nobrowse -mountpoint "$1" "$2" >/dev/null
  fi
}
detach_dmg() {
  if [ "$use_diskutil" = 1 ]; then
    (
      set +e
      /usr/sbin/diskutil eject force "$1" >/dev/null
      rc=$?
      if [ "$rc" -eq 127 ] && [ ! -e /usr/sbin/diskutil ]; then
        echo UPDATE_DMG_FALLBACK
        /usr/bin/hdiutil detach "$1" -force >/dev/null
        exit $?
      fi
      exit "$rc"
    )
  else
    /usr/bin/hdiutil detach "$1" -force >/dev/null
  fi
}
bundle_id() {
  /usr/libexec/PlistBuddy -c 'Print :CFBundleIdentifier' "$1/Contents/Info.plist" 2>/dev/null || true
}
# Rehash the root-owned copy in a clean environment before staging bytes
verified_copy() {
  if [ -n "$SHA" ]; then
    if [ ! -f "$SOURCE" ] || [ -L "$SOURCE" ]; then echo "Update source is not a regular file" >&2; exit 1; fi
  elif [ ! -d "$SOURCE" ]; then
    echo "Update source is not a directory" >&2
    exit 1
  fi
  verified_dir=$(/usr/bin/mktemp -d "$VERIFIED_TEMPLATE")
  /bin/chmod 700 "$verified_dir"
  verified_app="$verified_dir/$APP.app"
  if [ -n "$SHA" ]; then
    /bin/cp "$SOURCE" "$verified_dir/update.dmg"
    /usr/sbin/chown root:wheel "$verified_dir/update.dmg"
    /bin/chmod 400 "$verified_dir/update.dmg"
    actual=$(/usr/bin/env -i /usr/bin/shasum -a 256 "$verified_dir/update.dmg" | /usr/bin/awk '{print $1}')
    if [ "$actual" != "$SHA" ]; then echo "Update DMG SHA256 mismatch" >&2; exit 1; fi
    mount_dir="$verified_dir/mount"
    /bin/mkdir "$mount_dir"
    attach_dmg "$mount_dir" "$verified_dir/update.dmg"
    attached=1
    /usr/bin/ditto "$mount_dir/$APP.app" "$verified_app"
    detach_dmg "$mount_dir"
    attached=""
    /bin/rm -f "$verified_dir/update.dmg"
  else
    /usr/bin/ditto "$SOURCE" "$verified_app"
  fi
  /usr/sbin/chown -R root:wheel "$verified_app"
  /bin/chmod -R go-w "$verified_app"
}
# Only this bundle's processes of the updated user, never every same-named one.
old_bundle_pids() {
  for p in $(/usr/bin/pgrep -x -u "$1" "$APP" 2>/dev/null || true); do
    if [ "$p" = "$2" ]; then continue; fi
    case "$(/bin/ps -o command= -p "$p" 2>/dev/null || true)" in
      "$APP_BUNDLE"/*) echo "$p" ;;
    esac
  done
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
stop_old_bundle_processes() { end_processes "$(old_bundle_pids "$1" "$2")"; }
prepare_swap() {
  staging="$APP_BUNDLE.new.$$"
  backup="$APP_BUNDLE.old.$$"
  /bin/rm -rf "$staging" "$backup"
}
stage() {
  /usr/bin/ditto "$verified_app" "$staging"
  /usr/sbin/chown -R root:wheel "$staging"
  /bin/chmod -R go-w "$staging"
  /usr/bin/xattr -r -d com.apple.quarantine "$staging" 2>/dev/null || true
}
swap() {
  txn_started=1
  if [ -e "$APP_BUNDLE" ]; then
    /bin/mv "$APP_BUNDLE" "$backup"
    swapped_out=1
  fi
  /bin/mv "$staging" "$APP_BUNDLE"
  swapped_in=1
}
commit() {
  committed=1
  /bin/rm -rf "$backup" || echo UPDATE_CLEANUP_FAILED_AFTER_COMMIT
}
rollback_bundle() {
  if [ "$swapped_out" = 1 ]; then
    if [ -d "$backup" ]; then
      /bin/rm -rf "$APP_BUNDLE" && /bin/mv "$backup" "$APP_BUNDLE" || rollback_failed=1
    else
      rollback_failed=1
    fi
  elif [ "$swapped_in" = 1 ]; then
    /bin/rm -rf "$APP_BUNDLE" || rollback_failed=1
  fi
}
cleanup_verified() {
  if [ -n "$attached" ]; then detach_dmg "$mount_dir" || cleanup_failed=1; fi
  if [ -n "$staging" ]; then /bin/rm -rf "$staging" || cleanup_failed=1; fi
  if [ -n "$verified_dir" ]; then /bin/rm -rf "$verified_dir" || cleanup_failed=1; fi
}
on_exit() {
  status=$?
  set +e
  if [ "$txn_started" = 1 ] && [ "$committed" != 1 ]; then
    rollback
    if [ "$rollback_failed" = 1 ]; then status=1; fi
  fi
  if [ "$rollback_failed" != 1 ]; then
    cleanup_verified
    if [ "$cleanup_failed" = 1 ]; then
      if [ "$committed" = 1 ]; then echo UPDATE_CLEANUP_FAILED_AFTER_COMMIT; else status=1; fi
    fi
  fi
  exit "$status"
}
trap on_exit EXIT
uid=$(/usr/bin/id -u "$USER_NAME" 2>/dev/null || true)
agent_label=$(/usr/bin/basename "$agent_plist" .plist)
had_daemon=0
had_agent=0
unload_agent() {
  if [ -n "$uid" ]; then
    /bin/launchctl bootout "gui/$uid" "$agent_plist" 2>/dev/null || /bin/launchctl bootout "user/$uid" "$agent_plist" 2>/dev/null || /bin/launchctl unload -w "$agent_plist" 2>/dev/null || true
  else
    /bin/launchctl unload -w "$agent_plist" 2>/dev/null || true
  fi
}
unload_daemon() {
  /bin/launchctl unload -w "$daemon_plist" 2>/dev/null || true
}
load_agent() {
  if [ -n "$uid" ]; then
    /bin/launchctl bootstrap "gui/$uid" "$agent_plist" 2>/dev/null || /bin/launchctl bootstrap "user/$uid" "$agent_plist" 2>/dev/null || /bin/launchctl load -w "$agent_plist" || return 1
    /bin/launchctl kickstart -k "gui/$uid/$agent_label" 2>/dev/null || /bin/launchctl kickstart -k "user/$uid/$agent_label" 2>/dev/null || true
  else
    /bin/launchctl load -w "$agent_plist" || return 1
  fi
}
state_running() {
  /bin/launchctl print "$1" 2>/dev/null | /usr/bin/grep -Eq '^[[:space:]]*state = running[[:space:]]*$'
}
socket_open() {
  [ -S "$1" ] && /usr/sbin/lsof -a -U -- "$1" >/dev/null 2>&1
}
wait_daemon() {
  round=0
  while [ "$round" -lt "$readiness_attempts" ]; do
    if state_running "system/$daemon_label" && socket_open "$daemon_socket"; then return 0; fi
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
agent_running() {
  state_running "gui/$uid/$agent_label" || state_running "user/$uid/$agent_label" || state_running "system/$agent_label"
}
wait_agent() {
  round=0
  while [ "$round" -lt "$readiness_attempts" ]; do
    if agent_running && socket_open "/tmp/Veltrano-$uid/ipc"; then return 0; fi
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
write_plists() {
  "$service_exe" --write-plists >/dev/null 2>&1 &
  writer=$!
  round=0
  while [ "$round" -lt "$plist_attempts" ]; do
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
restore_definition() {
  if [ "$1" = 1 ]; then
    /bin/cp -p "$2" "$3" || rollback_failed=1
  else
    /bin/rm -f "$3" || rollback_failed=1
  fi
}
rollback() {
  unload_agent
  unload_daemon
  rollback_bundle
  restore_definition "$had_daemon" "$verified_dir/daemon.plist" "$daemon_plist"
  restore_definition "$had_agent" "$verified_dir/agent.plist" "$agent_plist"
  /bin/launchctl load -w "$daemon_plist" || rollback_failed=1
  load_agent || rollback_failed=1
}
verified_copy
installed_id=$(bundle_id "$APP_BUNDLE")
new_id=$(bundle_id "$verified_app")
if [ -z "$installed_id" ] || [ "$installed_id" != "$new_id" ]; then echo "Update app bundle identifier mismatch" >&2; exit 1; fi
prepare_swap
if [ -e "$daemon_plist" ]; then /bin/cp -p "$daemon_plist" "$verified_dir/daemon.plist"; had_daemon=1; fi
if [ -e "$agent_plist" ]; then /bin/cp -p "$agent_plist" "$verified_dir/agent.plist"; had_agent=1; fi
stage
txn_started=1
unload_agent
unload_daemon
if [ -n "$uid" ]; then stop_old_bundle_processes "$uid" "$CUR_PID"; fi
swap
if ! write_plists; then echo "new binary failed to write plists" >&2; exit 1; fi
/bin/launchctl load -w "$daemon_plist"
if ! wait_daemon; then echo "daemon did not become ready" >&2; exit 1; fi
load_agent
if ! wait_agent; then echo "agent did not become ready" >&2; exit 1; fi
if ! wait_daemon || ! wait_agent; then echo "daemon or agent stopped before commit" >&2; exit 1; fi
commit
