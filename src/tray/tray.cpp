#include "tray/tray.hpp"

#include <filesystem>

#include "common/custom_client.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/translate.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "platform/delegate.hpp"
#include "platform/service_jobs.hpp"

namespace marivolte::tray {

namespace tray_resources {
extern const unsigned char kIconPng[];
extern const size_t kIconPngSize;
}  // namespace tray_resources

TrayHooks process_tray_hooks() {
  TrayHooks h;
  h.builtin_setting = [](std::string_view k) { return common::get_builtin_setting(k); };
  h.translate = [](std::string_view k) { return common::translate_sys_locale(k); };
  h.stop_service = [] { return platform::uninstall_service(false, false); };
  h.open = [] { platform::handle_reopen_icon_click(); };
  return h;
}

platform::TraySpec tray_spec(const TrayHooks& hooks) {
  platform::TraySpec spec;
  spec.tooltip = kmr_common::config::APP_NAME().get() + " " + hooks.translate("Service is running");
  spec.icon_png.assign(tray_resources::kIconPng, tray_resources::kIconPng + tray_resources::kIconPngSize);
  if (auto exe = common::current_exe())
    spec.icon_path = (exe->parent_path() / "../Resources/ux_assets/assets/icon.png").string();
  spec.show_icon = hooks.builtin_setting("hide-tray") != "Y";
  spec.items.push_back({std::string(kOpenItem), hooks.translate("Open")});
  if (hooks.builtin_setting("hide-stop-service") != "Y")
    spec.items.push_back({std::string(kStopServiceItem), hooks.translate("Stop service")});
  spec.on_item = [stop = hooks.stop_service, open = hooks.open](const std::string& id) {
    // Not installed: nothing to stop, and the tray has no reason to stay.
    if (id == kStopServiceItem) return stop && stop();
    if (id == kOpenItem && open) open();
    return true;
  };
  spec.on_started = hooks.on_started;
  return spec;
}

kmr_common::Result<int> make_tray(const TrayHooks& hooks, const std::string& display) {
  return platform::run_tray_loop(tray_spec(hooks), display);
}

}  // namespace marivolte::tray
