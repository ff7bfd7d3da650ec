// What the connection manager's cards and chat ask the core about one
// incoming connection: the click check that keeps a click the remote peer
// injects from operating the manager, permission switches, elevation, voice
// calls, switching back, closing, the chat's messages and the manager's
// stored "hide_cm" setting.
// Lifecycle: a handle on the engine's core; copy freely while the engine lives.
// Threading: GUI thread only; answers come queued there.
#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

namespace veltrano::ui {

class UiEngine;

// A click within this long after one injected from the remote side is the peer's.
inline constexpr int kRemoteClickWindowMs = 120;

// Whether remote clicks may operate the manager ("allow-remote-cm-modification" "Y").
bool allowRemoteCMModification(UiEngine& engine);
// Runs action unless the click followed one of the peer's within 120 ms.
void checkClickTime(UiEngine& engine, int connId, std::function<void()> action);

class CmClientActions {
 public:
  explicit CmClientActions(UiEngine& engine) : engine_(&engine) {}

  // The build lets the accept window change a client's permissions.
  bool permissionChangeEnabled();
  bool privacyModeSupported();
  bool canElevate();
  void switchPermission(int connId, const QString& name, bool enabled, std::function<void()> done);
  // The clients as the core holds them (a JSON array).
  void clientsState(std::function<void(const QString&)> done);
  void elevate(int connId);
  void close(int connId);
  // `done` gets how many clients are left.
  void removeDisconnected(int connId, std::function<void(quint64 left)> done);
  void answerVoiceCall(int connId, bool accept);
  void closeVoiceCall(int connId);
  void switchBack(int connId);
  void sendChat(int connId, const QString& text);
  // Whether the manager window is to stay hidden.
  void hideCm(std::function<void(bool)> done);

 private:
  UiEngine* engine_;
};

}  // namespace veltrano::ui
