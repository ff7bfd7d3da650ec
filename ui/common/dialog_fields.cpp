#include "ui/common/dialog_fields.hpp"

#include <QHBoxLayout>
#include <QEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/common/foreign_text.hpp"
#include "ui/common/options.hpp"
#include "ui/common/theme.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {
namespace {
constexpr int kMaxFieldLength = 1024;  // longer input is no password or name
constexpr qsizetype kMaxErrorLength = kMaxForeignTextLength;  // a few lines in a dialog
constexpr qsizetype kErrorRun = 30;  // a run of wide letters still fits a dialog
constexpr int kFieldSpacing = 6;     // between the title, the input and the error line
}

QString TwoFaCodeRule::filter(const QString& typed) {
  QString out;
  for (QChar c : typed) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) out += c;
  }
  return out;
}

bool TwoFaCodeRule::isAllDigits(const QString& text) { return filter(text).size() == text.size(); }

TwoFaCodeRule::Outcome TwoFaCodeRule::onChanged(const QString& text, bool errorShown) {
  if (text.size() > 6) return {true, false};
  if (!isAllDigits(text)) return {true, false};
  if (isReady(text)) return {errorShown, true};
  return {false, false};
}

DialogTextField::DialogTextField(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 4, 0, 4);
  col->setSpacing(kFieldSpacing);
  auto* label = new QLabel(title, this);
  label->setTextFormat(Qt::PlainText);
  edit_ = new QLineEdit(this);
  edit_->setMaxLength(kMaxFieldLength);
  // Its own line under the input: 8 px below it, 12 in, 12 px high letters.
  error_ = new QLabel(this);
  error_->setObjectName("fieldError");
  error_->setTextFormat(Qt::PlainText);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  error_->setStyleSheet("color: " + MyTheme::current().error.name() + ";");
  error_->setWordWrap(true);
  error_->setContentsMargins(12, 8 - kFieldSpacing, 0, 0);
  QFont f = error_->font();
  f.setPixelSize(12);
  error_->setFont(f);
  error_->hide();
  col->addWidget(label);
  col->addWidget(edit_);
  col->addWidget(error_);
}

void DialogTextField::takeKeysWhenShown() {
  keysWhenShown_ = true;
  edit_->installEventFilter(this);
}

bool DialogTextField::eventFilter(QObject* watched, QEvent* event) {
  // The input shows before its dialog does, already in its window (a focus
  // asked for earlier has no window to go to), so the dialog's own show finds
  // the keys given. A timer let the keys typed meanwhile go to the frame.
  if (watched == edit_ && event->type() == QEvent::Show && keysWhenShown_) {
    keysWhenShown_ = false;
    edit_->setFocus(Qt::OtherFocusReason);
  }
  return QWidget::eventFilter(watched, event);
}

void DialogTextField::setErrorText(const QString& error) {
  // Often the server's or the network's words: wrapped inside the field, capped.
  error_->setText(breakableRuns(foreignText(error, kMaxErrorLength, Breaks::kept, true), kErrorRun));
  error_->setVisible(!error.isEmpty());
}

PasswordWidget::PasswordWidget(UiEngine& engine, bool autofocus, QWidget* parent)
    : DialogTextField(translate(engine, "Password"), parent) {
  edit_->setEchoMode(QLineEdit::Password);
  edit_->setPlaceholderText(translate(engine, "Enter your password"));
  auto* toggle = new QToolButton(edit_);
  toggle->setObjectName("showPassword");
  toggle->setText(QStringLiteral("\u25C9"));
  toggle->setCursor(Qt::ArrowCursor);
  toggle->setAutoRaise(true);
  toggle->setToolTip(translate(engine, "Show Password"));
  toggle->setAccessibleName(toggle->toolTip());
  toggle->setFocusPolicy(Qt::NoFocus);  // Tab goes from the field to the next field
  edit_->setTextMargins(0, 0, kToggleWidth, 0);
  edit_->installEventFilter(this);
  QObject::connect(toggle, &QToolButton::clicked, this, [this] {
    edit_->setEchoMode(visibleText() ? QLineEdit::Password : QLineEdit::Normal);
  });
  if (autofocus) takeKeysWhenShown();
}

