// Small desktop controls shared by several screens: the type-to-find buffer
// and its key listener, the resizable side panel whose width the local
// options remember, and RefreshWrapper, the root of a window that rebuilds
// everything below it after a change of theme or language.
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>

#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

enum class ListSearchAction { search, next };

class TimeoutStringBuffer {
 public:
  explicit TimeoutStringBuffer(UiClock& clock) : clock_(clock), lastMs_(clock.nowMs()) {}
  ListSearchAction input(const QString& ch);
  const QString& text() const { return buffer_; }

 private:
  UiClock& clock_;
  QString buffer_;
  qint64 lastMs_;
};

// Feeds the characters typed into `target` to the buffer and answers with
// onSearch or onNext; keys without a character and control characters are ignored.
class ListSearchActionListener : public QObject {
  Q_OBJECT
 public:
  ListSearchActionListener(QWidget* target, TimeoutStringBuffer& buffer, std::function<void(const QString&)> onNext,
                           std::function<void(const QString&)> onSearch);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TimeoutStringBuffer& buffer_;
  std::function<void(const QString&)> onNext_, onSearch_;
};

inline constexpr int kSidePanelMinWidth = 150;
inline constexpr int kSidePanelMaxWidth = 300;
inline constexpr int kSidePanelHandle = 12;
// The stored width (a number), else the initial one, clamped to 150..300.
int sidePanelStartWidth(const QString& stored, int initial);
// The panel's widest size in a row of this available width (minus the handle);
// negative available: no limit.
int sidePanelLimit(double rowWidth);

// The container beside a 12-pixel drag handle; the width is stored as the
// local option `optionKey` when a drag ends.
class ResizableSidePanel : public QWidget {
  Q_OBJECT
 public:
  ResizableSidePanel(UiEngine& engine, const QString& optionKey, int initialWidth, QWidget* child,
                     QWidget* parent = nullptr);
  int panelWidth() const { return width_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply();
  UiEngine& engine_;
  QString key_;
  int width_;
  QWidget* child_;
  QWidget* handle_;
  std::optional<int> dragFrom_;
};

// The root of a window's content, built by `builder`; rebuild() makes it anew.
class RefreshWrapper : public QWidget {
  Q_OBJECT
 public:
  RefreshWrapper(UiEngine& engine, std::function<QWidget*()> builder, QWidget* parent = nullptr);
  // The nearest enclosing wrapper, or none (logged).
  static RefreshWrapper* of(QWidget* widget);
  void rebuild();
  QWidget* content() const { return content_; }

 private:
  UiEngine& engine_;
  std::function<QWidget*()> builder_;
  QWidget* content_ = nullptr;
};

}  // namespace veltrano::ui
