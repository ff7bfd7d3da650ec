// The soft keyboard's hidden text field of a session page: what a touch
// front end's on-screen keyboard types into it becomes keys and text for
// the peer (SoftKeyboardInput decides). Opening the keyboard puts the field
// back to its initial text, takes it off the page for one 30 ms turn, shows
// it again and gives it focus 30 ms later. Nothing on the desktop opens it;
// a front end with an on-screen keyboard calls openKeyboard.
// Lifecycle: a child of the page's root, made by the page's input step; the
// input model outlives it. Threading: GUI thread; timers on the engine clock.
#pragma once

#include <QLineEdit>
#include <memory>

#include "ui/common/ui_clock.hpp"
#include "ui/models/input/soft_keyboard_input.hpp"
#include "ui/models/session_calls.hpp"

namespace veltrano::ui {

class InputModel;
class UiEngine;

class SoftKeyboardField final : public QLineEdit {
  Q_OBJECT
 public:
  SoftKeyboardField(UiEngine& engine, InputModel& input, SessionCalls calls, QWidget* parent);
  ~SoftKeyboardField() override;
  // Input on again, the field back to the initial text, shown and focused
  // after two 30 ms turns.
  void openKeyboard();
  SoftKeyboardInput& diff() { return diff_; }

 private:
  void resetField(const std::u16string& text);
  void restart(int step);
  UiEngine& engine_;
  SoftKeyboardInput diff_;
  UiClock::TimerId timer_ = 0;
  bool resetting_ = false;
};

}  // namespace veltrano::ui
