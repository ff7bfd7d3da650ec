// Bodies of the platform functions of the bridge: permission checks, the
// local pointer, the daemon's installation, the keyboard input source, the
// decoder's hardware formats, and the hand-overs that start this program
// again (links, installation, running without installing, the update check).
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/process_args.hpp"
#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "kmr_common/base/private_dirs.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/cursor.hpp"
#include "platform/gui_process.hpp"
#include "platform/keyboard_hook.hpp"
#include "platform/permissions.hpp"
#include "privacy_mode/registry.hpp"
#include "root_service/service_jobs.hpp"
#include "updater/update_check.hpp"
#include "ux/bridge.hpp"
#include "ux/event_streams.hpp"
#include "ux_ffi/bridge_api.hpp"
#include "variz/common/video_decoder.hpp"

namespace marivolte::ux::api {

using kmr_common::Result;
using kmr_common::Status;
namespace cfg = kmr_common::config;

namespace {

const kmr_common::log::Logger kInputSourceLogger{"vuzadozedid::keyboard::input_source"};
const kmr_common::log::Logger kUxLogger{"vuzadozedid::ux"};

kmr_common::Result<pid_t> run_me(const std::vector<std::string>& args) {
  const auto& f = bridge().run_me;
  return f ? f(args) : common::run_me(args);
}
kmr_common::Result<pid_t> run_me_with_input(const std::vector<std::string>& args, const std::string& input) {
  const auto& f = bridge().run_me_with_input;
  return f ? f(args, input) : common::run_me_with_input(args, input);
}

bool input_monitoring(bool prompt) {
  const auto& f = bridge().input_monitoring;
  return f ? f(prompt) : platform::is_can_input_monitoring(prompt);
}

void ensure_hook_thread() {
  const auto& f = bridge().keyboard_hook;
  if (f) {
    process_grab().ensure_hook_thread(f);
    return;
  }
  process_grab().ensure_hook_thread(
      [](platform::KeyboardHook::Callback cb) { return platform::make_keyboard_hook(std::move(cb)); });
}

// Starts this program again with `args`, then ends this one through the UI
// loop (never exit() on a worker: the loop's owners shut down in order).
void restart_as(const std::vector<std::string>& args) {
  if (auto r = run_me(args); !r.ok()) KMR_LOG_DEBUG(kUxLogger, "{}", r.error());
  platform::quit_gui();
}

}  // namespace

Status install_run_without_install() {
  restart_as({"--noinstall"});
  return {};
}

// A restart into `--install` would only print the refusal.
Status main_goto_install() { return kmr_common::make_error(std::string(common::kSelfInstallNotOffered)); }

Status main_set_input_source(ux_ffi::SessionIdArg session_id, std::string value) {
  auto current = main_get_input_source();
  if (!current.ok() || *current != value) {
    bool store = true;
    if (value == keyboard::kInputSourceHook) {
      if (!input_monitoring(false)) {
        KMR_LOG_ERROR(kInputSourceLogger, "change_input_source, is_can_input_monitoring() false");
        store = false;
      } else {
        ensure_hook_thread();
        process_grab().hook_input_enabled = true;
        process_grab().grab_for_session(session_id, true);  // also makes it the current session
      }
    } else if (value == keyboard::kInputSourceUi) {
      process_grab().grab_for_session(session_id, false);
      process_grab().hook_input_enabled = false;
    }
    if (store) cfg::set_local_ux_option("input-source", value);
  }
  if (auto s = find_session_by_id(session_id)) push_sync_peer_option(*s, session_id, "input_source");
  return {};
}

Status main_init_input_source() {
  if (input_monitoring(false)) {
    auto current = main_get_input_source();
    if (current.ok() && *current == keyboard::kInputSourceHook) process_grab().hook_input_enabled = true;
    ensure_hook_thread();
  } else {
    KMR_LOG_ERROR(kInputSourceLogger, "init_input_source, is_can_input_monitoring() false");
    cfg::set_local_ux_option("input-source", std::string(keyboard::kInputSourceUi));
  }
  return {};
}

Result<bool> main_is_can_input_monitoring(bool prompt) { return input_monitoring(prompt); }
Result<bool> main_is_can_screen_recording(bool prompt) { return platform::is_can_screen_recording(prompt); }
Result<bool> main_is_process_trusted(bool prompt) { return platform::is_process_trusted(prompt); }
Result<bool> main_check_super_user_permission() {
  auto r = platform::check_admin_authorization();
  if (!r.ok()) KMR_LOG_ERROR(kUxLogger, "no administrator rights: {}", r.error());
  return r;
}
Result<bool> main_set_cursor_position(int32_t x, int32_t y) { return platform::set_cursor_position(x, y); }
Result<bool> main_clip_cursor(int32_t left, int32_t top, int32_t right, int32_t bottom, bool enable) {
  return platform::clip_cursor(left, top, right, bottom, enable);
}
Result<bool> main_is_installed_daemon(bool prompt) {
  if (prompt) {
    // The home window's button shows the reason instead of doing nothing.
    if (auto why = root_service::install_service_possible(); !why.ok()) {
      KMR_LOG_ERROR(kUxLogger, "cannot install the service: {}", why.error());
      return kmr_common::make_error(why.error());
    }
  }
  return root_service::install_service(prompt);
}

Result<std::string> main_supported_hwdecodings() {
  const bool texture = cfg::LocalConfig::get_option("use-texture-render") == "Y";  // where main_set_local_option keeps it
  const auto d = variz::VideoDecoder::supported_decodings(std::nullopt, texture, std::nullopt, {});
  return nlohmann::json{{"h264", d.ability_h264 > 0}, {"h265", d.ability_h265 > 0}}.dump();
}

Result<std::string> main_default_privacy_mode_impl() { return privacy_mode::Registry::default_impl_key(); }

Status send_url_scheme(std::string url) {
  common::UrlLinkHandoff handoff;
  handoff.send = [](const std::string& link) { return ipc::send_url_scheme(link); };
  // The link goes through the new instance's standard input: its password
  // never stands on a command line.
  handoff.start_new_instance = [](const std::string& link) {
    if (auto r = run_me_with_input({"-"}, link); !r.ok()) KMR_LOG_ERROR(kUxLogger, "{}", r.error());
  };
  if (!common::run_url_link_thread(std::move(url), std::move(handoff)))
    return kmr_common::make_error("failed to spawn thread");
  return {};
}

Result<std::string> main_get_data_dir_ios(std::string app_dir) {
  (void)app_dir;  // stored by nothing that reads it back, as main_init's
  const auto dir = cfg::ConfigPaths::path("data");
  if (auto made = kmr_common::make_private_dirs(dir.parent_path()); !made.ok())  // the settings folder
    KMR_LOG_WARN(kUxLogger, "Failed to create data dir {}", made.error());
  if (auto made = common::ensure_private_dir(dir); !made.ok())
    KMR_LOG_WARN(kUxLogger, "Failed to create data dir {}", made.error());
  return dir.string();
}

Status main_get_software_update_url() {
  updater::UpdateCheckHooks hooks;
  hooks.base_url = bridge().update_base_url;
  hooks.push_global_event = [](std::string_view channel, std::string json) { (void)push_global_event(channel, json); };
  hooks.capture_me = bridge().capture_me;
  updater::main_get_software_update_url(cfg::LocalConfig::get_bool_option("enable-check-update"), std::move(hooks));
  return {};
}

}  // namespace marivolte::ux::api
