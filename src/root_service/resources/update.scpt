on run {user, cur_pid, source_path, expected_sha256}
	set update_sh to "USER_NAME=\"$1\"
CUR_PID=\"$2\"
SOURCE=\"$3\"
SHA=\"$4\"
APP=\"Veltrano\"
agent_plist=\"/Library/LaunchAgents/com.dovrent.Veltrano_server.plist\"
daemon_plist=\"/Library/LaunchDaemons/com.dovrent.Veltrano_service.plist\"
APP_BUNDLE=\"/Applications/Veltrano.app\"
service_exe=\"$APP_BUNDLE/Contents/MacOS/service\"
daemon_label=\"com.dovrent.Veltrano_service\"
daemon_socket=\"/run/veltrano/service/ipc_service\"
readiness_attempts=30
plist_attempts=60
VERIFIED_TEMPLATE=\"/tmp/.veltranoupdate-verified.XXXXXX\"
#UPDATE_COMMON#
uid=$(/usr/bin/id -u \"$USER_NAME\" 2>/dev/null || true)
agent_label=$(/usr/bin/basename \"$agent_plist\" .plist)
had_daemon=0
had_agent=0
unload_agent() {
  if [ -n \"$uid\" ]; then
    /bin/launchctl bootout \"gui/$uid\" \"$agent_plist\" 2>/dev/null || /bin/launchctl bootout \"user/$uid\" \"$agent_plist\" 2>/dev/null || /bin/launchctl unload -w \"$agent_plist\" 2>/dev/null || true
  else
    /bin/launchctl unload -w \"$agent_plist\" 2>/dev/null || true
  fi
}
unload_daemon() {
  /bin/launchctl unload -w \"$daemon_plist\" 2>/dev/null || true
}
load_agent() {
  if [ -n \"$uid\" ]; then
    /bin/launchctl bootstrap \"gui/$uid\" \"$agent_plist\" 2>/dev/null || /bin/launchctl bootstrap \"user/$uid\" \"$agent_plist\" 2>/dev/null || /bin/launchctl load -w \"$agent_plist\" || return 1
    /bin/launchctl kickstart -k \"gui/$uid/$agent_label\" 2>/dev/null || /bin/launchctl kickstart -k \"user/$uid/$agent_label\" 2>/dev/null || true
  else
    /bin/launchctl load -w \"$agent_plist\" || return 1
  fi
}
state_running() {
  /bin/launchctl print \"$1\" 2>/dev/null | /usr/bin/grep -Eq '^[[:space:]]*state = running[[:space:]]*$'
}
socket_open() {
  [ -S \"$1\" ] && /usr/sbin/lsof -a -U -- \"$1\" >/dev/null 2>&1
}
wait_daemon() {
  round=0
  while [ \"$round\" -lt \"$readiness_attempts\" ]; do
    if state_running \"system/$daemon_label\" && socket_open \"$daemon_socket\"; then return 0; fi
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
agent_running() {
  state_running \"gui/$uid/$agent_label\" || state_running \"user/$uid/$agent_label\" || state_running \"system/$agent_label\"
}
wait_agent() {
  round=0
  while [ \"$round\" -lt \"$readiness_attempts\" ]; do
    if agent_running && socket_open \"/tmp/Veltrano-$uid/ipc\"; then return 0; fi
    /bin/sleep 1
    round=$((round + 1))
  done
  return 1
}
write_plists() {
  \"$service_exe\" --write-plists >/dev/null 2>&1 &
  writer=$!
  round=0
  while [ \"$round\" -lt \"$plist_attempts\" ]; do
    if ! /bin/kill -0 \"$writer\" 2>/dev/null; then
      wait \"$writer\"
      return $?
    fi
    /bin/sleep 1
    round=$((round + 1))
  done
  /bin/kill -TERM \"$writer\" 2>/dev/null || true
  /bin/sleep 1
  /bin/kill -KILL \"$writer\" 2>/dev/null || true
  wait \"$writer\" 2>/dev/null || true
  return 124
}
restore_definition() {
  if [ \"$1\" = 1 ]; then
    /bin/cp -p \"$2\" \"$3\" || rollback_failed=1
  else
    /bin/rm -f \"$3\" || rollback_failed=1
  fi
}
rollback() {
  unload_agent
  unload_daemon
  rollback_bundle
  restore_definition \"$had_daemon\" \"$verified_dir/daemon.plist\" \"$daemon_plist\"
  restore_definition \"$had_agent\" \"$verified_dir/agent.plist\" \"$agent_plist\"
  /bin/launchctl load -w \"$daemon_plist\" || rollback_failed=1
  load_agent || rollback_failed=1
}
verified_copy
installed_id=$(bundle_id \"$APP_BUNDLE\")
new_id=$(bundle_id \"$verified_app\")
if [ -z \"$installed_id\" ] || [ \"$installed_id\" != \"$new_id\" ]; then echo \"Update app bundle identifier mismatch\" >&2; exit 1; fi
prepare_swap
if [ -e \"$daemon_plist\" ]; then /bin/cp -p \"$daemon_plist\" \"$verified_dir/daemon.plist\"; had_daemon=1; fi
if [ -e \"$agent_plist\" ]; then /bin/cp -p \"$agent_plist\" \"$verified_dir/agent.plist\"; had_agent=1; fi
stage
txn_started=1
unload_agent
unload_daemon
if [ -n \"$uid\" ]; then stop_old_bundle_processes \"$uid\" \"$CUR_PID\"; fi
swap
if ! write_plists; then echo \"new binary failed to write plists\" >&2; exit 1; fi
/bin/launchctl load -w \"$daemon_plist\"
if ! wait_daemon; then echo \"daemon did not become ready\" >&2; exit 1; fi
load_agent
if ! wait_agent; then echo \"agent did not become ready\" >&2; exit 1; fi
if ! wait_daemon || ! wait_agent; then echo \"daemon or agent stopped before commit\" >&2; exit 1; fi
commit
"
	do shell script "/bin/bash -c " & quoted form of update_sh & " veltrano-update " & quoted form of user & " " & quoted form of cur_pid & " " & quoted form of source_path & " " & quoted form of expected_sha256 with prompt "Veltrano yeni sürüme güncellenecek." with administrator privileges
end run
