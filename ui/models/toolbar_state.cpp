#include "ui/models/toolbar_state.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUuid>
#include <memory>

#include "ui/common/core_bridge.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {
namespace {

QByteArray sessionBytes(const QString& sessionId) { return QUuid::fromString(sessionId).toRfc4122(); }

}  // namespace

ToolbarState::ToolbarState(UiEngine& engine) : ToolbarState(engine.core()) {}

ToolbarState::ToolbarState(CoreBridge& core) : core_(&core) {
  const QString text = core.get_local_ux_option(QString::fromLatin1(kToolbarPinOption));
  if (text.isEmpty()) return;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    qWarning().noquote() << "Failed to decode toolbar state " + (doc.isObject() ? err.errorString() : "not an object");
    return;
  }
  const QJsonValue v = doc.object().value("pin");
  if (v.isUndefined()) return;
  if (!v.isBool()) {
    qWarning().noquote() << "Failed to decode toolbar state \"pin\" is not a truth value";
    return;
  }
  pin_ = v.toBool();
}

void ToolbarState::init(const QString& sessionId, std::function<void()> done) {
  if (initialized_ || initializing_) return;
  if (core_ == nullptr) {
    initialized_ = true;
    emit changed();
    if (done) done();
    return;
  }
  initializing_ = true;
  // Both reads go out at once; the state is initialized when both answered.
  auto left = std::make_shared<int>(2);
  QPointer<ToolbarState> self(this);
  auto finish = [self, left, done] {
    if (--*left != 0 || !self) return;
    self->initializing_ = false;
    self->initialized_ = true;
    emit self->changed();
    if (done) done();
  };
  const QByteArray sid = sessionBytes(sessionId);
  core_->session_get_toggle_option(sid, "collapse_toolbar", [self, finish](std::optional<bool> v) {
    if (self) self->collapse_ = v.value_or(false);
    finish();
  });
  core_->session_get_toggle_option(sid, "hide-toolbar", [self, finish](std::optional<bool> v) {
    if (self) self->hide_ = v.value_or(false);
    finish();
  });
}

void ToolbarState::toggle(const QString& sessionId, const char* name) {
  if (core_ != nullptr) core_->session_toggle_option(sessionBytes(sessionId), QString::fromLatin1(name));
}

void ToolbarState::switchHide(const QString& sessionId) {
  toggle(sessionId, "hide-toolbar");
  hide_ = !hide_;
  emit hideChanged(sessionId, hide_);
  emit changed();
}

void ToolbarState::switchCollapse(const QString& sessionId) {
  toggle(sessionId, "collapse_toolbar");
  collapse_ = !collapse_;
  emit changed();
}

void ToolbarState::setCollapse(bool on) {
  if (collapse_ == on) return;
  collapse_ = on;
  emit changed();
}

void ToolbarState::switchPin() {
  pin_ = !pin_;
  if (core_ != nullptr) {
    const QByteArray text = QJsonDocument(QJsonObject{{"pin", pin_}}).toJson(QJsonDocument::Compact);
    core_->set_local_ux_option(QString::fromLatin1(kToolbarPinOption), QString::fromUtf8(text));
  }
  emit changed();
}

qint64& togglePrivacyModeTime(UiEngine& engine) {
  auto* t = findInstance<qint64>(engine, "toggle_privacy_mode_time");
  if (t == nullptr) {
    auto made = std::make_shared<qint64>(0);
    t = made.get();
    putInstance(engine, "toggle_privacy_mode_time", made);
  }
  return *t;
}

}  // namespace veltrano::ui
