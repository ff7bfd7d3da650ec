#include "ui/common/dialog_fields.hpp"

#include <QHBoxLayout>
#include <QEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/common/options.hpp"

namespace veltrano::ui {
namespace {
constexpr int kMaxFieldLength = 1024;  // longer input is no password or name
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
  col->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(title, this);
  label->setTextFormat(Qt::PlainText);
  edit_ = new QLineEdit(this);
  edit_->setMaxLength(kMaxFieldLength);
  error_ = new QLabel(this);
  error_->setObjectName("fieldError");
  error_->setTextFormat(Qt::PlainText);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  error_->setStyleSheet("color: #F95151;");
  error_->hide();
  col->addWidget(label);
  col->addWidget(edit_);
  col->addWidget(error_);
}

void DialogTextField::setErrorText(const QString& error) {
  error_->setText(error);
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
  edit_->setTextMargins(0, 0, kToggleWidth, 0);
  edit_->installEventFilter(this);
  QObject::connect(toggle, &QToolButton::clicked, this, [this] {
    edit_->setEchoMode(visibleText() ? QLineEdit::Password : QLineEdit::Normal);
  });
  if (autofocus) edit_->setFocus();
}

bool PasswordWidget::eventFilter(QObject* watched, QEvent* event) {
  // The eye sits at the field's right end, beside the text, at every size.
  if (watched == edit_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    if (auto* toggle = edit_->findChild<QToolButton*>("showPassword"))
      toggle->setGeometry(edit_->width() - kToggleWidth - 2, 2, kToggleWidth, std::max(0, edit_->height() - 4));
  }
  return DialogTextField::eventFilter(watched, event);
}

Dialog2FaField::Dialog2FaField(UiEngine& engine, const QString& title, std::function<void()> onChanged,
                               std::function<void()> readyCallback, QWidget* parent)
    : DialogTextField(title.isEmpty() ? translate(engine, "2FA code") : title, parent),
      message_(translate(engine, "2FA code must be 6 digits.")) {
  edit_->setObjectName("code");
  // The digit filter: a paste of "123 456" keeps "123456". Counts past six
  // stay, so the rule can say so.
  QObject::connect(edit_, &QLineEdit::textChanged, this,
                   [this, onChanged = std::move(onChanged), readyCallback = std::move(readyCallback)](const QString& t) {
                     const QString digits = TwoFaCodeRule::filter(t);
                     if (digits != t) {
                       edit_->setText(digits);  // comes back here with the filtered text
                       return;
                     }
                     if (onChanged) onChanged();
                     const auto o = TwoFaCodeRule::onChanged(digits, !error_->text().isEmpty());
                     setErrorText(o.showError ? message_ : QString());
                     if (o.ready && readyCallback) readyCallback();
                   });
}

}  // namespace veltrano::ui
