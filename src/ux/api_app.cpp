// Bodies of the application functions (environment, identity, capability
// lists, theme and language, common keys, thin queries) and of the
// connection-manager window's functions. Each delegates to the module that
// owns the state; the cm window's events go to its "cm" stream.
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/session_interface.hpp"
#include "common/api_url.hpp"
#include "common/app_identity.hpp"
#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "ipc/data.hpp"
#include "keyboard/grab.hpp"
#include "keyboard/shortcuts/shortcuts.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "platform/audio.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/url_link.hpp"
#include "ui_cm_interface/cm_events.hpp"
#include "ui_cm_interface/connection_manager.hpp"
#include "ui_interface/link.hpp"
#include "ui_interface/options.hpp"
#include "ux/bridge.hpp"
#include "ux/event_streams.hpp"
#include "ux/update_keys.hpp"
#include "ux_ffi/bridge_api.hpp"

namespace marivolte::ux::api {

using kmr_common::Result;
using kmr_common::Status;
namespace cfg = kmr_common::config;
namespace cm = ui_cm_interface;

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::ux_ffi"};

// What the UI hands over and nothing here reads back.
struct Stored {
  std::mutex mu;
  std::string value;
};
Stored& device_id() {
  static Stored s;
  return s;
}
Stored& device_name() {
  static Stored s;
  return s;
}

// The "theme" or "language" event to every window but "main" and "cm",
// then the IPC message to the connection manager.
void to_other_windows(const std::string& event, const ipc::Data& for_cm) {
  for (const auto& channel : global_event_streams().channels()) {
    if (channel != "main" && channel != "cm") push_global_event(channel, event);
  }
  ui_interface::send_to_cm(for_cm);
}

std::string resolve_api_server(std::string_view args) {
  auto j = nlohmann::json::parse(args, nullptr, false);
  if (!j.is_array() || j.size() != 2 || !j[0].is_string() || !j[1].is_string()) {
    KMR_LOG_TRACE(logger, "Invalid API server preview arguments: expected two texts");
    return nlohmann::json{{"error", "Invalid API server preview arguments: expected two texts"}}.dump();
  }
  return nlohmann::json{{"url", common::get_api_server(j[0].get<std::string>(), j[1].get<std::string>())}}.dump();
}

cm::ConnectionManager& cmgr() { return cm::ConnectionManager::process(); }

}  // namespace

// ---- environment and identity

Status main_set_env(std::string key, std::optional<std::string> value) {
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
    KMR_LOG_ERROR(logger, "Invalid environment variable key: {}", key);
    return {};
  }
  if (value && value->find('\0') != std::string::npos) {
    KMR_LOG_ERROR(logger, "Invalid environment variable value: {}", *value);
    return {};
  }
  // The process environment is not changed while threads run: the one
  // variable the core reads is a guarded override of its own.
  if (key == "IS_TERMINAL_ADMIN") {
    client::set_terminal_admin_override(std::move(value));
  } else {
    KMR_LOG_DEBUG(logger, "environment variable {} is not one the core reads; not set", key);
  }
  return {};
}

Result<std::string> main_get_app_name() { return cfg::APP_NAME().get(); }
Result<std::string> main_get_app_name_sync() { return cfg::APP_NAME().get(); }
Result<std::string> main_uri_prefix_sync() {
  std::string name = cfg::APP_NAME().get();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name + "://";
}
Result<std::string> main_get_home_dir() { return cfg::ConfigPaths::get_home().string(); }
Result<std::string> main_video_save_directory(bool) { return common::default_video_save_directory(); }
Status main_device_id(std::string id) {
  std::lock_guard g(device_id().mu);
  device_id().value = std::move(id);
  return {};
}
Status main_device_name(std::string name) {
  std::lock_guard g(device_name().mu);
  device_name().value = std::move(name);
  return {};
}

// ---- capabilities, input sources and shortcuts

Result<std::string> main_supported_privacy_mode_impls() {
  return std::string(R"([["privacy_mode_impl_macos","privacy_mode_impl_macos_tip"]])");
}
Result<std::string> main_supported_input_source() {
  return std::string(R"([["Input source 1","input_source_1_tip"],["Input source 2","input_source_2_tip"]])");
}
Result<std::string> main_get_input_source() {
  return keyboard::read_input_source(cfg::get_local_ux_option("input-source"));
}
Result<std::string> main_get_default_keyboard_shortcuts() { return keyboard::shortcuts::default_bindings_json(); }
Status main_reload_keyboard_shortcuts() {
  process_shortcuts().reload_config();
  return {};
}
Result<bool> main_audio_support_loopback() {
  auto system = platform::audio::make_audio_system();
  if (!system.ok()) return false;
  const auto hosts = (*system)->available_hosts();
  return std::find(hosts.begin(), hosts.end(), platform::audio::HostId::kLoopback) != hosts.end();
}

// ---- theme and language

Status main_change_theme(std::string dark) {
  to_other_windows(nlohmann::json{{"name", "theme"}, {"dark", dark}}.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace),
                   ipc::Data{ipc::data::Theme{dark}});
  return {};
}
Status main_change_language(std::string lang) {
  to_other_windows(nlohmann::json{{"name", "language"}, {"lang", lang}}.dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace),
                   ipc::Data{ipc::data::Language{lang}});
  return {};
}

