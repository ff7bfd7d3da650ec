// The window's own minimise, maximise/restore and close buttons, drawn as a
// Linux desktop draws them at the right end of the title bar: a glyph each,
// a tooltip and an accessible name. The maximise button follows the
// window's maximised state.
// Threading: GUI thread only.
#pragma once

#include <QToolButton>
#include <functional>

namespace veltrano::ui {

class UiEngine;

class WindowButton final : public QToolButton {
 public:
  enum class Kind { minimize, maximize, close };
  WindowButton(Kind kind, QWidget* parent = nullptr);
  // The maximise button's glyph and names: "Restore" while maximised.
  void setMaximized(bool maximized);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Kind kind_;
  bool maximized_ = false;
};

struct WindowButtonActions {
  std::function<void()> minimize, toggleMaximize, close;
  bool showMaximize = true;
};

// The panel of the three buttons, named "windowButtons"; its buttons are
// "windowMinimize", "windowZoom" and "windowClose".
QWidget* makeWindowButtons(UiEngine& engine, int height, WindowButtonActions actions, QWidget* parent = nullptr);

}  // namespace veltrano::ui
