// The state of one whole window (one per UiEngine): its id, full-screen and
// maximised state with the resize edge and border width, focus, minimised
// flag, the update address, the keyboard input source and the resolution
// choices per peer. The window's full-screen change goes to the host through
// the hook the engine sets.
//
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <functional>
#include <map>
#include <optional>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {

inline constexpr double kWindowBorderWidth = 1.0;
inline constexpr double kNewWindowOffset = 30.0;

class StateGlobal final : public QObject {
  Q_OBJECT
 public:
  explicit StateGlobal(CoreBridge& core) : core_(core) {}

  int windowId = -1;
  bool isMinimized = false;
  QString updateUrl;
  // An incoming-only build's Home pane as last measured; its window is this
  // plus the frame and the tab bar.
  QSize incomingOnlyHomeSize{280, 300};
  // The rendezvous status as the home window's status line polls it, and
  // the count of video connections it reports.
  enum class SvcStatus { notReady, connecting, ready };
  SvcStatus svcStatus = SvcStatus::notReady;
  int videoConnCount = 0;

  bool isFullscreen() const { return fullscreen_; }
  bool isMaximized() const { return maximized_; }
  bool showTabBar() const { return showTabBar_; }
  double resizeEdgeSize() const { return resizeEdge_; }
  double windowBorderWidth() const { return borderWidth_; }
  bool isFocused() const { return focused_; }

  void setFullscreen(bool value, bool procWnd = true);
  void setMaximized(bool value);
  void setFocused(bool value);
  double refreshResizeEdgeSize();
  // Enters or leaves full screen in the host window of `windowId`.
  void setFullscreenHook(std::function<void(int windowId, bool on)> h) { fullscreenHook_ = std::move(h); }

  QString getInputSource(bool force = false);
  // `done` runs once the core stored it and the cached value is the new one.
  void setInputSource(const QByteArray& sessionId, const QString& value, std::function<void()> done = {});

  // Per peer id: its session is in relative mouse mode (kept by each InputModel).
  const std::map<QString, bool>& relativeMouseModeState() const { return relativeMouseMode_; }
  void setRelativeMouseModeState(const QString& peerId, std::optional<bool> on) {
    if (peerId.isEmpty()) return;
    if (on) {
      relativeMouseMode_[peerId] = *on;
    } else {
      relativeMouseMode_.erase(peerId);
    }
    emit relativeMouseModeStateChanged();
  }

  void setLastResolutionGroupValue(const QString& peerId, int display, std::optional<QString> value);
  std::optional<QString> getLastResolutionGroupValue(const QString& peerId, int display) const;
  void resetLastResolutionGroupValues(const QString& peerId) { lastResolution_[peerId].clear(); }

 signals:
  void fullscreenChanged(bool);
  void maximizedChanged(bool);
  void focusChanged(bool);
  void relativeMouseModeStateChanged();

 private:
  void procFullscreenNative(bool procWnd);
  CoreBridge& core_;
  bool fullscreen_ = false;
  bool maximized_ = false;
  bool showTabBar_ = true;
  bool focused_ = false;
  double resizeEdge_ = 5.0;
  double borderWidth_ = kWindowBorderWidth;
  QString inputSource_;
  std::map<QString, std::map<int, std::optional<QString>>> lastResolution_;
  std::map<QString, bool> relativeMouseMode_;
  std::function<void(int, bool)> fullscreenHook_;
};

}  // namespace veltrano::ui
