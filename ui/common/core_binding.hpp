// A typed face of CoreBridge: one function per bridge function this part of
// the UI calls, named after it, each a call by name through the one binding.
// It holds only a reference, so it is made where needed
// (`CoreBinding core(engine.core())`). A function the core does not export
// answers null, which reads as "", false or 0 here. Reads are the table's
// sync functions; the table's async setters are sent without waiting, and
// its async reads answer through `done` (queued on the GUI thread).
// Threading: GUI thread only, as CoreBridge.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QtGlobal>
#include <functional>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {

class CoreBinding {
 public:
  explicit CoreBinding(CoreBridge& bridge) : bridge_(bridge) {}

  QString translate(const QString& name, const QString& locale) { return text("translate", {name, locale}); }
  // The async main_get_option of the table, read through its sync twin.
  QString main_get_option(const QString& key) { return text("main_get_option_sync", {key}); }
  QString main_get_option_sync(const QString& key) { return text("main_get_option_sync", {key}); }
  void main_set_option(const QString& key, const QString& value) { act("main_set_option", {key, value}); }
  // For a caller that shows a failed store: `done` gets the core's error
  // text, empty once stored.
  void main_set_option(const QString& key, const QString& value, std::function<void(const QString& error)> done) {
    bridge_.callChecked(QStringLiteral("main_set_option"), {key, value},
                        [done = std::move(done)](const CallResult& r) {
                          if (done) done(r.error);
                        });
  }
  QString main_get_local_option(const QString& key) { return text("main_get_local_option", {key}); }
  void main_set_local_option(const QString& key, const QString& value) { act("main_set_local_option", {key, value}); }
  QString main_get_buildin_option(const QString& key) { return text("main_get_buildin_option", {key}); }
  bool main_is_option_fixed(const QString& key) { return flag("main_is_option_fixed", {key}); }
  bool is_custom_client() { return flag("is_custom_client", {}); }
  QString main_get_app_name_sync() { return text("main_get_app_name_sync", {}); }
  bool is_incoming_only() { return flag("is_incoming_only", {}); }
  bool is_outgoing_only() { return flag("is_outgoing_only", {}); }
  bool main_is_installed() { return flag("main_is_installed", {}); }
  // Shows the system's administrator prompt; `done` gets whether it was granted.
  void main_check_super_user_permission(std::function<void(bool)> done) {
    bridge_.call(QStringLiteral("main_check_super_user_permission"), {},
                 [done = std::move(done)](const QVariant& v) { done(v.toBool()); });
  }
  // The async main_get_common of the table, read through its sync twin.
  QString main_get_common(const QString& key) { return text("main_get_common_sync", {key}); }
  void main_check_mouse_time() { act("main_check_mouse_time", {}); }
  qint64 version_to_number(const QString& v) { return bridge_.callSync(QStringLiteral("version_to_number"), {v}).toLongLong(); }
  void main_get_mouse_time(std::function<void(qint64)> done) {
    bridge_.call(QStringLiteral("main_get_mouse_time"), {},
                 [done = std::move(done)](const QVariant& v) { done(v.toLongLong()); });
  }
  void main_change_theme(const QString& dark) { act("main_change_theme", {dark}); }
  // The session id as the core takes it: its 16 bytes.
  void session_set_common(const QByteArray& sessionId, const QString& key, const QString& value) {
    act("session_set_common", {sessionId, key, value});
  }
  int get_double_click_time() { return bridge_.callSync(QStringLiteral("get_double_click_time"), {}).toInt(); }
  QString main_get_peer_option_sync(const QString& id, const QString& name) {
    return text("main_get_peer_option_sync", {id, name});
  }

 private:
  QString text(const char* name, const QVariantList& args) {
    return bridge_.callSync(QString::fromLatin1(name), args).toString();
  }
  bool flag(const char* name, const QVariantList& args) {
    return bridge_.callSync(QString::fromLatin1(name), args).toBool();
  }
  void act(const char* name, const QVariantList& args) { bridge_.call(QString::fromLatin1(name), args); }
  CoreBridge& bridge_;
};

}  // namespace veltrano::ui
