// The tab bar's tail hint of a remote-desktop window: while the selected
// tab's session is in relative mouse mode it tells how to leave it. Rebuilt
// on every change of the tabs and of the window's per-peer relative-mode
// state. Give it to the tab bar as its tail (DesktopTabOptions::tail).
// Threading: GUI thread only.
#pragma once

#include <QWidget>

namespace veltrano::ui {

class UiEngine;
class DesktopTabController;

class RelativeMouseModeHint final : public QWidget {
  Q_OBJECT
 public:
  RelativeMouseModeHint(UiEngine& engine, DesktopTabController& tabs, QWidget* parent = nullptr);
  void rebuild();

 private:
  UiEngine& engine_;
  DesktopTabController& tabs_;
  QWidget* chip_ = nullptr;
};

}  // namespace veltrano::ui
