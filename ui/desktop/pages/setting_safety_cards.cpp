// The Security tab's cards below the password: two-factor authentication, the
// own ID, and the access rules (LAN discovery, direct IP access, whitelists,
// automatic disconnection, staying awake, the unlock PIN).
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/widgets/security_dialogs.hpp"
#include "ui/common/widgets/two_factor_dialogs.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/setting_controls.hpp"
#include "ui/models/server_model.hpp"
#include "ui/models/settings_model.hpp"

namespace veltrano::ui {

namespace {

const char* kPortPattern =
    "^([0-9]|[1-9]\\d|[1-9]\\d{2}|[1-9]\\d{3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655[0-2]\\d|6553[0-5])$";

// A plain check row whose box only asks: the dialog it opens decides, the
// rebuild after it shows the stored state. With `rowButton` the row also has
// a button that opens the dialog while the box itself is disabled.
QWidget* askingRow(UiEngine& engine, const QString& name, const QString& label, bool ticked, bool boxEnabled,
                   std::function<void()> open, bool rowButton = true) {
  auto* row = new QWidget;
  row->setObjectName(name);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* box = new QCheckBox(translate(engine, label), row);
  box->setObjectName("box");
  box->setChecked(ticked);
  box->setEnabled(boxEnabled);
  QObject::connect(box, &QCheckBox::clicked, row, [box, ticked, open] {
    box->setChecked(ticked);
    open();
  });
  h->addWidget(box);
  if (rowButton) {
    auto* openButton = new QPushButton(translate(engine, "Edit"), row);
    openButton->setObjectName("open");
    QObject::connect(openButton, &QPushButton::clicked, row, open);
    h->addWidget(openButton);
  }
  h->addStretch(1);
  return row;
}

// A whole number 0..65535 for `key`, shown while its switch is on; Apply
// only after an edit.
QWidget* numberApplyRow(UiEngine& engine, const QString& name, const QString& label, const QString& key,
                        const QString& hint) {
  auto* row = new QWidget;
  row->setObjectName(name);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(24, 0, 0, 0);
  const bool fixed = isOptionFixed(engine, key);
  auto* l = new QLabel(translate(engine, label) + ": ", row);
  l->setTextFormat(Qt::PlainText);
  l->setEnabled(!fixed);
  auto* field = new QLineEdit(SettingsModel(engine).option(key), row);
  field->setObjectName("field");
  field->setFixedWidth(95);
  field->setPlaceholderText(hint);
  field->setValidator(new QRegularExpressionValidator(QRegularExpression(kPortPattern), field));
  field->setEnabled(!fixed);
  auto* apply = new QPushButton(translate(engine, "Apply"), row);
  apply->setObjectName("Apply");
  apply->setEnabled(false);
  QObject::connect(field, &QLineEdit::textEdited, row, [apply, fixed] { apply->setEnabled(!fixed); });
  UiEngine* e = &engine;
  QObject::connect(apply, &QPushButton::clicked, row, [e, key, field, apply] {
    apply->setEnabled(false);
    SettingsModel(*e).setOption(key, field->text());
  });
  h->addWidget(l);
  h->addWidget(field);
  h->addWidget(apply);
  h->addStretch(1);
  return row;
}

// A row's switch: opens `change`'s dialog, after a confirmation (`tip`) when
// the feature is on and would be turned off.
std::function<void()> switchAction(UiEngine* e, bool on, const char* tip,
                                   void (*change)(UiEngine&, OverlayDialogManager&, std::function<void()>),
                                   std::function<void()> rebuild) {
  return [e, on, tip, change, rebuild] {
    OverlayDialogManager* d = globalDialogs(*e);
    if (d == nullptr) return;
    if (on) {
      commonConfirmDialog(*e, *d, translate(*e, tip), [e, d, change, rebuild] { change(*e, *d, rebuild); });
    } else {
      change(*e, *d, rebuild);
    }
  };
}

}  // namespace

QWidget* build2faCard(UiEngine& engine, std::function<void()> rebuild) {
  QVBoxLayout* body = nullptr;
  QWidget* card = settingsCard(engine, "2FA", &body);
  UiEngine* e = &engine;
  const bool has2fa = SettingsModel(engine).has2fa();
  body->addWidget(askingRow(engine, "twoFactorRow", "enable-2fa-title", has2fa, true,
                            switchAction(e, has2fa, "cancel-2fa-confirm-tip", change2fa, rebuild), false));
  if (!has2fa) return card;
  const bool hasBot = SettingsModel(engine).hasBot();
  QWidget* bot = askingRow(engine, "botRow", "Telegram bot", hasBot, true,
                           switchAction(e, hasBot, "cancel-bot-confirm-tip", changeBot, rebuild), false);
  bot->setToolTip(translate(engine, "enable-bot-tip"));
  body->addWidget(bot);

  const bool trusted = mainGetBoolOptionSync(engine, "enable-trusted-devices");
  QPushButton* manage = nullptr;
  if (trusted) {
    manage = new QPushButton(translate(engine, "Manage trusted devices"));
    manage->setObjectName("Manage trusted devices");
    QObject::connect(manage, &QPushButton::clicked, manage, [e] {
      if (auto* d = globalDialogs(*e)) manageTrustedDeviceDialog(*e, *d);
    });
  }
  OptionCheckBoxArgs a;
  a.trailing = manage;
  a.update = [rebuild](bool) { rebuild(); };
  // The one write here whose refusal is shown.
  a.setter = [e](const QString& key, bool value) {
    mainSetBoolOption(*e, key, value, [e](const QString& error) {
      if (!error.isEmpty()) showToast(*e, e->window(), error);
    });
  };
  auto* box = new OptionCheckBox(engine, "Enable trusted devices", "enable-trusted-devices", a);
  box->setToolTip(translate(engine, "enable-trusted-devices-tip"));
  body->addWidget(box);
  if (trusted) body->addWidget(trustedDeviceExpiration(engine, true, rebuild));
  return card;
}

QWidget* buildChangeIdCard(UiEngine& engine, ServerModel& server) {
  QVBoxLayout* body = nullptr;
  QWidget* card = settingsCard(engine, "ID", &body);
  auto* b = new QPushButton(translate(engine, "Change ID"));
  b->setObjectName("Change ID");
  b->setEnabled(server.connectStatus() >= 1);
  UiEngine* e = &engine;
  QObject::connect(b, &QPushButton::clicked, b, [e] {
    if (auto* d = globalDialogs(*e)) changeIdDialog(*e, *d);
  });
  body->addWidget(b);
  return card;
}

QWidget* buildSecurityCard(UiEngine& engine, std::function<void()> rebuild) {
  QVBoxLayout* sec = nullptr;
  QWidget* card = settingsCard(engine, "Security", &sec);
  UiEngine* e = &engine;
  SettingsModel settings(engine);
  auto rebuilding = [rebuild](bool) { rebuild(); };

  OptionCheckBoxArgs deny;
  deny.reverse = true;
  sec->addWidget(new OptionCheckBox(engine, "Deny LAN discovery", "enable-lan-discovery", deny));

  OptionCheckBoxArgs direct;
  direct.update = rebuilding;
  sec->addWidget(new OptionCheckBox(engine, "Enable direct IP access", "direct-server", direct));
  if (mainGetBoolOptionSync(engine, "direct-server"))
    sec->addWidget(numberApplyRow(engine, "directPortRow", "Port", "direct-access-port", "21118"));

  const bool whitelistFixed = isOptionFixed(engine, "whitelist");
  QWidget* ip = askingRow(engine, "whitelistRow", "Use IP Whitelisting", whitelistNotEmpty(engine), !whitelistFixed,
                          [e, rebuild] {
                            if (auto* d = globalDialogs(*e)) changeWhiteList(*e, *d, rebuild);
                          });
  ip->setToolTip(translate(engine, "whitelist_tip"));
  sec->addWidget(ip);
  QWidget* id = askingRow(engine, "idWhitelistRow", "Use ID whitelisting", idWhitelistNotEmpty(engine),
                          !isOptionFixed(engine, "id-whitelist"), [e, rebuild] {
                            if (auto* d = globalDialogs(*e)) changeIdWhiteList(*e, *d, rebuild);
                          });
  id->setToolTip(translate(engine, "id_whitelist_tip"));
  sec->addWidget(id);

  OptionCheckBoxArgs autoDisconnect;
  autoDisconnect.update = rebuilding;
  sec->addWidget(new OptionCheckBox(engine, "auto_disconnect_option_tip", "allow-auto-disconnect", autoDisconnect));
  if (mainGetBoolOptionSync(engine, "allow-auto-disconnect"))
    sec->addWidget(numberApplyRow(engine, "autoDisconnectRow", "Timeout in minutes", "auto-disconnect-timeout", "10"));

  sec->addWidget(new OptionCheckBox(engine, "keep-awake-during-incoming-sessions-label",
                                    "keep-awake-during-incoming-sessions"));
  if (settings.installed()) {
    sec->addWidget(new OptionCheckBox(engine, "allow-only-conn-window-open-tip", "allow-only-conn-window-open"));
    if (!isUnlockPinDisabled(engine)) {
      const QString pin = settings.unlockPin();
      sec->addWidget(askingRow(engine, "unlockPinRow", "Unlock with PIN", !pin.isEmpty(), !whitelistFixed,
                               [e, pin, rebuild] {
                                 if (auto* d = globalDialogs(*e)) changeUnlockPinDialog(*e, *d, pin, rebuild);
                               }));
    }
  }
  return card;
}

}  // namespace veltrano::ui
