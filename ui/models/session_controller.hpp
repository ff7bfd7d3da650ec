// SessionController: one session of one tab. It owns the session's three
// objects (the FFI container, the dialogs shown over the tab and the FfiModel
// that keeps the session's state) and the session's stage, which only moves
// forward: connecting, logging in, connected, then failed or closed. The
// events of the core reach the one dispatcher (session_event_dispatch.cpp);
// what the FfiModel makes of them becomes the typed signals below, so a page
// listens to a stage and a few signals instead of to event names.
// Lifecycle: made by the page (or the terminal session) that shows the
// session; start() opens it in the core, close() or the destructor ends it.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUuid>
#include <memory>

#include "ui/models/ffi.hpp"

class QWidget;

namespace veltrano::ui {

class FfiModel;
class OverlayDialogManager;
class UiEngine;

class SessionController : public QObject {
  Q_OBJECT
 public:
  // In the order the stage moves; failed and closed end it.
  enum class Stage { connecting, loggingIn, connected, failed, closed };
  Q_ENUM(Stage)

  // `dialogHost`: the widget the session's dialogs cover (none: set later on dialogs()).
  SessionController(UiEngine& engine, QUuid sessionId = QUuid::createUuid(), QWidget* dialogHost = nullptr);
  ~SessionController() override;

  FFI& ffi() { return *ffi_; }
  OverlayDialogManager& dialogs() { return *dialogs_; }
  FfiModel& model() { return *model_; }
  Stage stage() const { return stage_; }

  // Routes the session's events to the dispatcher for `peerId`, then opens
  // the session in the core; false as FFI::start.
  bool start(const QString& peerId, const FFI::Start& s);
  // Ends the session in the core (unless `closeSession` is false: its tab
  // moved to another window); the stage becomes closed.
  void close(bool closeSession = true);

  // The one setter of the stage: a stage that is not after the current one
  // is refused (false) and nothing is emitted.
  bool advance(Stage next);

 signals:
  void stageChanged(SessionController::Stage stage);
  void failed(const QString& text);
  void connected();
  void displaysChanged();
  void permissionsChanged();

 private:
  std::unique_ptr<OverlayDialogManager> dialogs_;
  std::unique_ptr<FFI> ffi_;
  std::unique_ptr<FfiModel> model_;
  Stage stage_ = Stage::connecting;
};

}  // namespace veltrano::ui
