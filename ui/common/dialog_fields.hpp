// The input fields of the dialogs: a labelled line with an error line under
// it (peer texts never reach these labels as rich text), the password field
// with its show/hide toggle, and the two-factor code field whose typing rule
// is the plain class TwoFaCodeRule.
// Threading: GUI thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>
#include <functional>

namespace veltrano::ui {

class UiEngine;

// The two-factor code while it is typed: digits only, ready at exactly six.
class TwoFaCodeRule {
 public:
  // The characters the field lets in: the digits of `typed`.
  static QString filter(const QString& typed);
  static bool isAllDigits(const QString& text);
  static bool isReady(const QString& text) { return text.size() == 6 && isAllDigits(text); }
  // After a change: whether the error shows now (a shown one stays while
  // ready) and whether the ready callback runs.
  struct Outcome {
    bool showError;
    bool ready;
  };
  static Outcome onChanged(const QString& text, bool errorShown);
};

class DialogTextField : public QWidget {
  Q_OBJECT
 public:
  DialogTextField(const QString& title, QWidget* parent = nullptr);
  ~DialogTextField() override = default;
  QLineEdit* edit() const { return edit_; }
  QString text() const { return edit_->text(); }
  // The owner's error line; empty hides it.
  virtual void setErrorText(const QString& error);
  QString errorText() const { return error_->isVisible() || !error_->text().isEmpty() ? error_->text() : QString(); }

 protected:
  // The input takes the keys when it first shows in its window: keys typed
  // the moment its dialog appears reach it, not the dialog's frame.
  void takeKeysWhenShown();
  bool eventFilter(QObject* watched, QEvent* event) override;

  QLineEdit* edit_;
  QLabel* error_;

 private:
  bool keysWhenShown_ = false;
};

class PasswordWidget : public DialogTextField {
  Q_OBJECT
 public:
  PasswordWidget(UiEngine& engine, bool autofocus, QWidget* parent = nullptr);
  bool visibleText() const { return edit_->echoMode() == QLineEdit::Normal; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static constexpr int kToggleWidth = 24;
};

// The field both code fields are built on: it takes the keys when it shows
// and runs onChanged only when the trimmed text changed. It keeps an
// error of its own; the owner's error wins while set.
class DialogVerificationCodeField : public DialogTextField {
  Q_OBJECT
 public:
  // Gets the field, to set or clear its own error.
  using OnChanged = std::function<void(DialogVerificationCodeField& field)>;
  // filter: the characters the field lets in (none: all).
  DialogVerificationCodeField(const QString& label, const QString& helpText, OnChanged onChanged,
                              std::function<QString(const QString&)> filter = {}, QWidget* parent = nullptr);
  void setErrorText(const QString& error) override;
  void setOwnError(const QString& error);
  bool hasOwnError() const { return !ownError_.isEmpty(); }

 private:
  void showError();
  QString ownerError_, ownError_, lastSeen_;
};

class Dialog2FaField : public DialogVerificationCodeField {
  Q_OBJECT
 public:
  Dialog2FaField(UiEngine& engine, const QString& title, std::function<void()> onChanged,
                 std::function<void()> readyCallback = {}, QWidget* parent = nullptr);
  bool isReady() const { return TwoFaCodeRule::isReady(text()); }
};

// A six-character e-mail code, any characters.
class DialogEmailCodeField : public DialogVerificationCodeField {
  Q_OBJECT
 public:
  DialogEmailCodeField(UiEngine& engine, std::function<void()> onChanged, std::function<void()> readyCallback,
                       QWidget* parent = nullptr);
  bool isReady() const { return text().size() == 6; }
};

}  // namespace veltrano::ui
