// The state of one session tab's remote toolbar: pinned (one choice for every
// session, the local UI option "remoteMenubarState"), collapsed and hidden
// (the session's toggles "collapse_toolbar" and "hide-toolbar", read once by
// init). Made by the tab window, handed to the page and its toolbar.
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace veltrano::ui {

class CoreBridge;
class UiEngine;

inline constexpr const char* kToolbarPinOption = "remoteMenubarState";

class ToolbarState : public QObject {
  Q_OBJECT
 public:
  // Without a core the state only keeps its flags (tests of the tab menus).
  ToolbarState() = default;
  explicit ToolbarState(CoreBridge& core);
  explicit ToolbarState(UiEngine& engine);

  bool pin() const { return pin_; }
  bool collapse() const { return collapse_; }
  bool hide() const { return hide_; }
  bool initialized() const { return initialized_; }

  // Reads the collapse and hide toggles once; `done` runs when both came.
  void init(const QString& sessionId, std::function<void()> done = {});
  void switchHide(const QString& sessionId);
  void switchCollapse(const QString& sessionId);
  void switchPin();
  // The shown collapse alone (the automatic collapse stores nothing).
  void setCollapse(bool on);

 signals:
  void hideChanged(const QString& sessionId, bool hide);
  void changed();

 private:
  void toggle(const QString& sessionId, const char* name);
  CoreBridge* core_ = nullptr;
  bool pin_ = false, collapse_ = false, hide_ = false;
  bool initialized_ = false, initializing_ = false;
};

// The engine clock's time of the last privacy-mode toggle (0: none); within
// 3 s of it the page keeps its dialogs when the image becomes ready.
qint64& togglePrivacyModeTime(UiEngine& engine);

}  // namespace veltrano::ui
