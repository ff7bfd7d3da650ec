// A recording core for UI tests: option stores in maps, fixed answers, and a
// log of every call that changes something, one text a call.
#pragma once

#include <QMap>
#include <QStringList>

#include <set>
#include <vector>

#include "ui/testing/core_binding_stub.hpp"
#include "ui/testing/host_window_stub.hpp"
#include "ui/testing/multi_window_manager_stub.hpp"
#include "ui/testing/window_frames_stub.hpp"

namespace veltrano::ui::testing {

class RecordingCore final : public CoreBinding {
 public:
  QMap<QString, QString> options, localOptions, buildinOptions, common, translations;
  bool customClient = false, incomingOnly = false, outgoingOnly = false, installed = false, superUser = true;
  qint64 mouseTime = 0;
  int doubleClickMs = 500;
  QStringList calls;

  QString translate(const QString& name, const QString&) override {
    calls << "translate " + name;
    return translations.value(name, name);
  }
  QString main_get_option(const QString& k) override { return options.value(k); }
  QString main_get_option_sync(const QString& k) override { return options.value(k); }
  void main_set_option(const QString& k, const QString& v) override {
    calls << "main_set_option " + k + "=" + v;
    options[k] = v;
  }
  QString main_get_local_option(const QString& k) override { return localOptions.value(k); }
  void main_set_local_option(const QString& k, const QString& v) override {
    calls << "main_set_local_option " + k + "=" + v;
    localOptions[k] = v;
  }
  QString main_get_buildin_option(const QString& k) override { return buildinOptions.value(k); }
  bool main_is_option_fixed(const QString&) override { return false; }
  bool is_custom_client() override { return customClient; }
  QString main_get_app_name_sync() override { return customClient ? "Custom" : "Veltrano"; }
  bool is_incoming_only() override { return incomingOnly; }
  bool is_outgoing_only() override { return outgoingOnly; }
  bool main_is_installed() override { return installed; }
  bool main_check_super_user_permission() override {
    calls << "main_check_super_user_permission";
    return superUser;
  }
  QString main_get_common(const QString& k) override { return common.value(k); }
  void main_check_mouse_time() override { calls << "main_check_mouse_time"; }
  qint64 main_get_mouse_time() override { return mouseTime; }
  void main_change_theme(const QString& dark) override { calls << "main_change_theme " + dark; }
  void session_set_common(const QString& id, const QString& k, const QString& v) override {
    calls << "session_set_common " + id + " " + k + "=" + v;
  }
  int get_double_click_time() override { return doubleClickMs; }
  QString main_get_peer_option_sync(const QString& id, const QString& name) override {
    return options.value("peer:" + id + ":" + name);
  }
  QStringList changes() const {
    QStringList out;
    for (const auto& c : calls)
      if (!c.startsWith("translate ")) out << c;
    return out;
  }
};

class FakeHostWindow final : public HostWindow {
 public:
  bool maximized = false, fullScreen = false, hidden = false;
  int fullScreenQueriesLeft = 0;  // queries that still answer true after leaving
  QStringList calls;
  bool isMaximized() override { return maximized; }
  void maximize() override { calls << "maximize"; maximized = true; }
  void unmaximize() override { calls << "unmaximize"; maximized = false; }
  void minimize() override { calls << "minimize"; }
  bool isFullScreen() override {
    if (!fullScreen && fullScreenQueriesLeft > 0) {
      --fullScreenQueriesLeft;
      return true;
    }
    return fullScreen;
  }
  void setFullScreen(bool on) override { calls << (on ? "fullscreen on" : "fullscreen off"); fullScreen = on; }
  void hide() override { calls << "hide"; hidden = true; }
  void startDragging() override { calls << "startDragging"; }
  void setMovable(bool m) override { calls << (m ? "movable" : "not movable"); }
};

class FakeWindows final : public MultiWindowManager {
 public:
  std::set<int> active{0};
  QStringList calls;
  void call(int windowId, const QString& method, const QJsonObject& arg) override {
    QStringList parts;
    for (auto it = arg.begin(); it != arg.end(); ++it) parts << it.key() + "=" + it.value().toVariant().toString();
    calls << QString("%1 %2 {%3}").arg(windowId).arg(method, parts.join(","));
  }
  void registerActiveWindow(int id) override { active.insert(id); }
  void unregisterActiveWindow(int id) override { active.erase(id); }
  std::set<int> activeWindows() const override { return active; }
};

class FakeFrames final : public WindowFrames {
 public:
  QStringList saves;
  void saveWindowPosition(WindowType type, std::optional<int> id, bool flush) override {
    saves << QString("%1 %2 %3").arg(static_cast<int>(type)).arg(id ? QString::number(*id) : "-").arg(flush ? "flush" : "");
  }
  QString getDesktopTabLabel(const QString& peerId, const QString& alias) override {
    return alias.isEmpty() ? peerId : alias;
  }
};

}  // namespace veltrano::ui::testing
