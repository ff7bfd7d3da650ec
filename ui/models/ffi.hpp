// The container of one session's (or one window's) models: the session id,
// peer id and kind; starts the session in the core, routes the items of its
// stream and closes it. The models themselves come with their own modules;
// until then the container offers hooks for the event dispatcher and frames.
//
// Threading: GUI thread only; stream items arrive queued there (a frame
// notice meets the frame scaler first, on the thread that delivers it).
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

#include "ui/models/chat_model.hpp"
#include "ui/models/frame_scaler.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/models/home_models.hpp"

namespace veltrano::ui {

enum class ConnType { defaultConn, fileTransfer, portForward, rdp, viewCamera, terminal };

class InputModel;

class FFI {
 public:
  struct Start {
    QString password;
    bool isSharedPassword = false;
    bool forceRelay = false;
    QString loginMethod;
    std::optional<QString> connToken;
    QString switchUuid;
    bool isFileTransfer = false, isViewCamera = false, isPortForward = false, isRdp = false, isTerminal = false;
    std::optional<int> tabWindowId, display;
    std::optional<QList<int>> displays;
  };
  explicit FFI(PlatformFFI& platform, QUuid sessionId = QUuid::createUuid());

  // False when a tab moved here could not be attached (logged): no stream opened.
  bool start(const QString& peerId, const Start& s);
  void close(bool closeSession = true);
  // One item of the session stream: [0, text], [1, display], [2, display, gpu], [3, cursor...].
  void onStreamItem(const QVariant& item);

  QByteArray sessionIdBytes() const { return sessionId_.toRfc4122(); }
  // The frames' scaling on their way in (the view sets its target).
  FrameScaler& frameScaler() { return *frames_; }
  const QString& id() const { return id_; }
  ConnType connType() const { return connType_; }
  bool closed() const { return closed_; }
  // This session's (or window's) dialogs, made on first use for its engine.
  OverlayDialogManager& dialogManager(UiEngine& engine) {
    if (!dialogManager_) dialogManager_ = std::make_shared<OverlayDialogManager>(engine);
    return *dialogManager_;
  }
  // A window's global FFI shows its dialogs through the window's manager.
  void useDialogManager(std::shared_ptr<OverlayDialogManager> dialogs) { dialogManager_ = std::move(dialogs); }

  // The main window's peer models, made on first use (only the main window's
  // global FFI uses them: their event handlers are one per instance).
  HomeModels& home() {
    if (!home_) home_ = std::make_unique<HomeModels>(platform_);
    return *home_;
  }

  // Until the models land: the dispatcher of session events, and the frame
  // handling (which acknowledges the frame itself).
  std::function<void(const QJsonObject&)> onEvent;
  std::function<void(int display, qsizetype size)> onFrame;
  // The session's input model, set by the page that owns it (null before).
  InputModel* input = nullptr;
  // The session's chat, set by the page's chat; emptied when a remote-desktop session starts.
  QPointer<ChatModel> chat;
  // A texture notice (display, GPU flag) and a cursor image item
  // [3, id, hotx, hoty, width, height, bytes].
  std::function<void(int display, bool gpu)> onTexture;
  std::function<void(const QVariantList& item)> onCursorImage;

 private:
  PlatformFFI& platform_;
  QUuid sessionId_;
  QString id_;
  ConnType connType_ = ConnType::defaultConn;
  bool closed_ = false;
  // The session stream outlives this object (the core ends it later): its
  // items check this token before touching the object.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<FrameScaler> frames_ = std::make_shared<FrameScaler>();
  std::shared_ptr<OverlayDialogManager> dialogManager_;
  std::unique_ptr<HomeModels> home_;
};

}  // namespace veltrano::ui
