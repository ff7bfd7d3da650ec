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
  QLineEdit* edit() const { return edit_; }
  QString text() const { return edit_->text(); }
  // Empty hides the line.
  void setErrorText(const QString& error);
  QString errorText() const { return error_->isVisible() || !error_->text().isEmpty() ? error_->text() : QString(); }

 protected:
  QLineEdit* edit_;
  QLabel* error_;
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

class Dialog2FaField : public DialogTextField {
  Q_OBJECT
 public:
  Dialog2FaField(UiEngine& engine, const QString& title, std::function<void()> onChanged,
                 std::function<void()> readyCallback = {}, QWidget* parent = nullptr);
  bool isReady() const { return TwoFaCodeRule::isReady(text()); }

 private:
  QString message_;
};

}  // namespace veltrano::ui
