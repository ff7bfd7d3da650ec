#include "ui/common/widgets/security_dialogs.hpp"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <memory>

#include "ui/common/dialog_fields.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/widgets/password_rules.hpp"

namespace veltrano::ui {
namespace {

const QRegularExpression& separators() {
  static const QRegularExpression re("[\\s,;\\n]+");
  return re;
}

const QRegularExpression& ipv4() {
  static const QRegularExpression re(
      "^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\\."
      "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)"
      "(\\/([1-9]|[1-2][0-9]|3[0-2])){0,1}$");
  return re;
}

const QRegularExpression& ipv6() {
  static const QRegularExpression re(
      "^(((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*::((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*|"
      "((?:[0-9A-Fa-f]{1,4}))((?::[0-9A-Fa-f]{1,4})){7})(\\/([1-9]|[1-9][0-9]|1[0-1][0-9]|12[0-8])){0,1}$");
  return re;
}

QLabel* plain(const QString& text, const char* name = nullptr) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  if (name) l->setObjectName(name);
  return l;
}

QLabel* errorLine(const char* name) {
  auto* l = plain({}, name);
  l->setStyleSheet("color:#F44336;");
  l->hide();
  return l;
}

void showError(QLabel* l, const QString& text) {
  l->setText(text);
  l->setVisible(!text.isEmpty());
}

QWidget* titled(UiEngine& e, const QString& key) { return plain(translate(e, key)); }

// The Cancel/OK frame around a dialog's content: Enter submits, Escape cancels.
QWidget* cancelOkDialog(UiEngine& e, Dialog* d, QWidget* title, QWidget* content, std::function<void()> submit) {
  CustomAlertDialogSpec spec;
  spec.title = title;
  spec.content = content;
  spec.actions = {dialogButton(e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}),
                  dialogButton(e, "OK", submit)};
  spec.onSubmit = std::move(submit);
  spec.onCancel = [d] { d->close(); };
  return new CustomAlertDialog(std::move(spec));
}

QProgressBar* busyBar() {
  auto* p = new QProgressBar();
  p->setObjectName("progress");
  p->setRange(0, 0);
  p->hide();
  return p;
}

// One whitelist dialog: the option, its title and tips, and its item check.
struct WhitelistKind {
  const char* option;
  const char* title;
  std::vector<const char*> tips;
  Result<QString> (*parse)(UiEngine&, const QString&);
};

void whitelistDialog(UiEngine& engine, OverlayDialogManager& dialogs, const WhitelistKind& kind,
                     std::function<void()> callback) {
  UiEngine* e = &engine;
  (void)dialogs.show([e, kind, callback](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    const bool fixed = isOptionFixed(*e, kind.option);
    QString stored = e->core().main_get_option_sync(kind.option);
    auto* content = new QWidget();
    content->setObjectName("whitelist");
    auto* col = new QVBoxLayout(content);
    col->setSpacing(8);
    for (const char* tip : kind.tips) col->addWidget(plain(translate(*e, tip)));
    auto* input = new QPlainTextEdit();
    input->setObjectName("whitelistInput");
    if (stored != defaultOptionWhitelist(*e)) input->setPlainText(stored.split(',').join('\n'));
    input->setEnabled(!fixed);
    focusWhenShown(input);
    col->addWidget(input);
    auto* message = errorLine("message");
    col->addWidget(message);
    col->addSpacing(4);
    auto* progress = busyBar();
    col->addWidget(progress);
    auto store = [e, d, kind, callback](const QString& value) {
      e->core().main_set_option(kind.option, value);
      if (callback) callback();
      d->close(QVariant(true));
    };
    auto clear = [e, store] { store(defaultOptionWhitelist(*e)); };
    auto ok = [e, kind, input, message, progress, store] {
      showError(message, {});
      progress->show();
      QString value;
      const QString text = input->toPlainText().trimmed();
      if (!text.isEmpty()) {
        auto parsed = kind.parse(*e, text);
        if (!parsed) {
          showError(message, QString::fromStdString(parsed.error()));
          progress->hide();
          return;
        }
        value = *parsed;
      }
      if (value.trimmed().isEmpty()) value = defaultOptionWhitelist(*e);
      store(value);
    };
    CustomAlertDialogSpec spec;
    spec.title = titled(*e, kind.title);
    spec.content = content;
    spec.actions.push_back(dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}));
    if (!fixed) {
      spec.actions.push_back(dialogButton(*e, "Clear", clear, {.icon = {}, .isOutline = true}));
      spec.actions.push_back(dialogButton(*e, "OK", ok));
    }
    spec.onCancel = [d] { d->close(); };
    return new CustomAlertDialog(std::move(spec));
  });
}

}  // namespace

