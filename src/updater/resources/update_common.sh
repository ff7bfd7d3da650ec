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
#END_PROCESSES#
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
