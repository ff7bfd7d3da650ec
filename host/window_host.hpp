// The host's multi-window facility and method channel (see
// ui/common/host_window.hpp). Window 0 is the main window, made at start;
// createWindow makes further frameless top-level windows and starts a UI
// instance in each through the starter that App registers.
//
// Threading: GUI thread only; method calls are delivered queued.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <map>
#include <memory>
#include <vector>

#include "ui/common/core_bridge.hpp"
#include "ui/common/host_window.hpp"

namespace veltrano::host {

class WindowHost : public ui::HostWindow {
 public:
  // Starts the UI instance of a new window: its id and its argument list.
  using Starter = std::function<void(int id, const QStringList& args)>;
  WindowHost();
  ~WindowHost() override;
  void setStarter(Starter s) { starter_ = std::move(s); }
  // The process's core, for the method calls that reach the machine (the
  // native relative mouse); without one they answer null.
  void setCore(std::shared_ptr<ui::CoreBridge> core) { core_ = std::move(core); }

  int createWindow(const QString& argText) override;
  QWidget* window(int id) override;
  QList<int> subWindowIds() const override;
  void setPreventClose(int id, bool prevent) override;
  int addEventListener(int id, EventListener listener) override;
  void removeEventListener(int id, int token) override;
  void setMethodHandler(int id, MethodHandler handler) override;
  void invokeMethod(int targetId, const QString& method, const QVariant& arg, int fromWindowId,
                    Answer answer = {}) override;
  QList<ui::ScreenInfo> screens() const override;
  QVariant platformCall(const QString& method, const QVariantMap& arg) override;
  ui::PixelbufferRegistry* pixelbufferTextures() override;

 private:
  struct Entry {
    QPointer<QWidget> widget;
    bool preventClose = false;
    std::vector<std::pair<int, EventListener>> listeners;
    MethodHandler handler;
  };
  QWidget* make(int id);
  friend class WindowEvents;
  std::map<int, Entry> windows_;
  // Queued calls run in its context: those still pending when the host goes are dropped.
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
  int nextId_ = 1;
  int nextToken_ = 1;
  Starter starter_;
  std::shared_ptr<ui::CoreBridge> core_;
};

}  // namespace veltrano::host
