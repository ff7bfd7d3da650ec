// The process's own connection environment: the configuration store, the
// password cells, the process-wide records and the real manager socket.
#include "server/connection/connection_env.hpp"

#include <sodium.h>

#include "auth_2fa/auth_2fa.hpp"
#include "common/custom_client.hpp"
#include "common/device_info.hpp"
#include "common/process.hpp"
#include "common/process_args.hpp"
#include "kmrs_http/sync.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/permanent_password.hpp"
#include "kmr_common/config/temporary_password.hpp"
#include "kmr_common/log/log.hpp"
#include "platform_base/console.hpp"
#include "platform_base/system_commands.hpp"
#include "protocol/login_password.hpp"
#include "server/terminal_service/terminal_service.hpp"
#include "server/video_qos/video_qos.hpp"

namespace marivolte::server::connection {

namespace {

namespace cfg = kmr_common::config;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

std::optional<protocol::Secret32> stored_permanent_hash() {
  namespace pp = cfg::permanent_password;
  auto [storage, salt] = cfg::Config::get_permanent_password_storage();
  std::optional<pp::Hash> h;
  if (!storage.empty()) {
    if (!pp::storage_is_usable(storage, salt)) return std::nullopt;
    h = pp::decode_hash_wrapped(storage);
    if (!h) {
      auto [text, opened] = pp::open_current_storage(storage);
      if (text.empty()) return std::nullopt;
      return protocol::password_hash(text, cfg::Config::get_permanent_password_salt());
    }
  } else {
    auto [preset, preset_salt] = cfg::Config::get_preset_password();
    if (preset.empty() || !pp::is_hash_storage(preset, preset_salt)) return std::nullopt;
    if (preset_salt.empty()) return protocol::password_hash(preset, cfg::Config::get_permanent_password_salt());
    h = pp::decode_hash(preset);
    if (!h) return std::nullopt;
  }
  protocol::Secret32 out{std::span<const uint8_t, 32>(*h)};
  sodium_memzero(h->data(), h->size());
  return out;
}

}  // namespace

ConnectionEnv process_connection_env() {
  ConnectionEnv e;
  e.option = [](std::string_view k) { return cfg::Config::get_option(k); };
  e.my_id = [] { return cfg::Config::get_id(); };
  e.salt = [] { return cfg::Config::get_permanent_password_salt(); };
  e.challenge = [] { return cfg::Config::get_auto_password(protocol::kChallengeLength); };
  e.temporary_enabled = [] { return cfg::password_security::temporary_enabled(); };
  e.temporary_password = [] { return cfg::password_security::temporary_password(); };
  e.rotate_temporary = [] {
    cfg::password_security::update_temporary_password();
    return cfg::password_security::temporary_password();
  };
  e.permanent_enabled = [] { return cfg::password_security::permanent_enabled(); };
  e.permanent_hash = [] { return stored_permanent_hash(); };
  e.logon_screen_password_allowed = [] { return false; };
  e.at_logon_or_locked = [] { return platform::console_is_root() || platform::is_screen_locked(); };
  e.is_background_server = [] { return common::is_server(); };
  // Another user's main window counts only when the console belongs to root.
  e.main_window_running = [] { return common::check_process("", common::get_active_username() != "root"); };
  e.hostname = [] { return common::get_host_name(); };
  e.username = [] { return platform::console_owner("-l"); };
  e.two_factor_enabled = [] { return auth_2fa::main_has_valid_2fa_sync(cfg::Config::get_option("2fa")); };
  e.verify_two_factor = [](std::string_view code) {
    return auth_2fa::verify_login_code(cfg::Config::get_option("2fa"), code,
                                       auth_2fa::unix_seconds(cfg::process_clock()));
  };
  e.two_factor_notice.code = [] {
    return auth_2fa::current_code(cfg::Config::get_option("2fa"), auth_2fa::unix_seconds(cfg::process_clock()));
  };
  e.two_factor_notice.bot = []() -> kmr_common::Result<std::optional<audit::BotSettings>> {
    KMR_TRY_ASSIGN(auto bot, auth_2fa::telegram_bot_from_json(cfg::Config::get_option("bot")));
    if (!bot) return std::optional<audit::BotSettings>();
    return std::optional<audit::BotSettings>(audit::BotSettings{bot->token, bot->chat_id});
  };
  e.two_factor_notice.post = [](std::string url, std::string body) {
    return auth_2fa::bot_api_post_with_status(std::move(url), std::move(body));
  };
  e.temporary_failures = &TemporaryPasswordFailures::global();
  e.failures = &LoginFailures::global();
  e.shared = &SharedState::global();
  e.unauthenticated = &UnauthenticatedConnections::global();
  e.qos = &video_qos::SharedVideoQoS::global();
  e.cm = process_cm_link_env();
  e.lock_screen = [] { KMR_LOG_INFO(logger, "screen lock after session end is not available on this machine"); };
  e.builtin = [](std::string_view k) { return common::get_builtin_setting(k); };
  e.run_me = [](const std::vector<std::string>& a, const std::string& input) { return common::run_me_with_input(a, input); };
  e.restart_system = [] {
    auto commands = platform::make_system_commands();
    return platform::restart_system(*commands);
  };
  e.take_print_job = [](std::string_view) { return std::optional<std::vector<uint8_t>>(); };  // no printer here
  e.cached_cursor = [](uint64_t) { return std::optional<kmr::CursorData>(); };
  e.terminal_service_flag = [](std::string_view service_id, std::string_view peer) {
    const auto refused = terminal_service::Registry::process()->service_flag(service_id, peer);
    return !refused ? 2 : (*refused ? 1 : 0);
  };
  e.input_times = &InputTimes::global();
  e.local_files = &::clipboard::local_file_server();
  e.clip_channels = &::clipboard::clip_file_channels();
  e.disconnect_requests = [] { return kmrs_http::subscribe_disconnect_requests(); };
  return e;
}

void fill_from_process(ConnectionEnv& e) {
  const bool any_missing = !e.option || !e.my_id || !e.salt || !e.challenge || !e.temporary_enabled ||
                           !e.temporary_password || !e.rotate_temporary || !e.permanent_enabled || !e.permanent_hash ||
                           !e.logon_screen_password_allowed || !e.at_logon_or_locked || !e.hostname || !e.username ||
                           !e.two_factor_enabled || !e.verify_two_factor || !e.temporary_failures || !e.failures ||
                           !e.shared || !e.unauthenticated || !e.qos || !e.lock_screen || !e.builtin || !e.run_me ||
                           !e.restart_system || !e.take_print_job || !e.cached_cursor || !e.terminal_service_flag ||
                           !e.input_times;
  if (!any_missing) return;
  ConnectionEnv p = process_connection_env();
  auto take = [](auto& mine, auto& theirs) {
    if (!mine) mine = std::move(theirs);
  };
  take(e.option, p.option);
  take(e.my_id, p.my_id);
  take(e.salt, p.salt);
  take(e.challenge, p.challenge);
  take(e.temporary_enabled, p.temporary_enabled);
  take(e.temporary_password, p.temporary_password);
  take(e.rotate_temporary, p.rotate_temporary);
  take(e.permanent_enabled, p.permanent_enabled);
  take(e.permanent_hash, p.permanent_hash);
  take(e.logon_screen_password_allowed, p.logon_screen_password_allowed);
  take(e.at_logon_or_locked, p.at_logon_or_locked);
  take(e.hostname, p.hostname);
  take(e.username, p.username);
  take(e.two_factor_enabled, p.two_factor_enabled);
  take(e.verify_two_factor, p.verify_two_factor);
  take(e.temporary_failures, p.temporary_failures);
  take(e.failures, p.failures);
  take(e.shared, p.shared);
  take(e.unauthenticated, p.unauthenticated);
  take(e.qos, p.qos);
  take(e.lock_screen, p.lock_screen);
  take(e.builtin, p.builtin);
  take(e.run_me, p.run_me);
  take(e.restart_system, p.restart_system);
  take(e.take_print_job, p.take_print_job);
  take(e.cached_cursor, p.cached_cursor);
  take(e.terminal_service_flag, p.terminal_service_flag);
  take(e.input_times, p.input_times);
}


}  // namespace marivolte::server::connection
