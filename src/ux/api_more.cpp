// Bodies of the two-factor and trusted-device functions and of the further
// application functions: constants of this platform and delegations to the
// app-level modules.
#include <sodium.h>

#include <atomic>
#include <mutex>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "auth_2fa/auth_2fa.hpp"
#include "client/session_interface.hpp"
#include "ipc/client.hpp"
#include "kmr_common/base/build_info.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "client/online_query.hpp"
#include "common/custom_client.hpp"
#include "common/process.hpp"
#include "common/translate.hpp"
#include "common/thread_entries.hpp"
#include "kmr_common/log/log.hpp"
#include "ui_interface/app.hpp"
#include "ui_interface/change_id.hpp"
#include "ux/bridge.hpp"
#include "ux/event_streams.hpp"
#include "ui_interface/link.hpp"
#include "ui_interface/options.hpp"
#include "ux_ffi/bridge_api.hpp"

namespace marivolte::ux::api {

using kmr_common::Result;
using kmr_common::Status;
namespace cfg = kmr_common::config;

namespace {

const kmr_common::log::Logger kCommonLogger{"vuzadozedid::common"};

// Waits on a runtime of this worker's own for one trusted-device request.
Result<std::string> trusted_devices(ipc::TrustedDeviceManagementOp op) {
  boost::asio::io_context io;
  std::optional<Result<std::string>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await ipc::manage_trusted_devices(std::move(op))); },
      boost::asio::detached);
  io.run();
  if (!out) return kmr_common::make_error("The trusted-device request did not finish");
  return std::move(*out);
}

Result<std::vector<ipc::TrustedDeviceId>> device_ids(const std::string& json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_array()) return kmr_common::make_error("Invalid trusted device ids: expected a JSON array");
  std::vector<ipc::TrustedDeviceId> out;
  for (const auto& id : j) {
    ipc::TrustedDeviceId one{};
    if (!id.is_array() || id.size() != one.size()) {
      return kmr_common::make_error("Invalid trusted device id: expected " + std::to_string(one.size()) + " bytes");
    }
    for (size_t i = 0; i < one.size(); ++i) {
      if (!id[i].is_number_unsigned() || id[i].get<uint64_t>() > 255) {
        return kmr_common::make_error("Invalid trusted device id: a byte is out of range");
      }
      one[i] = static_cast<uint8_t>(id[i].get<uint64_t>());
    }
    out.push_back(one);
  }
  return out;
}

// The token may sit in an error text of the request (its URL holds it).
void scrub(std::string& text, const std::string& token) {
  if (token.empty()) return;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "<token>");
  }
}

// The answer of a verification: "" once the bot is stored, else the user's message.
std::string verify_bot(const std::string& token) {
  constexpr size_t kMaxSealed = 1024;
  // Sealing would give an empty token: refused before anything is asked or stored.
  if (token.size() > kMaxSealed) return "The bot token is too long";
  std::string url = bridge().bot_api_base + "bot" + token + "/getUpdates";
  auto body = auth_2fa::bot_api_post_blocking(url);
  sodium_memzero(url.data(), url.size());
  if (!body.ok()) return body.error();
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return "The bot API answered no JSON";
  if (j.is_object() && j.contains("error_code") && j["error_code"].is_number_integer()) {
    const auto& d = j["description"];
    return "Telegram API error: " + (d.is_string() ? d.get<std::string>() : std::string("Unknown error occurred")) +
           " (error_code: " + std::to_string(j["error_code"].get<int64_t>()) + ")";
  }
  std::optional<std::string> chat;
  if (j.is_object() && j.contains("result") && j["result"].is_array() && !j["result"].empty()) {
    const auto& first = j["result"][0];
    const nlohmann::json* id = nullptr;
    if (first.is_object() && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("chat") && first["message"]["chat"].is_object() &&
        first["message"]["chat"].contains("id")) {
      id = &first["message"]["chat"]["id"];
    }
    if (id && id->is_number_integer()) chat = std::to_string(id->get<int64_t>());
    if (id && id->is_string()) chat = id->get<std::string>();
  }
  if (!chat) {
    return "To activate the bot, simply send a message beginning with a forward slash (\"/\") like \"/hello\" to its "
           "chat.";
  }
  auto sealed = cfg::password_security::encrypt_vec_or_original(
      std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()), "00", kMaxSealed);
  if (sealed.empty()) return "The bot token could not be sealed";
  nlohmann::ordered_json stored = nlohmann::ordered_json::object();
  stored["token"] = sealed;
  stored["chat_id"] = *chat;
  ui_interface::set_option_with_side_effects("bot", stored.dump());
  return "";
}

