// The binding of one UI engine to the core: starts the engine's side of the
// core (init), subscribes to the window's global event stream and hands each
// event to the handlers registered under its name, else to the default
// callback (the event dispatcher).
//
// Lifecycle: made by the UiEngine; init once, before any session model.
// Threading: GUI thread only; stream items arrive queued there.
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {

class PlatformFFI {
 public:
  using Handler = std::function<void(const QJsonObject& event)>;
  explicit PlatformFFI(CoreBridge& core) : core_(core) {}

  // windowId: this window's id, for the "remote,<id>" stream of a remote window.
  void init(const QString& appType, int windowId, std::function<void()> done = {});
  const QString& appType() const { return appType_; }
  bool isMain() const { return appType_ == QLatin1String("main"); }
  CoreBridge& core() { return core_; }

  bool registerEventHandler(const QString& name, const QString& tag, Handler h, bool replace = false);
  void unregisterEventHandler(const QString& name, const QString& tag);
  void setEventCallback(Handler h) { callback_ = std::move(h); }
  bool tryHandle(const QJsonObject& event);
  // One global stream item (a JSON text).
  void onGlobalEvent(const QString& json);

  bool invokeMethod(const QString&, const QVariant& = {}) { return false; }

 private:
  CoreBridge& core_;
  QString appType_;
  QString documentsDir_;
  // Per name, the handlers in registration order.
  std::map<QString, std::vector<std::pair<QString, Handler>>> handlers_;
  Handler callback_;
  // The global stream outlives this object; its items check this first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
