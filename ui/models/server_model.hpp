// The controlled side's model: the rendezvous status, the shown temporary
// password and the settings behind it, and, in the connection-manager
// process, the incoming connections (one Client and one tab each) with the
// rules that show, hide, minimise and close that window.
//
// Lifecycle: one per window instance; the connection-manager page makes its
// own and routes the cm events of its FfiModel here. The 500 ms refresh runs
// on the engine's UiClock from construction to destruction.
// Threading: GUI thread only; core answers arrive queued there.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ui/common/result.hpp"
#include "ui/common/ui_clock.hpp"

class QWidget;

namespace veltrano::ui {

class UiEngine;
class DesktopTabController;
class OverlayDialogManager;
class AvatarFetch;

enum class ClientType { remote, file, camera, portForward, terminal };

// One incoming connection as the core's client JSON holds it.
struct Client {
  int id = 0;
  bool authorized = false, isFileTransfer = false, isViewCamera = false, isTerminal = false;
  QString portForward, name, avatar, peerId;
  bool keyboard = false, clipboard = false, audio = false, file = false, restart = false, recording = false,
       blockInput = false, privacyMode = false, disconnected = false, fromSwitch = false, inVoiceCall = false,
       incomingVoiceCall = false;
  int unreadChatMessageCount = 0;  // never serialised
  qint64 connectedSeconds = 0;     // the card's clock; never serialised

  // A missing or mistyped required key fails with its name.
  static Result<Client> fromJson(const QJsonObject& o);
  static Result<Client> fromJsonText(const QString& text);
  QJsonObject toJson() const;
  ClientType type() const;
};

QString getLoginDialogTag(int id);

inline constexpr int kServerRefreshMs = 500;
inline constexpr int kCmMinimiseMs = 3000;
// The 13th empty tick in a row (about 6.5 s) closes the manager window.
inline constexpr int kCmEmptyTicksBeforeClose = 12;

class ServerModel : public QObject {
  Q_OBJECT
 public:
  // What the model does to the manager window; the defaults act on the engine's window.
  struct WindowRules {
    std::function<void()> show, hide, minimize, close, onTop;
  };
  ServerModel(UiEngine& engine, OverlayDialogManager* dialogs = nullptr, QObject* parent = nullptr);
  ~ServerModel() override;

  UiEngine& engine() { return engine_; }
  DesktopTabController& tabController() { return *tabs_; }
  const std::vector<std::shared_ptr<Client>>& clients() const { return clients_; }
  std::shared_ptr<Client> clientById(int id) const;
  // The fetch of a client's avatar address: none before the client is
  // authorised or for a text that is no http(s) address; made once per
  // client, however often its card is rebuilt.
  std::shared_ptr<AvatarFetch> avatarFetch(const Client& client);

  int connectStatus() const { return connectStatus_; }
  bool showElevation() const { return showElevation_; }
  bool hideCm = false;
  QString approveMode() const { return approveMode_; }
  QString verificationMethod() const;
  QString temporaryPasswordLength() const;
  bool allowNumericOneTimePassword() const { return allowNumeric_; }
  QString serverPassword() const { return serverPassword_; }
  int zeroClientTicks() const { return zeroClientTicks_; }
  bool cmHiddenTimerActive() const { return cmHiddenTimer_ != 0; }
  // Pointer activity over the window keeps it from minimising.
  void cancelCmHiddenTimer();

  // The card of a client's tab; set by the manager page.
  std::function<QWidget*(const std::shared_ptr<Client>&)> cardBuilder;
  // The chat's conversation follows a reconnecting peer (set by the page).
  std::function<void(const Client&)> onTabAdded;
  WindowRules window;

  // The cm events the dispatcher hands over.
  void onEvent(const QString& name, const QJsonObject& event);
  void addConnection(const QJsonObject& event);
  void onClientRemove(const QJsonObject& event);
  void updateVoiceCallState(const QJsonObject& event);
  void setShowElevation(bool show);

  void refreshTick();
  void updateClientState();
  void updatePasswordModel();
  void sendLoginResponse(const std::shared_ptr<Client>& client, bool res);
  void closeAll(bool byOperator = true);
  void jumpTo(int id);
  void setApproveMode(const QString& mode);
  void setVerificationMethod(const QString& method);
  void setTemporaryPasswordLength(const QString& length);
  void switchAllowNumericOneTimePassword();

 signals:
  void changed();
  // A client's unread count moved; only its tab's badge follows.
  void unreadChanged(int id);

 private:
  bool isCm() const;
  void addTab(const std::shared_ptr<Client>& client);
  int indexOf(int id) const;
  void removeAt(int index);

  UiEngine& engine_;
  QPointer<QObject> alive_;
  OverlayDialogManager* dialogs_;
  std::unique_ptr<DesktopTabController> tabs_;
  std::vector<std::shared_ptr<Client>> clients_;
  PeriodicTimer refresh_;
  UiClock::TimerId cmHiddenTimer_ = 0;
  int connectStatus_ = 0;
  bool showElevation_ = false;
  QString storedVerificationMethod_, storedTemporaryPasswordLength_, approveMode_;
  bool allowNumeric_ = false;
  int zeroClientTicks_ = 0;
  // Client events applied so far: a client list asked for before the last
  // of them is older than what is shown.
  quint64 clientEvents_ = 0;
  QString serverPassword_;
  std::map<int, std::shared_ptr<AvatarFetch>> avatars_;
};

}  // namespace veltrano::ui
