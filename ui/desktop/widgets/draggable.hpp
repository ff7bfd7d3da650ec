// Floating views of a session page: the stored positions of the draggable
// views (written 500 ms after the last move, so a drag stores only where it
// ended), the fitting of a position into the window, the overlay whose middle
// layer swallows one click while the chat window holds the attention, and
// the draggable chat window itself (250 × 350).
// Threading: GUI thread only.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <functional>
#include <optional>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

class UiEngine;

inline constexpr int kChatWindowWidth = 250;
inline constexpr int kChatWindowHeight = 350;
inline constexpr int kPositionStoreDelayMs = 500;
inline const QPointF kInvalidPosition{-999999, -999999};

// "20.0,80.0" and back; anything else reads as the invalid position.
QString positionText(QPointF p);
QPointF positionFromText(const QString& text);
// A drag step: the view stays wholly inside the window.
QPointF dragged(QPointF pos, QPointF delta, QSizeF window, QSizeF view);

class DraggableKeyPosition {
 public:
  DraggableKeyPosition(UiEngine& engine, QString key) : engine_(engine), key_(std::move(key)) {}
  ~DraggableKeyPosition();
  void load();
  QPointF pos() const { return pos_; }
  bool isValid() const { return pos_ != kInvalidPosition; }
  // Sets the position and (re)starts the 500 ms store.
  void update(QPointF p);
  // Pulls the view back into a window of that size (28 px above its bottom).
  void tryAdjust(QSizeF window, double width, double height, double scale = 1.0);

 private:
  UiEngine& engine_;
  QString key_;
  QPointF pos_ = kInvalidPosition;
  UiClock::TimerId store_ = 0;
};

// The page's content with a middle layer above it and the floating views
// (children of the overlay) above that: while blocked, the first
// pointer-down on the layer is swallowed, unblocks it and runs onMiddleBlocked.
class BlockableOverlay : public QWidget {
  Q_OBJECT
 public:
  BlockableOverlay(QWidget* content, QWidget* parent = nullptr);
  void setMiddleBlocked(bool blocked);
  bool middleBlocked() const { return blocked_; }
  QWidget* content() const { return content_; }
  // The view kept above every other layer (the session's toolbar): a
  // floating window raised over the page never covers its controls.
  void setTopView(QWidget* view);
  void raiseTopView();
  // Where the top view shows (its mask), in the overlay; empty without one.
  QRect topViewArea() const;
  std::function<void()> onMiddleBlocked;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* content_;
  QWidget* middle_;
  QPointer<QWidget> top_;
  bool blocked_ = false;
};

// The chat window on a session page: dragged by its title, clamped into the
// page, its title dimmed while it is not focused; the title's close button
// runs onClose on the next turn (it may delete the window).
class DraggableChatWindow : public QFrame {
  Q_OBJECT
 public:
  DraggableChatWindow(UiEngine& engine, BlockableOverlay& overlay, DraggableKeyPosition& position, QPointF initPos,
                      QWidget* body, std::function<void()> onClose = {});
  void setChatFocused(bool focused);
  bool chatFocused() const { return focused_; }
  QWidget* titleBar() const { return title_; }
  // Runs the window-size checks again (the page was resized).
  void refit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  BlockableOverlay& overlay_;
  DraggableKeyPosition& position_;
  QWidget* title_ = nullptr;
  QLabel* titleText_ = nullptr;
  bool focused_ = false;
};

}  // namespace veltrano::ui