Status done(Result<std::string> r) {
  if (!r.ok()) return kmr_common::Error{r.error()};
  return {};
}

}  // namespace

// ---- two-factor and trusted devices

Result<std::string> main_verify_bot(std::string token) {
  std::string answer = verify_bot(token);
  scrub(answer, token);
  sodium_memzero(token.data(), token.size());
  return answer;
}
Result<bool> main_has_valid_bot_sync() {
  auto bot = auth_2fa::telegram_bot_from_json(ui_interface::get_option("bot"));
  return bot.ok() && bot->has_value();
}
namespace {
auth_2fa::EnrolmentEnv enrolment_env() {
  auth_2fa::EnrolmentEnv env;
  env.device_id = [] { return ipc::get_id(); };
  env.store = [](const std::string& value) { return ui_interface::set_option("2fa", value); };
  return env;
}
}  // namespace
Result<std::string> main_generate2fa() { return auth_2fa::main_generate2fa(enrolment_env()); }
Result<bool> main_verify2fa(std::string code) {
  bool ok = auth_2fa::main_verify2fa(enrolment_env(), code);
  sodium_memzero(code.data(), code.size());
  return ok;
}
Result<bool> main_has_valid_2fa_sync() { return auth_2fa::main_has_valid_2fa_sync(ui_interface::get_option("2fa")); }
Result<std::string> main_get_trusted_devices() { return trusted_devices(ipc::TrustedDeviceManagementOp{}); }
Status main_remove_trusted_devices(std::string json) {
  KMR_TRY_ASSIGN(auto ids, device_ids(json));
  return done(trusted_devices(ipc::Newtype<"Remove", std::vector<ipc::TrustedDeviceId>>{std::move(ids)}));
}
Status main_renew_trusted_devices(std::string json) {
  KMR_TRY_ASSIGN(auto ids, device_ids(json));
  return done(trusted_devices(ipc::Newtype<"Renew", std::vector<ipc::TrustedDeviceId>>{std::move(ids)}));
}
Status main_clear_trusted_devices() { return done(trusted_devices(ipc::Unit<"Clear">{})); }

// ---- thin delegations

Result<std::string> main_get_connect_status() { return ui_interface::main_get_connect_status(); }
Status main_check_connect_status() {
  ui_interface::main_check_connect_status();
  return {};
}
Status main_check_mouse_time() {
  ui_interface::main_check_mouse_time();
  return {};
}
Result<double> main_get_mouse_time() { return ui_interface::main_get_mouse_time(); }
Result<std::string> main_get_displays() { return ui_interface::main_get_displays(); }
Result<std::string> main_get_main_display() { return ui_interface::main_get_main_display(); }
Result<std::string> main_get_langs() { return ui_interface::main_get_langs(); }
Result<std::string> main_get_login_device_info() { return ui_interface::main_get_login_device_info(); }
Result<std::string> main_get_new_version() { return ui_interface::main_get_new_version(); }
Result<std::vector<std::string>> main_get_sound_inputs() { return ui_interface::main_get_sound_inputs(); }
Result<std::string> main_get_temporary_password() { return ui_interface::main_get_temporary_password(); }
Status main_update_temporary_password() {
  ui_interface::main_update_temporary_password();
  return {};
}
Result<bool> main_set_permanent_password_with_result(std::string password) {
  const bool ok = ui_interface::main_set_permanent_password_with_result(password);
  sodium_memzero(password.data(), password.size());
  return ok;
}
Result<std::string> main_get_unlock_pin() { return ui_interface::main_get_unlock_pin(); }
Status main_http_request(std::string url, std::string method, std::optional<std::string> body, std::string header) {
  ui_interface::main_http_request(url, method, body.value_or(""), header);
  return {};
}
Result<std::optional<std::string>> main_get_http_status(std::string url) {
  return ui_interface::main_get_http_status(url);
}
Result<bool> option_synced() { return ui_interface::option_synced(); }
Result<std::string> main_handle_relay_id(std::string id) { return ui_interface::main_handle_relay_id(id); }
Result<std::string> get_local_kb_layout_type() { return cfg::get_local_kb_layout_type(); }
Status set_local_kb_layout_type(std::string kb_layout_type) {
  cfg::set_local_kb_layout_type(std::move(kb_layout_type));
  return {};
}
Result<std::string> main_get_last_remote_id() { return cfg::main_get_last_remote_id(); }
Result<std::string> main_get_env(std::string key) {
  // The override the core keeps stands for the process environment.
  if (key == "IS_TERMINAL_ADMIN") return client::terminal_admin_override().value_or("");
  const char* v = std::getenv(key.c_str());
  return std::string(v ? v : "");
}

