#include "ui/models/settings_model.hpp"

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

namespace {
const QString kWaylandTokenKey = QStringLiteral("wayland-restore-token");
}

bool SettingsModel::outgoingOnly() { return engine_->core().is_outgoing_only(); }
bool SettingsModel::incomingOnly() { return engine_->core().is_incoming_only(); }
bool SettingsModel::settingsDisabled() { return engine_->core().is_disable_settings(); }
bool SettingsModel::accountDisabled() { return engine_->core().is_disable_account(); }
bool SettingsModel::installed() { return engine_->core().main_is_installed(); }
bool SettingsModel::daemonInstalled() { return engine_->core().main_is_installed_daemon(false); }

QString SettingsModel::option(const QString& key) { return engine_->core().main_get_option_sync(key); }
void SettingsModel::setOption(const QString& key, const QString& value) { engine_->core().main_set_option(key, value); }
QString SettingsModel::userDefault(const QString& key) { return engine_->core().main_get_user_default_option(key); }
void SettingsModel::setUserDefault(const QString& key, const QString& value, Done done) {
  engine_->core().main_set_user_default_option(key, value, std::move(done));
}
bool SettingsModel::textureRender() { return engine_->core().main_get_use_texture_render(); }
bool SettingsModel::permanentPasswordSet() {
  return engine_->core().main_get_common_sync("permanent-password-set") == QLatin1String("true");
}
QString SettingsModel::unlockPin() { return engine_->core().main_get_unlock_pin(); }
bool SettingsModel::has2fa() { return engine_->core().main_has_valid_2fa_sync(); }
bool SettingsModel::hasBot() { return engine_->core().main_has_valid_bot_sync(); }

void SettingsModel::proxy(std::function<void(const QStringList&)> done) {
  engine_->core().main_get_socks([done = std::move(done)](const QStringList& a) { done(a); });
}
void SettingsModel::setProxy(const QString& server, const QString& user, const QString& password, Done done) {
  engine_->core().main_set_socks(server, user, password, std::move(done));
}
int SettingsModel::maxPasswordLength() { return static_cast<int>(engine_->core().main_max_encrypt_len()); }
void SettingsModel::testServer(const QString& address, Text done) {
  engine_->core().main_test_if_valid_server(address, false, [done = std::move(done)](const QString& r) { done(r); });
}
void SettingsModel::usingPublicServer(std::function<void(bool)> done) {
  engine_->core().main_is_using_public_server(std::move(done));
}

void SettingsModel::languages(Text done) {
  engine_->core().main_get_langs([done = std::move(done)](const QString& a) { done(a); });
}
void SettingsModel::changeLanguage(const QString& lang) { engine_->core().main_change_language(lang); }
bool SettingsModel::hasHardwareCodec() {
  return engine_->core().main_has_dadodur() || engine_->core().main_has_vram();
}
void SettingsModel::checkHardwareCodec() { engine_->core().main_check_dadodur(); }
QString SettingsModel::privacyModeImpls() { return engine_->core().main_supported_privacy_mode_impls(); }
QString SettingsModel::defaultPrivacyModeImpl() { return engine_->core().main_default_privacy_mode_impl(); }
QString SettingsModel::inputSources() { return engine_->core().main_supported_input_source(); }
QString SettingsModel::hardwareDecodings() { return engine_->core().main_supported_hwdecodings(); }

QString SettingsModel::recordingDirectory() { return engine_->core().main_video_save_directory(false); }
void SettingsModel::waylandSelection(Text done) {
  engine_->core().main_handle_wayland_screencast_restore_token(kWaylandTokenKey, "get",
                                                               [done = std::move(done)](const QString& a) { done(a); });
}
void SettingsModel::clearWaylandSelection(Text done) {
  engine_->core().main_handle_wayland_screencast_restore_token(kWaylandTokenKey, "clear",
                                                               [done = std::move(done)](const QString& a) { done(a); });
}
void SettingsModel::canRemoveWallpaper(std::function<void(bool)> done) {
  engine_->core().main_support_remove_wallpaper(std::move(done));
}
void SettingsModel::testWallpaper(int seconds) { engine_->core().main_test_wallpaper(seconds); }

void SettingsModel::about(AboutText what, Text done) {
  auto answer = [done = std::move(done)](const QString& a) { done(a); };
  CoreBridge& core = engine_->core();
  switch (what) {
    case AboutText::version: return core.main_get_version(std::move(answer));
    case AboutText::buildDate: return core.main_get_build_date(std::move(answer));
    case AboutText::fingerprint: return core.main_get_fingerprint(std::move(answer));
    case AboutText::id: return core.main_get_my_id(std::move(answer));
  }
}
QString SettingsModel::avatarUrl(const QString& avatar) { return engine_->core().main_resolve_avatar_url(avatar); }

}  // namespace veltrano::ui