// ---- common keys

Result<std::string> main_get_common(std::string key) { return ui_interface::main_get_common(key, ui_interface::default_common_hooks()); }
Result<std::string> main_get_common_sync(std::string key) {
  constexpr std::string_view kResolve = "resolve-api-server:", kVerified = "verified-download-url-";
  if (key.starts_with(kResolve)) return resolve_api_server(std::string_view(key).substr(kResolve.size()));
  // The verification fetches over the network: only the async form runs it.
  if (key.starts_with(kVerified)) return std::string("error:unsupported");
  return ui_interface::main_get_common(key, ui_interface::default_common_hooks());
}
Status main_set_common(std::string key, std::string value) {
  if (!set_update_common(key, value)) KMR_LOG_DEBUG(logger, "main_set_common: {} is not handled by this build", key);
  return {};
}

// ---- thin queries and actions

Result<int64_t> version_to_number(std::string v) { return kmr_common::get_version_number(v); }
Result<std::string> main_set_unlock_pin(std::string pin) {
  auto r = ipc::set_unlock_pin(pin, true);
  return r.ok() ? std::string() : r.error();
}
Result<std::string> main_resolve_avatar_url(std::string avatar) { return ui_interface::resolve_avatar_url(avatar); }
Result<std::string> main_get_uuid() {
  const std::string uid = cfg::get_machine_uid_text();
  return cfg::base64_encode(std::span(reinterpret_cast<const uint8_t*>(uid.data()), uid.size()));
}
Result<std::string> main_get_fingerprint() {
  auto r = ipc::get_config("fingerprint");
  return r.ok() && r.value() ? *r.value() : std::string();
}
Result<std::string> main_get_api_server() {
  return common::get_api_server(ui_interface::get_option("api-server"),
                                ui_interface::get_option("custom-rendezvous-server"));
}
Result<bool> main_get_proxy_status() { return cfg::Config::has_proxy(); }
Status main_start_ipc_url_server() {
  if (!common::spawn_owned_thread([] {
        server::UrlLinkHooks hooks;
        hooks.push_global_event = [](std::string_view channel, std::string json) {
          return push_global_event(channel, json).value_or(false);
        };
        server::start_ipc_url_server_blocking(std::move(hooks), common::owned_threads_stop_token());
      })) {
    return kmr_common::make_error("failed to spawn thread");
  }
  return {};
}

// ---- the connection-manager window

Status cm_init() {
  start_cm_events();
  cm::cm_init();
  return {};
}
Result<std::string> cm_get_clients_state() { return cmgr().get_clients_state(); }
Result<uint64_t> cm_get_clients_length() { return cmgr().get_clients_length(); }
Result<std::optional<std::string>> cm_check_clients_length(uintptr_t length) {
  if (cmgr().get_clients_length() == length) return std::optional<std::string>();
  return std::optional<std::string>(cmgr().get_clients_state());
}
Status cm_close_connection(int32_t conn_id) {
  cmgr().close(conn_id);
  return {};
}
Status cm_close_connection_window(int32_t conn_id) { return cm_close_connection(conn_id); }
Status cm_remove_disconnected_connection(int32_t conn_id) {
  cmgr().cm_remove_disconnected_connection(conn_id);
  return {};
}
Status cm_login_res(int32_t conn_id, bool res) {
  cmgr().cm_login_res(conn_id, res);
  return {};
}
Status cm_send_chat(int32_t conn_id, std::string msg) {
  cmgr().cm_send_chat(conn_id, msg);
  return {};
}
Status cm_switch_permission(int32_t conn_id, std::string name, bool enabled) {
  cmgr().cm_switch_permission(conn_id, name, enabled);
  return {};
}
Status cm_check_click_time(int32_t conn_id) {
  cmgr().cm_check_click_time(conn_id);
  return {};
}
Result<double> cm_get_click_time() { return cmgr().cm_get_click_time(); }
Status cm_switch_back(int32_t conn_id) {
  cmgr().cm_switch_back(conn_id);
  return {};
}
Status cm_handle_incoming_voice_call(int32_t id, bool accept) {
  cmgr().cm_handle_incoming_voice_call(id, accept);
  return {};
}
Status cm_close_voice_call(int32_t id) {
  cmgr().cm_close_voice_call(id);
  return {};
}
Result<std::string> cm_get_config(std::string name) {
  auto r = ipc::get_config(name);
  return r.ok() && r.value() ? *r.value() : std::string();
}
// The connection manager's choice lives on the background server, which
// captures for incoming calls; a client window's is this process's own.
Result<std::string> get_voice_call_input_device(bool is_cm) {
  if (is_cm) return cm_get_config("voice-call-input");
  return server::audio_service::get_configured_voice_call_input_device().value_or(std::string());
}
Status set_voice_call_input_device(bool is_cm, std::string device) {
  if (is_cm) return ipc::set_config("voice-call-input", device);
  // The empty text the getter answers for "none" clears the choice.
  std::optional<std::string> chosen;
  if (!device.empty()) chosen = std::move(device);
  server::audio_service::restart(std::move(chosen), true);
  return {};
}
Result<bool> cm_can_elevate() { return false; }
Status cm_elevate_portable(int32_t) { return {}; }

}  // namespace marivolte::ux::api
