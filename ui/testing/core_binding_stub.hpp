// Stand-in for the UI's binding of the bridge functions, until the core
// binding of the UI shell lands: one virtual per bridge function this code
// calls, named after it. Tests plug in RecordingCore.
// Threading: GUI thread; the answers of asynchronous functions are taken as
// already arrived.
#pragma once

#include <QString>
#include <QtGlobal>

namespace veltrano::ui {

class CoreBinding {
 public:
  virtual ~CoreBinding() = default;
  virtual QString translate(const QString& name, const QString& locale) = 0;
  virtual QString main_get_option(const QString& key) = 0;
  virtual QString main_get_option_sync(const QString& key) = 0;
  virtual void main_set_option(const QString& key, const QString& value) = 0;
  virtual QString main_get_local_option(const QString& key) = 0;
  virtual void main_set_local_option(const QString& key, const QString& value) = 0;
  virtual QString main_get_buildin_option(const QString& key) = 0;
  virtual bool main_is_option_fixed(const QString& key) = 0;
  virtual bool is_custom_client() = 0;
  virtual QString main_get_app_name_sync() = 0;
  virtual bool is_incoming_only() = 0;
  virtual bool is_outgoing_only() = 0;
  virtual bool main_is_installed() = 0;
  virtual bool main_check_super_user_permission() = 0;
  virtual QString main_get_common(const QString& key) = 0;
  virtual void main_check_mouse_time() = 0;
  virtual qint64 main_get_mouse_time() = 0;
  virtual void main_change_theme(const QString& dark) = 0;
  virtual void session_set_common(const QString& session_id, const QString& key, const QString& value) = 0;
  virtual int get_double_click_time() = 0;
  virtual QString main_get_peer_option_sync(const QString& id, const QString& name) = 0;
};

}  // namespace veltrano::ui
