#include "ui/models/home_page_model.hpp"

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

bool HomePageModel::incomingOnly() { return engine_->core().is_incoming_only(); }
bool HomePageModel::outgoingOnly() { return engine_->core().is_outgoing_only(); }
bool HomePageModel::settingsDisabled() { return engine_->core().is_disable_settings(); }
bool HomePageModel::installed() { return engine_->core().main_is_installed(); }
QString HomePageModel::newVersion() { return engine_->core().main_get_new_version(); }
QString HomePageModel::buildinOption(const QString& key) { return engine_->core().main_get_buildin_option(key); }

void HomePageModel::myId(std::function<void(const Checked<QString>&)> done) {
  engine_->core().main_get_my_id_checked(std::move(done));
}
void HomePageModel::systemError(std::function<void(const Checked<QString>&)> done) {
  engine_->core().main_get_error_checked(std::move(done));
}
void HomePageModel::connectStatus(std::function<void(const QString&)> done) {
  engine_->core().main_get_connect_status(std::move(done));
}
void HomePageModel::lastRemoteId(std::function<void(const Checked<QString>&)> done) {
  engine_->core().main_get_last_remote_id_checked(std::move(done));
}
void HomePageModel::refreshTemporaryPassword() { engine_->core().main_update_temporary_password(); }

Checked<bool> HomePageModel::askCore(HomePermission p, bool prompt) {
  CoreBridge& core = engine_->core();
  switch (p) {
    case HomePermission::screenRecording: return core.main_is_can_screen_recording_checked(prompt);
    case HomePermission::processTrust: return core.main_is_process_trusted_checked(prompt);
    case HomePermission::inputMonitoring: return core.main_is_can_input_monitoring_checked(prompt);
    case HomePermission::daemon: return core.main_is_installed_daemon_checked(prompt);
  }
  return {};
}

bool HomePageModel::permissionMissing(HomePermission p) {
  const Checked<bool> v = askCore(p, false);
  return v.answered && !v.value;
}
bool HomePageModel::permissionGranted(HomePermission p) {
  const Checked<bool> v = askCore(p, false);
  return !v.answered || v.value;
}

QString HomePageModel::askPermission(HomePermission p) {
  CoreBridge& core = engine_->core();
  switch (p) {
    case HomePermission::screenRecording: core.main_is_can_screen_recording(true); return {};
    case HomePermission::processTrust: core.main_is_process_trusted(true); return {};
    case HomePermission::inputMonitoring: core.main_is_can_input_monitoring(true); return {};
    case HomePermission::daemon: return core.main_is_installed_daemon_checked(true).error;
  }
  return {};
}

bool HomePageModel::localPermanentPasswordSet() {
  return engine_->core().main_get_common_sync(QStringLiteral("local-permanent-password-set")) == QLatin1String("true");
}
bool HomePageModel::presetPermanentPasswordSet() {
  return engine_->core().main_get_common_sync(QStringLiteral("permanent-password-set")) == QLatin1String("true");
}
int HomePageModel::maxPasswordLength() { return static_cast<int>(engine_->core().main_max_encrypt_len()); }
void HomePageModel::setPermanentPassword(const QString& password, std::function<void(bool)> done) {
  engine_->core().main_set_permanent_password_with_result(password, std::move(done));
}

}  // namespace veltrano::ui
