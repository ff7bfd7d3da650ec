#include "ui/models/cm_client_actions.hpp"

#include <QPointer>

#include "ui/common/core_bridge.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

bool allowRemoteCMModification(UiEngine& engine) {
  return mainGetLocalBoolOptionSync(engine, QStringLiteral("allow-remote-cm-modification"));
}

void checkClickTime(UiEngine& engine, int connId, std::function<void()> action) {
  if (allowRemoteCMModification(engine)) {
    action();
    return;
  }
  const qint64 clicked = engine.clock->nowMs();
  QPointer<UiEngine> e(&engine);
  engine.core().cm_check_click_time(connId, [e, clicked, action] {
    if (!e) return;
    e->clock->after(kRemoteClickWindowMs, [e, clicked, action] {
      if (!e) return;
      e->core().cm_get_click_time([clicked, action](double remote) {
        if (static_cast<double>(clicked) - remote > kRemoteClickWindowMs) action();
      });
    });
  });
}

bool CmClientActions::permissionChangeEnabled() {
  return engine_->core().main_get_buildin_option(QStringLiteral("enable-perm-change-in-accept-window")) != QLatin1String("N");
}
bool CmClientActions::privacyModeSupported() {
  return engine_->core().main_supported_privacy_mode_impls() != QLatin1String("[]");
}
bool CmClientActions::canElevate() { return engine_->core().cm_can_elevate(); }

void CmClientActions::switchPermission(int connId, const QString& name, bool enabled, std::function<void()> done) {
  engine_->core().cm_switch_permission(connId, name, enabled, std::move(done));
}
void CmClientActions::clientsState(std::function<void(const QString&)> done) {
  engine_->core().cm_get_clients_state([done = std::move(done)](const QString& a) { done(a); });
}
void CmClientActions::elevate(int connId) { engine_->core().cm_elevate_portable(connId); }
void CmClientActions::close(int connId) { engine_->core().cm_close_connection(connId); }
void CmClientActions::removeDisconnected(int connId, std::function<void(quint64)> done) {
  QPointer<UiEngine> e(engine_);
  engine_->core().cm_remove_disconnected_connection(connId, [e, done = std::move(done)] {
    if (!e) return;
    e->core().cm_get_clients_length([done](quint64 n) { done(n); });
  });
}
void CmClientActions::answerVoiceCall(int connId, bool accept) { engine_->core().cm_handle_incoming_voice_call(connId, accept); }
void CmClientActions::closeVoiceCall(int connId) { engine_->core().cm_close_voice_call(connId); }
void CmClientActions::switchBack(int connId) { engine_->core().cm_switch_back(connId); }
void CmClientActions::sendChat(int connId, const QString& text) { engine_->core().cm_send_chat(connId, text); }
void CmClientActions::hideCm(std::function<void(bool)> done) {
  engine_->core().cm_get_config(QStringLiteral("hide_cm"), [done = std::move(done)](const QString& v) {
    done(v == QLatin1String("true"));
  });
}

}  // namespace veltrano::ui
