// Stand-in for the UI shell's multi-window manager until it lands: calls into
// other windows and the active-window set.
#pragma once

#include <QJsonObject>
#include <QString>

#include <set>

namespace veltrano::ui {

class MultiWindowManager {
 public:
  virtual ~MultiWindowManager() = default;
  virtual void call(int windowId, const QString& method, const QJsonObject& arg) = 0;
  virtual void registerActiveWindow(int windowId) = 0;
  virtual void unregisterActiveWindow(int windowId) = 0;
  virtual std::set<int> activeWindows() const = 0;
};

}  // namespace veltrano::ui