bool PasswordWidget::eventFilter(QObject* watched, QEvent* event) {
  // The eye sits at the field's right end, beside the text, at every size.
  if (watched == edit_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    if (auto* toggle = edit_->findChild<QToolButton*>("showPassword"))
      toggle->setGeometry(edit_->width() - kToggleWidth - 2, 2, kToggleWidth, std::max(0, edit_->height() - 4));
  }
  return DialogTextField::eventFilter(watched, event);
}

DialogVerificationCodeField::DialogVerificationCodeField(const QString& label,
                                                         const QString& helpText, OnChanged onChanged,
                                                         std::function<QString(const QString&)> filter,
                                                         QWidget* parent)
    : DialogTextField(label, parent) {
  edit_->setObjectName("code");
  if (!helpText.isEmpty()) {
    auto* help = new QLabel(helpText, this);
    help->setObjectName("fieldHelp");
    help->setTextFormat(Qt::PlainText);
    help->setWordWrap(true);
    static_cast<QVBoxLayout*>(layout())->insertWidget(2, help);
  }
  QObject::connect(edit_, &QLineEdit::textChanged, this,
                   [this, onChanged = std::move(onChanged), filter = std::move(filter)](const QString& t) {
                     if (filter) {
                       const QString kept = filter(t);
                       if (kept != t) {
                         edit_->setText(kept);  // comes back here with the filtered text
                         return;
                       }
                     }
                     // Only surrounding blanks added or removed: no change.
                     const QString trimmed = t.trimmed();
                     if (trimmed == lastSeen_) return;
                     if (onChanged) onChanged(*this);
                     lastSeen_ = trimmed;
                   });
  takeKeysWhenShown();
}

void DialogVerificationCodeField::setErrorText(const QString& error) {
  ownerError_ = error;
  showError();
}

void DialogVerificationCodeField::setOwnError(const QString& error) {
  ownError_ = error;
  showError();
}

void DialogVerificationCodeField::showError() {
  DialogTextField::setErrorText(ownerError_.isEmpty() ? ownError_ : ownerError_);
}

Dialog2FaField::Dialog2FaField(UiEngine& engine, const QString& title, std::function<void()> onChanged,
                               std::function<void()> readyCallback, QWidget* parent)
    : DialogVerificationCodeField(
          title.isEmpty() ? translate(engine, "2FA code") : title, {},
          // A paste of "123 456" keeps "123456"; counts past six stay, so the rule can say so.
          [onChanged = std::move(onChanged), readyCallback = std::move(readyCallback),
           message = translate(engine, "2FA code must be 6 digits.")](DialogVerificationCodeField& f) {
            if (onChanged) onChanged();
            const auto o = TwoFaCodeRule::onChanged(f.text(), f.hasOwnError());
            f.setOwnError(o.showError ? message : QString());
            if (o.ready && readyCallback) readyCallback();
          },
          &TwoFaCodeRule::filter, parent) {}

DialogEmailCodeField::DialogEmailCodeField(UiEngine& engine, std::function<void()> onChanged,
                                           std::function<void()> readyCallback, QWidget* parent)
    : DialogVerificationCodeField(
          translate(engine, "Verification code"), translate(engine, "verification_tip"),
          [onChanged = std::move(onChanged), readyCallback = std::move(readyCallback),
           message = translate(engine, "Email verification code must be 6 characters.")](
              DialogVerificationCodeField& f) {
            if (onChanged) onChanged();
            const qsizetype n = f.text().size();
            if (n > 6) f.setOwnError(message);
            else if (n == 6 && readyCallback) readyCallback();
            else if (n < 6 && f.hasOwnError()) f.setOwnError({});
          },
          {}, parent) {}

}  // namespace veltrano::ui
