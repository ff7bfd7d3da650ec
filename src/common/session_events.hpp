// The names of the events the core sends to a session's window (and to the
// main and connection-manager windows, whose events reach the same table),
// in the order the UI's dispatcher tries them. The core emits each by its
// constant here and the UI's dispatcher decodes each by it, so a name lives
// once; a test checks the core's emitting side and the UI's table against it.
#pragma once

#include <array>
#include <string_view>

#define MARIVOLTE_SESSION_EVENTS(X) \
    X(msgbox) X(close_connection) X(toast) X(set_multiple_windows_session) X(peer_info) X(sync_peer_info) \
    X(sync_platform_additions) X(connection_ready) X(switch_display) X(cursor_id) X(cursor_data) X(cursor_position) \
    X(permission) X(chat_client_mode) X(chat_server_mode) X(terminal_response) X(file_dir) X(empty_dirs) \
    X(job_progress) X(job_done) X(job_error) X(override_file_confirm) X(load_last_job) X(update_folder_files) \
    X(add_connection) X(on_client_remove) X(update_quality_status) X(update_block_input_state) \
    X(update_privacy_mode) X(show_elevation) X(cancel_msgbox) X(switch_back) X(portable_service_running) \
    X(on_url_scheme_received) X(on_voice_call_waiting) X(on_voice_call_started) X(on_voice_call_closed) \
    X(update_voice_call_state) X(fingerprint) X(sync_peer_hash_password_to_personal_ab) X(cm_file_transfer_log) \
    X(sync_peer_option) X(follow_current_display) X(use_texture_render) X(record_status) X(screenshot) \
    X(exit_relative_mouse_mode) X(shortcut_triggered)

namespace marivolte::session_events {

#define MARIVOLTE_SESSION_EVENT_NAME(n) inline constexpr char n[] = #n;
MARIVOLTE_SESSION_EVENTS(MARIVOLTE_SESSION_EVENT_NAME)
#undef MARIVOLTE_SESSION_EVENT_NAME

#define MARIVOLTE_SESSION_EVENT_ENTRY(n) std::string_view(n),
inline constexpr std::array kAll = {MARIVOLTE_SESSION_EVENTS(MARIVOLTE_SESSION_EVENT_ENTRY)};
#undef MARIVOLTE_SESSION_EVENT_ENTRY

}  // namespace marivolte::session_events
