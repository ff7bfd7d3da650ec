#!/usr/bin/env bash
# The program as a packager installs it and a user runs it: installed to a
# temporary prefix, on a /tmp and a /run of its own (the servers' sockets live
# there),
# every run ends with the status and the stderr line a script can rely on,
# and leaves no process and no file behind.
#   installed_program_test.sh <build folder>
set -uo pipefail
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "needs root (a private /tmp, a user to switch to)"; exit 77; }

if [ -z "${VELTRANO_PRIVATE_TMP:-}" ]; then
  # A private mount namespace with a fresh /tmp; a build under /tmp is bound back.
  # A fresh /run too, where root's sockets go: every entry of the machine's
  # comes back at its name, but not its veltrano folder.
  exec env VELTRANO_PRIVATE_TMP=1 unshare --mount bash -c '
    set -e
    mount --make-rprivate /
    old=$(mktemp -d /tmp/veltrano-run.XXXXXX)
    mount --rbind /run "$old"
    mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
    for e in "$old"/* "$old"/.[!.]*; do
      [ -e "$e" ] || [ -L "$e" ] || continue
      n=${e##*/}
      # Our own folder starts afresh; what mount(8) made itself (its utab) stays.
      [ "$n" = veltrano ] || [ -e "/run/$n" ] && continue
      if [ -L "$e" ]; then cp -P "$e" "/run/$n"
      elif [ -d "$e" ]; then mkdir "/run/$n" && mount --rbind "$e" "/run/$n"
      else touch "/run/$n" && mount --bind "$e" "/run/$n"
      fi
    done
    umount -l "$old" && rmdir "$old"
    top=""
    case "$1" in /tmp/*) top="/tmp/$(echo "${1#/tmp/}" | cut -d/ -f1)" ;; esac
    if [ -n "$top" ]; then
      keep=$(mktemp -d /run/veltrano-keep.XXXXXX)
      mount --bind "$top" "$keep"
    fi
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    if [ -n "$top" ]; then
      mkdir -p "$top" && mount --move "$keep" "$top" && rmdir "$keep"
    fi
    exec bash "$0" "$1"' "$0" "$build"
fi

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
work=$(mktemp -d /tmp/veltrano-install.XXXXXX)
chmod 755 "$work"
prefix=$work/prefix

# The install takes from the build folder only what the program's target
# builds, the target `make run` builds; `make install` builds that alone.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
# Every file the target's build graph reaches (its edges' inputs and outputs).
ninja -C "$build" -t graph veltrano_program | sed -n 's/.*\[label="\([^"]*\)".*/\1/p' >"$work/program-inputs"
ninja -C "$build" -t targets all | sed 's/: [^:]*$//' >"$work/built"
find "$build" -name cmake_install.cmake -print0 | xargs -0 grep -ohE "\"$build/[^\"\\\$]+" | sed "s|^\"$build/||" |
  sort -u >"$work/taken"
while read -r f; do
  grep -qxF "$f" "$work/built" || continue  # made when configuring
  grep -qxF "$f" "$work/program-inputs" || fail "the install takes $f, which veltrano_program does not build"
done <"$work/taken"
builds=$(make -n -C "$source_dir" install BUILD="$build" PREFIX="$work/unused" 2>&1 | grep '^cmake --build')
[ "$(echo "$builds" | wc -l)" -eq 1 ] && [[ "$builds" == *"--target veltrano_program" ]] ||
  fail "make install builds more than the program: $builds"

# An older install's entry under the program's own name, which the install
# replaces (one entry below).
mkdir -p "$prefix/share/applications"
printf '[Desktop Entry]\nType=Application\nName=Veltrano\nExec=veltrano %%u\n' >"$prefix/share/applications/veltrano.desktop"