// ---- start-up and identity

Status main_init(std::string app_dir, std::string custom_client_config) {
  (void)app_dir;  // stored by nothing that reads it back
  if (sodium_init() < 0) KMR_LOG_ERROR(kCommonLogger, "Failed to initialize libsodium");
  static std::once_flag once;
  bool spawned = true;
  std::call_once(once, [&] {
    spawned = common::spawn_owned_thread([] {
      client::OnlineQueryEnv env;
      env.push_global_event = [](std::string_view channel, std::string json) { push_global_event(channel, json); };
      client::query_peer_online_states(std::move(env));
    });
  });
  if (!spawned) return kmr_common::make_error("failed to spawn thread");
  if (!custom_client_config.empty()) {
    common::read_custom_client(custom_client_config);
  } else {
    common::read_custom_client_file();
  }
  process_shortcuts().reload_config();
  return {};
}
Result<std::string> translate(std::string name, std::string locale) { return common::translate_locale(name, locale); }
Result<std::string> main_get_my_id() { return ipc::get_id(); }
Status main_change_id(std::string new_id) {
  ui_interface::main_change_id(new_id);
  return {};
}
Result<std::string> main_get_async_status() { return ui_interface::main_get_async_status(); }
Result<bool> main_is_root() { return common::get_active_username() == "root"; }
Result<bool> main_is_installed() { return common::is_installed(); }
Result<bool> main_is_using_public_server() { return ui_interface::get_option("custom-rendezvous-server").empty(); }
Result<bool> install_show_run_without_install() { return ui_interface::install_show_run_without_install(); }

// ---- constants of this platform

Result<int32_t> get_double_click_time() { return 500; }
Result<std::string> install_install_options() { return std::string("{}"); }
Result<std::string> install_install_path() { return std::string(); }
Result<std::string> main_get_printer_names() { return std::string(); }
Status install_install_me(std::string, std::string) { return kmr_common::make_error(std::string(common::kSelfInstallNotOffered)); }
Result<bool> main_has_file_clipboard() { return true; }
Result<bool> main_has_dadodur() { return true; }
// The shell sets skip-taskbar on the windows; nothing to switch here.
Result<bool> main_hide_dock() { return true; }
Result<uint64_t> main_max_encrypt_len() { return uint64_t{128}; }
Result<bool> main_current_is_wayland() { return false; }
Result<bool> main_has_vram() { return false; }
Result<bool> main_is_share_rdp() { return false; }
Result<bool> main_has_gpu_texture_render() { return false; }
Result<int32_t> get_next_texture_key() {
  static std::atomic<int32_t> next{0};
  return ++next;
}
Status main_set_home_dir(std::string) { return {}; }
Result<bool> main_is_installed_lower_version() { return false; }
Result<bool> main_is_login_wayland() { return false; }
Status main_on_main_window_close() { return {}; }
Status main_start_service() { return {}; }
Status main_start_dbus_server() { return {}; }
Status main_stop_service() { return {}; }
Status host_stop_system_key_propagate(bool) { return {}; }
Status main_set_share_rdp(bool) { return {}; }
Status main_check_dadodur() {
  ui_interface::main_check_dadodur();
  return {};
}
Status main_test_wallpaper(int32_t) { return {}; }
Result<bool> main_support_remove_wallpaper() { return false; }
Status main_create_shortcut(std::string) { return {}; }
Result<std::string> main_handle_wayland_screencast_restore_token(std::string, std::string) { return std::string(); }
Result<std::string> main_get_error() { return std::string(); }
Result<std::string> main_get_license() { return std::string(); }
Result<std::string> main_get_version() { return std::string(kmr_common::kBuildVersion); }
// The same date --build-date prints: a rebuild of one commit gives the same bytes.
Result<std::string> main_get_build_date() { return std::string(kmr_common::kBuildDate); }
Result<std::string> main_deploy_device(std::string, std::string, std::string) {
  return std::string("Deployment is not supported on this platform.");
}

}  // namespace marivolte::ux::api
