// Window titles and tab labels, bringing a window to the front.
#pragma once

#include <QRectF>
#include <QSize>
#include <QString>
#include <QVariant>
#include <optional>

#include "ui/common/window_type.hpp"

class QWidget;

namespace veltrano::ui {

class UiEngine;

QString getWindowName(UiEngine& engine, std::optional<WindowType> overrideType = std::nullopt);
QString getWindowNameWithId(UiEngine& engine, const QString& peerId, std::optional<WindowType> overrideType);
// The alias (else the id), with "@" and the peer's host name unless the alias holds it.
QString getDesktopTabLabel(UiEngine& engine, const QString& peerId, const QString& alias);
void windowOnTop(UiEngine& engine, std::optional<int> windowId = std::nullopt);
// Asks the main window to show a display of the peer in a window of its own.
void openMonitorInNewTabOrWindow(UiEngine& engine, int display, const QString& peerId, int displayCount,
                                 std::optional<QRectF> screenRect = std::nullopt);

// Asks the peer for a fresh picture of the display shown, or of every
// display while all are shown (current display -1).
void sessionRefreshVideo(UiEngine& engine, const QByteArray& sessionId, int currentDisplay, int displayCount);

// Longest peer label a window title shows.
inline constexpr qsizetype kMaxTitleLabel = 128;

// Window sizes of a build that only accepts connections: Home is its pane's
// measured size plus the frame and the tab bar.
inline QSize getIncomingOnlyHomeSize(QSize homePane) { return homePane + QSize(2, 38); }
inline constexpr QSize kIncomingOnlySettingsSize{768, 600};
// The main window of such a build: fixed at the Home size, or resizable at the settings size.
void sizeIncomingOnlyWindow(QWidget* window, bool home, QSize homePane);

// A token the remote page queues before leaving full screen and consumes when
// the window is back, so a late notice of an earlier exit never matches.
class MacOSFullScreenFocusRecovery {
 public:
  int queue() { return *(pending_ = ++counter_); }
  bool consume(int token) {
    if (pending_ != token) return false;
    pending_.reset();
    return true;
  }
  void clear() { pending_.reset(); }
  std::optional<int> pending() const { return pending_; }

 private:
  int counter_ = 0;
  std::optional<int> pending_;
};

// The virtual document folders an Android peer shows.
struct AndroidDocuments {
  static bool isPath(const QString& path) { return path.startsWith(QLatin1String("/@veltrano/")); }
  static bool isRoot(const QString& path);
};

}  // namespace veltrano::ui
