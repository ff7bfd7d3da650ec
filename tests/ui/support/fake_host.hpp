// Fakes of the host's window facility for UI tests: a HostWindow whose every
// id is one test window and which records the method calls between windows
// ("0 hide {id=3}"), and window controls that record what the tab bar asks of
// its native window.
#pragma once

#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

#include "ui/common/host_window.hpp"
#include "ui/common/window_controls.hpp"

namespace veltrano::ui::testing {

class FakeHost final : public HostWindow {
 public:
  QWidget* own = nullptr;  // the window of every id
  QStringList calls;
  std::map<int, MethodHandler> handlers;
  QVariantList invokedArgs;  // the argument of each method call, in order
  QStringList created;  // the start arguments of the windows asked for
  std::function<int(const QString&)> onCreate;  // the new window's id; -1 when unset
  int createWindow(const QString& argText) override {
    created << argText;
    return onCreate ? onCreate(argText) : -1;
  }
  QWidget* window(int) override { return own; }
  QList<int> subWindowIds() const override { return subWindows; }
  QList<int> subWindows;
  // The answer of a window method call (unset: null).
  std::function<QVariant(int target, const QString& method, const QVariant& arg)> methodAnswer;
  void setPreventClose(int, bool) override {}
  int addEventListener(int, EventListener) override { return 0; }
  void removeEventListener(int, int) override {}
  void setMethodHandler(int id, MethodHandler h) override { handlers[id] = std::move(h); }
  void invokeMethod(int target, const QString& method, const QVariant& arg, int, Answer answer) override {
    QStringList parts;
    const QVariantMap m = arg.toMap();
    for (auto it = m.begin(); it != m.end(); ++it) parts << it.key() + "=" + it.value().toString();
    calls << QString("%1 %2 {%3}").arg(target).arg(method, parts.join(","));
    invokedArgs << arg;
    if (!answer) return;
    auto give = [this, answer, target, method, arg] { answer(methodAnswer ? methodAnswer(target, method, arg) : QVariant()); };
    if (holdAnswers) {
      heldAnswers.push_back(std::move(give));
    } else {
      give();
    }
  }
  // While set, the answers wait in `heldAnswers` until the test gives them.
  bool holdAnswers = false;
  std::vector<std::function<void()>> heldAnswers;
  QList<ScreenInfo> screens() const override { return screenList; }
  QList<ScreenInfo> screenList{ScreenInfo{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080), 1.0}};
  QVariant platformCall(const QString& method, const QVariantMap& arg) override {
    calls << "platform " + method;
    return platformAnswer ? platformAnswer(method, arg) : QVariant();
  }
  std::function<QVariant(const QString&, const QVariantMap&)> platformAnswer;
  PixelbufferRegistry* textures = nullptr;
  PixelbufferRegistry* pixelbufferTextures() override { return textures; }
};

class FakeWindowControls final : public WindowControls {
 public:
  bool maximized = false, fullScreen = false, hidden = false;
  int fullScreenQueriesLeft = 0;  // queries that still answer true after leaving
  QStringList calls;
  bool isMaximized() override { return maximized; }
  void maximize() override {
    calls << "maximize";
    maximized = true;
  }
  void unmaximize() override {
    calls << "unmaximize";
    maximized = false;
  }
  void minimize() override { calls << "minimize"; }
  bool isFullScreen() override {
    if (!fullScreen && fullScreenQueriesLeft > 0) {
      --fullScreenQueriesLeft;
      return true;
    }
    return fullScreen;
  }
  void setFullScreen(bool on) override {
    calls << (on ? "fullscreen on" : "fullscreen off");
    fullScreen = on;
  }
  void hide() override {
    calls << "hide";
    hidden = true;
  }
  void startDragging() override { calls << "startDragging"; }
  void startResizing(Qt::Edges edges) override { calls << QString("startResizing %1").arg(edges.toInt()); }
  void setMovable(bool m) override { calls << (m ? "movable" : "not movable"); }
};

}  // namespace veltrano::ui::testing
