APP="$1"
CUR_PID="$2"
SOURCE="$3"
USER_NAME="$4"
RESTORE_OWNER="$5"
SHA="$6"
EXPECTED_ID="$7"
APP_BUNDLE="/Applications/$APP.app"
VERIFIED_TEMPLATE="/tmp/.veltranoupdate-verified.XXXXXX"
#UPDATE_COMMON#
rollback() {
  rollback_bundle
}
verified_copy
if [ -z "$EXPECTED_ID" ] || [ "$(bundle_id "$verified_app")" != "$EXPECTED_ID" ]; then echo "Update app bundle identifier mismatch" >&2; exit 1; fi
if [ -e "$APP_BUNDLE" ] && [ "$(bundle_id "$APP_BUNDLE")" != "$EXPECTED_ID" ]; then echo "Installed app bundle identifier mismatch" >&2; exit 1; fi
user_uid=$(/usr/bin/id -u "$USER_NAME" 2>/dev/null || true)
if [ -n "$user_uid" ]; then stop_old_bundle_processes "$user_uid" "$CUR_PID"; fi
prepare_swap
stage
swap
if [ "$RESTORE_OWNER" = "1" ]; then /usr/sbin/chown -R "$USER_NAME:staff" "$APP_BUNDLE"; fi
commit
