// The one session that the terminal tabs of a peer share: its controller
// (the FFI of kind terminal, its model: dialogs, peer info, permissions) and the terminal
// models by terminal id. Peer information re-opens every registered
// terminal; "terminal_response" goes to the model of its terminal id.
// Lifecycle: made and closed by the window's TerminalConnectionManager.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>

#include "ui/models/ffi.hpp"
#include "ui/models/session_controller.hpp"

namespace veltrano::ui {

class FfiModel;
class TerminalModel;
class UiEngine;

class TerminalSession {
 public:
  TerminalSession(UiEngine& engine, QWidget* dialogHost);
  ~TerminalSession();
  void start(const QString& peerId, FFI::Start s);
  // Disposes every registered model, then ends the core session.
  void close();
  bool closed() const;

  UiEngine& engine() { return engine_; }
  SessionController& session() { return *session_; }
  FFI& ffi() { return session_->ffi(); }
  FfiModel& model() { return session_->model(); }
  OverlayDialogManager& dialogs() { return session_->dialogs(); }
  const QString& peerId() const { return session_->ffi().id(); }
  // The peer's permission "clipboard"; an absent entry counts as granted.
  bool clipboardGranted() const;

  void registerTerminalModel(qint64 id, TerminalModel* m);
  void unregisterTerminalModel(qint64 id);
  TerminalModel* terminalModel(qint64 id) const;
  const std::map<qint64, QPointer<TerminalModel>>& terminalModels() const { return models_; }
  void routeTerminalResponse(const QJsonObject& event);
  // Runs for every session event row of the terminal kind (peer info, responses).
  void onRow(const QString& name, const QJsonObject& event);
  // The peer's information has come: the session is connected.
  bool peerInfoArrived() const { return peerInfoArrived_; }

 private:
  UiEngine& engine_;
  std::unique_ptr<SessionController> session_;
  std::map<qint64, QPointer<TerminalModel>> models_;
  bool closed_ = false;
  bool peerInfoArrived_ = false;
  QString peer_;  // whose connection type this session registered
};

}  // namespace veltrano::ui
