#include "ui/models/platform_ffi.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStandardPaths>
#include <QSysInfo>

namespace veltrano::ui {

void PlatformFFI::init(const QString& appType, int windowId, std::function<void()> done) {
  appType_ = appType;
  qInfo().noquote() << "initializing FFI" << appType;
  documentsDir_ = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (isMain()) core_.main_start_ipc_url_server();
  const QString stream = appType == QLatin1String("remote") ? QStringLiteral("remote,%1").arg(windowId) : appType;
  core_.start_global_event_stream(stream, [this, alive = std::weak_ptr<bool>(alive_)](const QVariant& item) {
                      if (!alive.expired()) onGlobalEvent(item.toString());
                    });
  const QString guid = QString::fromUtf8(QSysInfo::machineUniqueId());
  const QString name = QSysInfo::machineHostName();
  qInfo().noquote() << ("_appType:" + appType + ",info1-id:" + guid + ",info2-name:" + name + ",dir:" + documentsDir_);

  // The rest runs in order, each step after the previous one's answer.
  CoreBridge* core = &core_;
  auto rest = [core, guid, name, dir = documentsDir_, done = std::move(done)] {
    core->main_device_id(guid, [core, name, dir, done] {
      core->main_device_name(name, [core, dir, done] {
        core->main_set_home_dir(QString(), [core, dir, done] {
          core->main_init(dir, QString(), [done] {
            if (done) done();
          });
        });
      });
    });
  };
  if (appType == QLatin1String("cm")) core_.cm_init(std::move(rest));
  else rest();
}

bool PlatformFFI::registerEventHandler(const QString& name, const QString& tag, Handler h, bool replace) {
  qInfo().noquote() << "registerEventHandler" << name << tag;
  auto& list = handlers_[name];
  for (auto& [t, old] : list) {
    if (t != tag) continue;
    if (!replace) return false;
    old = std::move(h);
    return true;
  }
  list.emplace_back(tag, std::move(h));
  return true;
}

void PlatformFFI::unregisterEventHandler(const QString& name, const QString& tag) {
  qInfo().noquote() << "unregisterEventHandler" << name << tag;
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return;
  std::erase_if(it->second, [&](const auto& p) { return p.first == tag; });
}

bool PlatformFFI::tryHandle(const QJsonObject& event) {
  auto it = handlers_.find(event.value(QStringLiteral("name")).toString());
  if (it == handlers_.end() || it->second.empty()) return false;
  const auto copy = it->second;  // a handler may (un)register others
  for (const auto& [tag, h] : copy) {
    if (h) h(event);
  }
  return true;
}

void PlatformFFI::onGlobalEvent(const QString& json) {
  QJsonParseError err{};
  const auto doc = QJsonDocument::fromJson(json.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    qWarning().noquote() << "json.decode fail():" << (err.error != QJsonParseError::NoError ? err.errorString() : "not an object");
    return;
  }
  const auto event = doc.object();
  if (!tryHandle(event) && callback_) callback_(event);
}

}  // namespace veltrano::ui