# The install writes only below its prefix.
outside_before=$(ls -A /usr/share/applications /opt 2>/dev/null | md5sum)
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
while read -r f; do
  case "$f" in "$prefix"/*) ;; *) fail "installed outside the prefix: $f" ;; esac
done <"$build/install_manifest.txt"
[ "$(ls -A /usr/share/applications /opt 2>/dev/null | md5sum)" = "$outside_before" ] || fail "files appeared outside the prefix"
for f in bin/veltrano libexec/veltrano/service share/applications/com.dovrent.Veltrano.desktop \
         share/metainfo/com.dovrent.Veltrano.metainfo.xml \
         share/man/man1/veltrano.1 share/man/man8/veltrano-service.8 share/icons/hicolor/scalable/apps/veltrano.svg \
         share/icons/hicolor/16x16/apps/veltrano.png share/icons/hicolor/512x512/apps/veltrano.png \
         share/doc/veltrano/LICENSE share/doc/veltrano/README.md; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
# The libraries and modules in a folder of their own, found through the
# RUNPATH; nothing in the public library folder; stripped binaries.
[ "$(ls -A "$prefix/lib" | tr '\n' ' ')" = "systemd veltrano " ] ||
  fail "lib/ holds more than systemd/ and veltrano/: $(ls -A "$prefix/lib" | tr '\n' ' ')"
for f in libmarivolte.so libApp.so libveltrano_gui.so libmarivolte_vpx.so libmarivolte_aom.so; do
  [ -e "$prefix/lib/veltrano/$f" ] || fail "missing lib/veltrano/$f"
done
readelf -d "$prefix/bin/veltrano" | grep 'RUNPATH.*\[\$ORIGIN/../lib/veltrano\]' >/dev/null || fail "bin/veltrano's RUNPATH"
for f in bin/veltrano libexec/veltrano/service lib/veltrano/libmarivolte.so lib/veltrano/libApp.so; do
  readelf -S "$prefix/$f" | grep '\.symtab' >/dev/null && fail "$f is not stripped"
done
# Nothing installed depends on the folders it was built in (a build elsewhere
# gives the same bytes, reproducible_test.sh): no installed file names the
# source or the build folder.
while IFS= read -r -d '' f; do
  for d in "$source_dir" "$build"; do
    grep -qaF "$d/" "$f" && fail "${f#"$prefix"/} names the folder $d"
  done
done < <(find "$prefix" -type f -print0)
# The units in the prefix's unit folders, naming the installed programs; the
# daemon's restarts after a pause, within a start limit, from /.
daemon_unit="$prefix/lib/systemd/system/veltrano-service.service"
for line in "ExecStart=$prefix/libexec/veltrano/service" "WorkingDirectory=/" "Documentation=man:veltrano-service(8)" \
            "RestartSec=5" "RestartSteps=3" "RestartMaxDelaySec=30" "StartLimitIntervalSec=300" "StartLimitBurst=10"; do
  grep -qxF "$line" "$daemon_unit" || fail "the daemon's system unit lacks $line"
done
grep -qx "ExecStart=$prefix/bin/veltrano --server" "$prefix/lib/systemd/user/veltrano-server.service" ||
  fail "the session agent's user unit"
# The manual pages as man shows them: an option's value in its tag, the
# FILES and ENVIRONMENT sections, and the root daemon's page.
page=$(MANWIDTH=200 man -l "$prefix/share/man/man1/veltrano.1" 2>&1)
grep -qE '^ +--connect <id>$' <<<"$page" || fail "the tag of --connect lacks its value"
for s in FILES ENVIRONMENT; do grep -q "^$s$" <<<"$page" || fail "veltrano(1) has no $s"; done
grep -q "VELTRANO_LOG" <<<"$page" || fail "veltrano(1) names no VELTRANO_LOG"
# The modes a person runs have their entries; those the program starts
# itself one line.
grep -qE '^ +--server \[--test-periods\]$' <<<"$page" || fail "veltrano(1) has no entry for --server"
grep -qE '^ +--(cm|tray|privacy-keeper)$' <<<"$page" && fail "veltrano(1) has entries for the internal modes"
grep -qE "starts its other modes itself +\(--tray, +--cm," <<<"$page" || fail "veltrano(1) does not name the internal modes"
daemon_page=$(MANWIDTH=200 man -l "$prefix/share/man/man8/veltrano-service.8" 2>&1)
grep -qx " *veltrano-service - the Veltrano root daemon" <<<"$daemon_page" || fail "veltrano-service(8)'s NAME: $(echo "$daemon_page" | sed -n '/^NAME/{n;p}')"
grep -qE "in <prefix>/bin\)\. +Its system unit" <<<"$daemon_page" || fail "veltrano-service(8) runs words together"
# Both pages name root's socket folders where the programs make them.
grep -qx " */run/veltrano/service/" <<<"$daemon_page" || fail "veltrano-service(8) does not name /run/veltrano/service/"
grep -qE "^ */run/veltrano/service/, /run/veltrano/root/" <<<"$page" || fail "veltrano(1) does not name root's socket folders"
grep -q "tmp/Veltrano-service" <<<"$page$daemon_page" && fail "a page names /tmp/Veltrano-service"
# Each page: its name, the commit's day, its section headings in upper case.
for p in "veltrano 1:$page" "veltrano-service 8:$daemon_page"; do
  name=${p%% *} text=${p#*:} section=${p%%:*}
  section=${section#* }
  upper=$(echo "$name" | tr a-z A-Z)
  head -1 <<<"$text" | grep -q "^$upper($section) " || fail "$name($section)'s title: $(echo "$text" | head -1)"
  tail -1 <<<"$text" | grep -q " $(date -u -d "@$(sed -n 's/^VELTRANO_BUILD_EPOCH:INTERNAL=//p' "$build/CMakeCache.txt")" +%Y-%m-%d) " ||
    fail "$name($section) carries no date of the commit: $(echo "$text" | tail -1)"
  heads=$(echo "$text" | sed '1d;$d' | grep -E '^[^ ]' | grep -vE '^[A-Z][A-Z ]*$')
  [ -z "$heads" ] || fail "$name($section) has headings not in upper case: $(echo "$heads" | tr '\n' '|')"
done
# One id: the component's, the desktop entry's file name, the launchable.
metainfo=$prefix/share/metainfo/com.dovrent.Veltrano.metainfo.xml
id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$metainfo")
entry=$prefix/share/applications/$id.desktop
[ -e "$entry" ] || fail "no desktop entry $id.desktop for the component $id"
[ "$(ls "$prefix/share/applications" | grep -c '\.desktop$')" -eq 1 ] ||
  fail "more than one desktop entry: $(ls "$prefix/share/applications" | tr '\n' ' ')"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the launchable is not $id.desktop"
grep -q '<url type="homepage">https://' "$metainfo" || fail "the metainfo has no homepage"
grep -q '<developer id="[^"]*">' "$metainfo" || fail "the metainfo has no developer"
desktop-file-validate "$entry" || fail "desktop entry"
appstreamcli validate --no-net "$metainfo" >/dev/null || fail "metainfo"
grep -qx "Exec=$prefix/bin/veltrano %u" "$entry" || fail "Exec does not name the prefix"
handler=$(env -i PATH="$PATH" HOME="$work/gio-home" XDG_DATA_DIRS="$prefix/share" gio mime x-scheme-handler/veltrano 2>&1)
grep -q "$id.desktop" <<<"$handler" || fail "link handler not registered: $handler"
# Beside the program: its licence and README, the tray's picture.
grep -q "https://veltrano.com/license" "$prefix/share/doc/veltrano/LICENSE" || fail "the licence file names no licence"
cmp -s "$prefix/share/doc/veltrano/README.md" "$source_dir/README.md" || fail "share/doc/veltrano/README.md"
[ "$(head -c 4 "$prefix/share/veltrano/tray.png" 2>/dev/null | tail -c 3)" = PNG ] || fail "no tray picture share/veltrano/tray.png"

# Processes of this prefix still running: a failure, and stopped by their ids.
leftover() {
  local pids
  pids=$(pgrep -f "^$prefix/bin/")
  [ -z "$pids" ] && return 0
  fail "$1: left processes $pids"
  for p in $pids; do kill -KILL "$p"; done
}

# One run of the installed program in a fresh home: its status, its first
# stderr line, and nothing left in the home or running.
check() {  # <status> <first stderr line> <env...> -- <command...>
  local want=$1 line=$2
  shift 2
  local home
  home=$(mktemp -d "$work/home.XXXXXX")
  chmod 755 "$home"
  local envs=(HOME="$home" PATH="$PATH")
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  env -i "${envs[@]}" "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  [ "$got" -eq "$want" ] || fail "$*: status $got, wanted $want ($(head -c 300 "$work/err"))"
  [ "$(head -n 1 "$work/err")" = "$line" ] || fail "$*: stderr '$(head -n 1 "$work/err")', wanted '$line'"
  [ -z "$(ls -A "$home")" ] || fail "$*: left $(cd "$home" && find . | head -5 | tr '\n' ' ')"
  leftover "$*"
  rm -rf "$home"
}
v=$prefix/bin/veltrano
check 0 "" -- "$v" --help
grep -q "^Usage: veltrano" "$work/out" || fail "--help prints no usage on stdout"
check 0 "" -- "$v" -h
# A usage error is one line and the pointer to --help, as GNU tools give
# it, and never shows a value given after "=".
usage_error() {  # <line> <argument...>
  local line=$1
  shift
  check 2 "$line" -- "$v" "$@"
  [ "$(cat "$work/err")" = "$line"$'\n'"Try 'veltrano --help' for more information." ] ||
    fail "$*: stderr is not the line and the pointer to --help: $(head -c 300 "$work/err" | tr '\n' '|')"
}
usage_error "veltrano: unknown option --frobnicate" --frobnicate
usage_error "veltrano: --password needs a value: <password>" --password
usage_error "veltrano: --connect needs a value: <id>" --connect
usage_error "veltrano: unknown option --password=..." --password=Argv-Secret
usage_error "veltrano: unknown option --password=..." --connect 1 --password=Argv-Secret
check 1 "veltrano: cannot open the display :99: set DISPLAY to a running X server" DISPLAY=:99 -- "$v"
check 1 "veltrano: cannot open the display (DISPLAY is unset): set DISPLAY to a running X server" -- "$v"
check 1 "veltrano: cannot open the Wayland display wayland-9 and DISPLAY is unset: set DISPLAY to a running X server" \
  WAYLAND_DISPLAY=wayland-9 XDG_RUNTIME_DIR="$work" -- "$v"
check 0 "" -- "$v" --build-date
day=$(cut -c1-10 "$work/out")
check 0 "" -- "$v" --version
# The project's version in CMake; the metainfo's release is it, of the commit's day.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
grep -qx "veltrano $version" "$work/out" || fail "--version: '$(cat "$work/out")', not 'veltrano $version'"
grep -q "<release version=\"$version\" date=\"$day\"/>" "$prefix/share/metainfo/com.dovrent.Veltrano.metainfo.xml" ||
  fail "the metainfo's release is not $version of $day"
# --install names the commands that install (both checked above).
env -i HOME="$work/install-home" PATH="$PATH" "$v" --install >/dev/null 2>"$work/err" </dev/null
got=$?
[ "$got" -eq 1 ] && [ "$(cat "$work/err")" = "Installing from the application is not offered on Linux: run \`make install\` as root (or \`cmake --install build --prefix <dir>\`)" ] ||
  fail "--install: status $got, '$(cat "$work/err")'"
rm -rf "$work/install-home"
check 1 "Installation and administrative privileges required!" -- setpriv --reuid=65534 --regid=65534 --clear-groups "$v" --option k
check 0 "" -- setpriv --reuid=65534 --regid=65534 --clear-groups "$prefix/libexec/veltrano/service" --help
check 1 "service: the root daemon runs as root only (its system unit starts it); see veltrano --install-service" \
  -- setpriv --reuid=65534 --regid=65534 --clear-groups "$prefix/libexec/veltrano/service"
check 2 "service: unknown option --version" -- "$prefix/libexec/veltrano/service" --version
check 1 "veltrano: the root daemon runs as root only (its system unit starts it); see veltrano --install-service" \
  -- setpriv --reuid=65534 --regid=65534 --clear-groups "$v" --service

# A second start of this user's own server uses the running one and says
# nothing; SIGTERM ends the first cleanly, and the connection manager that
# follows it ends with it, leaving neither its socket nor its pid file.
home=$(mktemp -d "$work/server-home.XXXXXX")
env -i HOME="$home" PATH="$PATH" "$v" --server >/dev/null 2>"$work/first" </dev/null &
first=$!
# Root's sockets are below /run, where no user can make a name.
sockets=/run/veltrano/root
pidfile=$sockets/ipc.pid
for _ in $(seq 1 300); do
  [ "$(cat "$pidfile" 2>/dev/null)" = "$first" ] && break
  sleep 0.1
done
[ "$(cat "$pidfile" 2>/dev/null)" = "$first" ] || fail "the first server never listened in $sockets: $(cat "$work/first")"
[ -e /tmp/Veltrano-0 ] && fail "root's server made /tmp/Veltrano-0"
env -i HOME="$home" PATH="$PATH" "$v" --server >/dev/null 2>"$work/second" </dev/null
got=$?
[ "$got" -eq 0 ] && [ ! -s "$work/second" ] || fail "second --server of this user: status $got, '$(cat "$work/second")'"
kill -0 "$first" 2>/dev/null || fail "the second start ended the first server"
env -i HOME="$home" PATH="$PATH" QT_QPA_PLATFORM=offscreen "$v" --cm >/dev/null 2>"$work/cm" </dev/null &
cm=$!
for _ in $(seq 1 300); do
  [ "$(cat "$sockets/ipc_cm.pid" 2>/dev/null)" = "$cm" ] && break
  sleep 0.1
done
[ "$(cat "$sockets/ipc_cm.pid" 2>/dev/null)" = "$cm" ] || fail "the connection manager never listened: $(head -c 300 "$work/cm")"
kill -TERM "$first"
wait "$first"
got=$?
[ "$got" -eq 0 ] || fail "SIGTERM: status $got"
wait "$cm"
got=$?
[ "$got" -eq 0 ] || fail "the connection manager ended with status $got: $(head -c 300 "$work/cm")"
[ -e "$sockets/ipc_cm" ] && fail "the connection manager left its socket $sockets/ipc_cm"
[ -e "$pidfile" ] && fail "SIGTERM left $pidfile"
ls "$(dirname "$pidfile")" | grep '\.pid$' >/dev/null && fail "SIGTERM left pid files: $(ls "$(dirname "$pidfile")")"
grep -rqs "stopping on SIGTERM" "$home/.local/state" || fail "no log line for SIGTERM"
# Private logs: files 0600 in 0700 folders.
while read -r f; do
  mode=$(stat -c %a "$f")
  if [ -d "$f" ]; then [ "$mode" = 700 ] || fail "log folder $f is $mode"; else [ "$mode" = 600 ] || fail "log file $f is $mode"; fi
done < <(find "$home/.local/state" -mindepth 1)
leftover "the servers"

# A socket held by another program: that one is named and the start ends.
python3 -c 'import os, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen()
open(sys.argv[1] + ".pid", "w").write(str(os.getpid()))
time.sleep(300)' "$sockets/ipc" &
holder=$!
for _ in $(seq 1 300); do
  [ "$(cat "$sockets/ipc.pid" 2>/dev/null)" = "$holder" ] && break
  sleep 0.1
done
env -i HOME="$home" PATH="$PATH" "$v" --server >/dev/null 2>"$work/second" </dev/null
got=$?
[ "$got" -eq 1 ] || fail "--server beside another program: status $got"
grep -q "^veltrano: another server holds the socket $sockets/ipc (pid $holder): stop it first$" "$work/second" ||
  fail "--server beside another program: '$(cat "$work/second")'"
kill -KILL "$holder"
wait "$holder" 2>/dev/null
leftover "the server beside another program"

# No run made an update staging folder (only an update does).
ls -d /tmp/.veltranoupdate-* 2>/dev/null && fail "an update staging folder was left"

rm -rf "$work"
[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