Result<QString> parseIpWhitelist(UiEngine& engine, const QString& text) {
  QStringList items = text.trimmed().split(separators());
  // Separators at the end leave an empty last item, which is dropped; an
  // empty first item is a separator typed before any address and is refused.
  while (items.size() > 1 && items.back().isEmpty()) items.removeLast();
  for (const QString& item : items) {
    if (!ipv4().match(item).hasMatch() && !ipv6().match(item).hasMatch()) {
      return make_error((translate(engine, "Invalid IP") + " " + item).toStdString());
    }
  }
  return items.join(',');
}

Result<QString> parseIdWhitelist(UiEngine& engine, const QString& text) {
  QStringList items = text.trimmed().split(separators(), Qt::SkipEmptyParts);
  for (const QString& item : items) {
    for (char32_t c : item.toUcs4()) {
      if (c < 32 || (c >= 127 && c <= 159)) {
        return make_error((translate(engine, "Invalid ID") + " " + item).toStdString());
      }
    }
  }
  return items.join(',');
}

void changeWhiteList(UiEngine& engine, OverlayDialogManager& dialogs, std::function<void()> callback) {
  whitelistDialog(engine, dialogs, {"whitelist", "IP Whitelisting", {"whitelist_sep", "whitelist_cidr_tip"}, parseIpWhitelist},
                  std::move(callback));
}

void changeIdWhiteList(UiEngine& engine, OverlayDialogManager& dialogs, std::function<void()> callback) {
  whitelistDialog(engine, dialogs,
                  {"id-whitelist", "ID whitelisting",
                   {"whitelist_sep", "id_whitelist_wildcard_tip", "id_whitelist_caveat_tip"}, parseIdWhitelist},
                  std::move(callback));
}

