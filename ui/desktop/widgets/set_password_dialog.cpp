#include "ui/desktop/widgets/set_password_dialog.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/widgets/password_rules.hpp"
#include "ui/models/home_page_model.hpp"

namespace veltrano::ui {

namespace {

QLabel* plainLine(const QString& name) {
  auto* l = new QLabel;
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}

// The state of one open dialog, kept by its view.
class SetPasswordView : public QWidget {
 public:
  SetPasswordView(UiEngine& engine, Dialog& dialog, std::function<void()> notEmpty)
      : engine_(engine), dialog_(&dialog), notEmpty_(std::move(notEmpty)), rules_(permanentPasswordRules(engine)) {
    HomePageModel home(engine);
    const bool localSet = home.localPermanentPasswordSet();
    const bool preset = !localSet && home.presetPermanentPasswordSet();
    const int maxLen = home.maxPasswordLength();
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    setMinimumWidth(kDialogMaxWidth);
    auto field = [&](const QString& label, const QString& name) {
      col->addWidget(new QLabel(translate(engine, label)));
      auto* f = new QLineEdit(this);
      f->setObjectName(name);
      f->setEchoMode(QLineEdit::Password);
      if (maxLen > 0) f->setMaxLength(maxLen);
      col->addWidget(f);
      return f;
    };
    password_ = field("Password", "password");
    passwordError_ = plainLine("passwordError");
    col->addWidget(passwordError_);
    strength_ = new PasswordStrengthIndicator(engine, this);
    col->addWidget(strength_);
    confirm_ = field("Confirmation", "confirmation");
    confirmError_ = plainLine("confirmError");
    col->addWidget(confirmError_);
    if (localSet || preset) {
      auto* tip = plainLine("tip");
      tip->setText(translate(engine, localSet ? "password-hidden-tip" : "preset-password-in-use-tip"));
      col->addWidget(tip);
    }
    chips_ = new ValidationRuleChips(rules_, this);
    col->addWidget(chips_);
    QObject::connect(password_, &QLineEdit::textChanged, this, [this](const QString& t) {
      strength_->setPassword(t.trimmed());
      chips_->setText(t.trimmed());
      passwordError_->clear();
      updateCanSubmit();
    });
    QObject::connect(confirm_, &QLineEdit::textChanged, this, [this] {
      confirmError_->clear();
      updateCanSubmit();
    });
    ok_ = dialogButton(engine, "OK", [this] { submit(); });
    cancel_ = dialogButton(engine, "Cancel", [this] { dialog_->close(); }, {.icon = {}, .isOutline = true});
    if (localSet) remove_ = dialogButton(engine, "Remove", [this] { remove(); });
    updateCanSubmit();
    focusWhenShown(password_);
  }
  std::vector<QWidget*> actions() const {
    std::vector<QWidget*> a{cancel_};
    if (remove_ != nullptr) a.push_back(remove_);
    a.push_back(ok_);
    return a;
  }
  void submit() {
    if (!canSubmit_) return;
    passwordError_->clear();
    confirmError_->clear();
    const QString pass = password_->text().trimmed();
    if (!pass.isEmpty()) {
      const QStringList failing = failingRuleNames(rules_, pass);
      if (!failing.isEmpty()) {
        passwordError_->setText(translate(engine_, "Prompt") + ": " + failing.join(", "));
        return;
      }
    }
    if (confirm_->text().trimmed() != pass) {
      confirmError_->setText(translate(engine_, "Prompt") + ": " + translate(engine_, "The confirmation is not identical."));
      return;
    }
    store(pass, notEmpty_);
  }

 private:
  void updateCanSubmit() {
    canSubmit_ = !password_->text().trimmed().isEmpty() || !confirm_->text().trimmed().isEmpty();
    ok_->setEnabled(canSubmit_);
  }
  void remove() {
    passwordError_->clear();
    confirmError_->clear();
    store(QString(), {});
  }
  void store(const QString& pass, std::function<void()> after) {
    QPointer<SetPasswordView> self(this);
    HomePageModel(engine_).setPermanentPassword(pass, [self, pass, after](bool ok) {
      if (!self) return;
      if (!ok) {
        self->passwordError_->setText(translate(self->engine_, "Prompt") + ": " + translate(self->engine_, "Failed"));
        return;
      }
      if (!pass.isEmpty() && after) after();
      self->dialog_->close();
    });
  }

  UiEngine& engine_;
  Dialog* dialog_;
  std::function<void()> notEmpty_;
  ValidationRules rules_;
  QLineEdit *password_, *confirm_;
  QLabel *passwordError_, *confirmError_;
  PasswordStrengthIndicator* strength_;
  ValidationRuleChips* chips_;
  QPushButton *ok_, *cancel_, *remove_ = nullptr;
  bool canSubmit_ = false;
};

}  // namespace

void setPasswordDialog(UiEngine& engine, std::function<void()> notEmptyCallback) {
  OverlayDialogManager* dialogs = globalDialogs(engine);
  if (dialogs == nullptr) return;
  UiEngine* e = &engine;
  (void)dialogs->show([e, notEmptyCallback](Dialog& dialog) -> QWidget* {
    auto* view = new SetPasswordView(*e, dialog, notEmptyCallback);
    auto* title = new QLabel(translate(*e, "Set Password"));
    title->setTextFormat(Qt::PlainText);
    Dialog* d = &dialog;
    return new CustomAlertDialog({.title = title,
                                  .content = view,
                                  .actions = view->actions(),
                                  .maxWidth = kDialogMaxWidth,
                                  .onSubmit = [view] { view->submit(); },
                                  .onCancel = [d] { d->close(); }});
  }, withTag(kSetPasswordDialogTag));
}

}  // namespace veltrano::ui
