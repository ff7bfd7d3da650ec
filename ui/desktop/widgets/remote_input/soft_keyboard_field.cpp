/*
 * Feeds the text of an invisible line edit to the soft keyboard logic, which answers through the
 * callbacks given in the constructor. Opening the keyboard comes back through resetField(), which
 * restores the text, hides the field and starts a two-step timer that shows and then focuses it.
 * At most one timer is pending, held in `timer_`.
 */
#include "ui/desktop/widgets/remote_input/soft_keyboard_field.hpp"

#include "ui/common/ui_engine.hpp"
#include "ui/models/input/input_model.hpp"

namespace veltrano::ui {
namespace {

constexpr int kReopenMs = 30;

}  // namespace

SoftKeyboardField::SoftKeyboardField(UiEngine& engine, InputModel& input, SessionCalls calls, QWidget* parent)
    : QLineEdit(parent),
      engine_(engine),
      diff_({.inputKey = [&input](const std::string& key) { input.inputKey(QString::fromStdString(key)); },
             .inputString = [calls](const std::u16string& text) { calls.inputString(QString::fromStdU16String(text)); },
             .resetField = [this](const std::u16string& text) { resetField(text); },
             .flag = &input.softKeyboardInput}) {
  setObjectName("soft_keyboard_field");
  // Never seen: only the on-screen keyboard's text matters.
  setFixedSize(1, 1);
  setFrame(false);
  setStyleSheet("background: transparent; color: transparent; border: none;");
  setMaxLength(static_cast<int>(SoftKeyboardInput::initialText().size()) * 4);
  {
    const QSignalBlocker quiet(this);
    setText(QString::fromStdU16String(SoftKeyboardInput::initialText()));
  }
  connect(this, &QLineEdit::textChanged, this, [this](const QString& t) {
    // setText() emits textChanged before it returns, so the flag keeps a reset from being read as
    // typing.
    if (!resetting_) diff_.handleSoftKeyboardInput(t.toStdU16String());
  });
  hide();
}

SoftKeyboardField::~SoftKeyboardField() {
  // The timer's callback captures this field and must not run after it is gone.
  if (timer_ != 0) engine_.clock->cancel(timer_);
}

void SoftKeyboardField::openKeyboard() { diff_.openKeyboard(); }

void SoftKeyboardField::resetField(const std::u16string& text) {
  resetting_ = true;
  setText(QString::fromStdU16String(text));
  resetting_ = false;
  hide();
  restart(0);
}

void SoftKeyboardField::restart(int step) {
  // A reset during a running sequence drops the pending step and starts over, so two sequences
  // cannot interleave.
  if (timer_ != 0) engine_.clock->cancel(timer_);
  timer_ = engine_.clock->after(kReopenMs, [this, step] {
    // Cleared first, because restart(1) below would otherwise cancel a timer that has already
    // fired. Step 0 shows the field 30 ms after it was hidden, step 1 focuses it at 60 ms.
    timer_ = 0;
    if (step == 0) {
      show();
      restart(1);
      return;
    }
    // The system's top and bottom bars are a touch system's; a desktop has none to show.
    setFocus(Qt::OtherFocusReason);
  });
}

}  // namespace veltrano::ui