void changeIdDialog(UiEngine& engine, OverlayDialogManager& dialogs) {
  UiEngine* e = &engine;
  (void)dialogs.show([e](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    const ValidationRules rules = changeIdRules(*e);
    auto* content = new QWidget();
    content->setObjectName("changeId");
    auto* col = new QVBoxLayout(content);
    col->addWidget(plain(translate(*e, "id_change_tip")));
    col->addSpacing(12);
    auto* label = plain(translate(*e, "Your new ID"));
    col->addWidget(label);
    auto* row = new QHBoxLayout();
    auto* edit = new QLineEdit();
    edit->setObjectName("newId");
    edit->setMaxLength(kMaxNewIdChars);  // longer input is cut as it is typed
    focusWhenShown(edit);
    row->addWidget(edit, 1);
    auto* counter = plain(QString("0/%1").arg(kMaxNewIdChars), "counter");
    counter->setStyleSheet("color:grey;font-size:12px;");
    row->addWidget(counter);
    col->addLayout(row);
    auto* message = errorLine("message");
    col->addWidget(message);
    col->addSpacing(8);
    auto* chips = new ValidationRuleChips(rules);
    col->addWidget(chips);
    col->addSpacing(8);
    auto* progress = busyBar();
    col->addWidget(progress);
    QObject::connect(edit, &QLineEdit::textChanged, content, [edit, counter, chips, message] {
      const QString id = edit->text().trimmed();
      counter->setText(QString("%1/%2").arg(id.size()).arg(kMaxNewIdChars));
      chips->setText(id);
      showError(message, {});
    });
    QPointer<QWidget> alive = content;
    auto prompt = [e](const QString& rest) { return translate(*e, "Prompt") + ":  " + rest; };
    auto submit = [e, d, rules, edit, message, progress, alive, prompt] {
      qInfo() << "onSubmit";
      // One change job at a time: the core keeps one status for all of them.
      if (progress->isVisible()) return;
      const QString id = edit->text().trimmed();
      const QStringList failing = failingRuleNames(rules, id);
      if (!failing.isEmpty()) {
        showError(message, prompt(failing.join(", ")));
        return;
      }
      showError(message, {});
      progress->show();
      e->core().main_change_id(id);
      auto poll = std::make_shared<std::function<void()>>();
      *poll = [e, d, message, progress, alive, weak = std::weak_ptr(poll)] {
        auto self = weak.lock();
        if (!alive || !self) return;  // the dialog closed: polling ends
        e->core().main_get_async_status([e, d, message, progress, alive, self](const QString& v) {
          if (!alive) return;
          const QString answer = v;
          if (answer == kAsyncJobRunning) {
            e->clock->after(kChangeIdPollMs, [self] { (*self)(); });
            return;
          }
          progress->hide();
          if (answer.isEmpty()) {
            d->close(QVariant(true));
            return;
          }
          showError(message, translate(*e, "Prompt") + ": " + translate(*e, answer));
        });
      };
      // Each pending call or timer holds the chain; a closed dialog ends it.
      (*poll)();
    };
    return cancelOkDialog(*e, d, titled(*e, "Change ID"), content, submit);
  });
}

void changeUnlockPinDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& currentPin,
                           std::function<void()> callback) {
  UiEngine* e = &engine;
  (void)dialogs.show([e, currentPin, callback](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    const int maxLength = static_cast<int>(e->core().main_max_encrypt_len());
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    auto* pin = new DialogTextField("PIN");
    pin->setObjectName("pin");
    auto* confirm = new DialogTextField(translate(*e, "Confirmation"));
    confirm->setObjectName("confirmation");
    for (auto* f : {pin, confirm}) {
      f->edit()->setEchoMode(QLineEdit::Password);
      if (maxLength > 0) f->edit()->setMaxLength(maxLength);
      f->edit()->setText(currentPin);
      col->addWidget(f);
    }
    col->addSpacing(12);
    auto submit = [e, d, pin, confirm, callback] {
      pin->setErrorText({});
      confirm->setErrorText({});
      const QString a = pin->text().trimmed(), b = confirm->text().trimmed();
      if (a != b) {
        confirm->setErrorText(translate(*e, "The confirmation is not identical."));
        return;
      }
      const QString answer = e->core().main_set_unlock_pin(a);
      if (!answer.isEmpty()) {
        pin->setErrorText(translate(*e, answer));
        return;
      }
      if (callback) callback();
      d->close(QVariant(true));
    };
    return cancelOkDialog(*e, d, titled(*e, "Set PIN"), content, submit);
  });
}

void checkUnlockPinDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& pin,
                          std::function<void()> onUnlocked) {
  UiEngine* e = &engine;
  (void)dialogs.show([e, pin, onUnlocked](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    auto* field = new PasswordWidget(*e, true);
    field->setObjectName("pin");
    if (auto* title = field->findChild<QLabel*>()) title->setText("PIN");
    field->edit()->setPlaceholderText({});
    col->addWidget(field);
    col->addSpacing(12);
    auto submit = [e, d, field, pin, onUnlocked] {
      if (field->text().trimmed() != pin) {
        field->setErrorText(translate(*e, "Wrong PIN"));
        return;
      }
      if (onUnlocked) onUnlocked();
      d->close(QVariant(true));
    };
    return cancelOkDialog(*e, d, nullptr, content, submit);
  });
}

}  // namespace veltrano::ui
