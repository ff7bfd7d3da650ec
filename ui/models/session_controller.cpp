#include "ui/models/session_controller.hpp"

#include <QDebug>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/session_event_dispatch.hpp"

namespace veltrano::ui {

SessionController::SessionController(UiEngine& engine, QUuid sessionId, QWidget* dialogHost)
    : dialogs_(std::make_unique<OverlayDialogManager>(engine)),
      ffi_(std::make_unique<FFI>(engine.platformFFI(), sessionId)),
      model_(std::make_unique<FfiModel>(engine, *ffi_, *dialogs_)) {
  if (dialogHost != nullptr) dialogs_->setOverlayHost(dialogHost);
  connect(model_.get(), &FfiModel::loginAsked, this, [this] { advance(Stage::loggingIn); });
  connect(model_.get(), &FfiModel::peerInfoSet, this, [this] {
    if (advance(Stage::connected)) emit connected();
  });
  // An error the session retries on its own leaves the stage where it is.
  connect(model_.get(), &FfiModel::sessionFailed, this, [this](const QString& text, bool willRetry) {
    if (!willRetry && advance(Stage::failed)) emit failed(text);
  });
  connect(model_.get(), &FfiModel::displaysChanged, this, &SessionController::displaysChanged);
  connect(model_.get(), &FfiModel::permissionsChanged, this, &SessionController::permissionsChanged);
}

SessionController::~SessionController() = default;

bool SessionController::start(const QString& peerId, const FFI::Start& s) {
  ffi_->onEvent = startEventListener(*model_, peerId);
  return ffi_->start(peerId, s);
}

void SessionController::close(bool closeSession) {
  ffi_->close(closeSession);
  advance(Stage::closed);
}

bool SessionController::advance(Stage next) {
  if (next <= stage_) {
    if (next < stage_) qDebug() << "session stage stays" << stage_ << "refusing" << next;
    return false;
  }
  stage_ = next;
  emit stageChanged(next);
  return true;
}

}  // namespace veltrano::ui
