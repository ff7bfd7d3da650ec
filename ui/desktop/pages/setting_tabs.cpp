// The General and Security tabs of the settings page.
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/widgets/security_dialogs.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/setting_controls.hpp"
#include "ui/desktop/widgets/set_password_dialog.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/server_model.hpp"
#include "ui/models/settings_model.hpp"
#include "ui/models/user_model.hpp"
#include "ui/desktop/widgets/account_login_dialogs.hpp"

namespace veltrano::ui {

namespace {

// The relay fallback delay: 0 to 99 with at most one decimal; Apply while edited.
QWidget* relayDelayRow(UiEngine& engine, bool enabled) {
  auto* row = new QWidget;
  row->setObjectName("relayDelayRow");
  row->setToolTip(translate(engine, "relay-fallback-delay-tip"));
  auto* h = new QHBoxLayout(row);
  auto* label = new QLabel(translate(engine, "Relay fallback delay in seconds") + ": ", row);
  if (!enabled) label->setStyleSheet("color: #9e9e9e;");
  auto* field = new QLineEdit(row);
  field->setObjectName("relayDelay");
  field->setPlaceholderText("2.5");
  field->setFixedWidth(80);
  field->setValidator(new QRegularExpressionValidator(QRegularExpression("^([0-9]|[1-9][0-9])(\\.[0-9]?)?$"), field));
  const QString stored = mainGetLocalOption(engine, "relay-fallback-delay");
  field->setText(stored);
  field->setEnabled(enabled);
  auto* apply = new QPushButton(translate(engine, "Apply"), row);
  apply->setObjectName("Apply");
  h->addWidget(label);
  h->addWidget(field);
  h->addWidget(apply);
  h->addStretch(1);
  auto storedText = std::make_shared<QString>(stored);
  auto refresh = [field, apply, storedText, enabled] {
    const QString t = field->text().trimmed();
    apply->setVisible(t != storedText->trimmed());
    bool isNumber = false;
    const double v = t.toDouble(&isNumber);
    apply->setEnabled(enabled && !t.endsWith('.') && !(isNumber && v == 0));
  };
  QObject::connect(field, &QLineEdit::textChanged, row, refresh);
  UiEngine* e = &engine;
  QObject::connect(apply, &QPushButton::clicked, row, [e, field, storedText, refresh] {
    const QString t = field->text().trimmed();
    mainSetLocalOption(*e, "relay-fallback-delay", t);
    if (field->text() != t) field->setText(t);
    *storedText = t;
    refresh();
  });
  refresh();
  return row;
}

// Offered only where the core can remove the wallpaper; the answer comes later.
QWidget* wallpaperRow(UiEngine& engine, std::function<void()> rebuild) {
  auto* holder = new QWidget;
  holder->setObjectName("wallpaperRow");
  auto* col = new QVBoxLayout(holder);
  col->setContentsMargins(0, 0, 0, 0);
  holder->hide();
  UiEngine* e = &engine;
  QPointer<QWidget> hp(holder);
  SettingsModel(engine).canRemoveWallpaper([e, hp, col, rebuild](bool a) {
    if (!hp || !a) return;
    OptionCheckBoxArgs args;
    args.update = [rebuild](bool) { rebuild(); };
    col->addWidget(new OptionCheckBox(*e, "Remove wallpaper during incoming sessions", "allow-remove-wallpaper", args));
    if (mainGetBoolOptionSync(*e, "allow-remove-wallpaper")) {
      auto* test = new CountDownButton(*e, "Test", 5, false, [e] { SettingsModel(*e).testWallpaper(5); });
      test->setObjectName("testWallpaper");
      col->addWidget(test);
    }
    hp->show();
  });
  return holder;
}

}  // namespace

QWidget* buildGeneralTab(UiEngine& engine, std::function<void()> rebuild,
                         std::function<void(const QString&)> revealRow) {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  SettingsModel settings(engine);
  const bool incomingOnly = settings.incomingOnly(), outgoingOnly = settings.outgoingOnly();

  if (!outgoingOnly) {
    auto stopped = std::static_pointer_cast<Reactive<bool>>(engine.instanceStore[QStringLiteral("stop-service")]);
    if (!stopped) engine.instanceStore.erase(QStringLiteral("stop-service"));
    const bool isStopped = stopped && stopped->value();
    if (!(isBuildinOptionOn(engine, "hide-stop-service") && !isStopped)) {
      QVBoxLayout* body = nullptr;
      col->addWidget(settingsCard(engine, "Service", &body));
      auto* b = new QPushButton(translate(engine, isStopped ? "Start" : "Stop"));
      b->setObjectName("serviceButton");
      body->addWidget(b);
      UiEngine* e = &engine;
      QPointer<QPushButton> bp(b);
      QObject::connect(b, &QPushButton::clicked, b, [e, bp, stopped] {
        bp->setEnabled(false);
        start_service(*e, stopped && stopped->value());
        e->clock->after(kServiceButtonDelayMs, [bp] {
          if (bp) bp->setEnabled(true);
        });
      });
      if (stopped) {
        stopped->listen([bp, e](const bool& now) {
          if (bp) bp->setText(translate(*e, now ? "Start" : "Stop"));
        });
      }
    }
  }

  addGeneralCards(engine, col, outgoingOnly, incomingOnly, rebuild);

  QVBoxLayout* other = nullptr;
  col->addWidget(settingsCard(engine, "Other", &other));
  enum class After { nothing, rebuildTab, reload, monitor };
  enum class Store { server, local, texture, note };
  struct Row {
    const char* label;
    const char* key;
    Store store;
    bool shown;
    After after;
    const char* tip;
  };
  const bool webrtc = mainGetLocalBoolOptionSync(engine, "enable-webrtc");
  const bool autoUpdate = settings.installed() && settings.daemonInstalled() && !isCustomClient(engine);
  const bool accounts = !settings.accountDisabled();
  const bool monitorMain = mainGetLocalBoolOptionSync(engine, "allow-monitor-switch-main-toolbar");
  const Row rows[] = {
      {"Confirm before closing multiple tabs", "enable-confirm-closing-tabs", Store::local, !incomingOnly, After::nothing, nullptr},
      {"allow-remote-toolbar-docking-any-edge", "allow-multi-edge-toolbar-dock", Store::local, !incomingOnly, After::reload, nullptr},
      {"Adaptive bitrate", "enable-abr", Store::server, !outgoingOnly, After::nothing, nullptr},
      {"Remove wallpaper during incoming sessions", "allow-remove-wallpaper", Store::server, !outgoingOnly, After::rebuildTab, nullptr},
      {"Open connection in new tab", "enable-open-new-connections-in-tabs", Store::local, !incomingOnly, After::nothing, nullptr},
      {"Reuse one connection for port forwarding", "enable-port-forward-mux", Store::local, !incomingOnly, After::nothing, "port-forward-mux-tip"},
      {"Use texture rendering", "use-texture-render", Store::texture, !incomingOnly, After::nothing, "texture_render_tip"},
      {"Check for software update on startup", "enable-check-update", Store::local, true, After::nothing, nullptr},
      {"Auto update", "allow-auto-update", Store::server, autoUpdate, After::nothing, nullptr},
      {"Enable TCP hole punching", "enable-tcp-punch", Store::local, !incomingOnly, After::nothing, nullptr},
      {"Enable UDP hole punching", "enable-udp-punch", Store::local, !incomingOnly, After::nothing, nullptr},
      {"Enable IPv6 P2P connection", "enable-ipv6-punch", Store::local, !incomingOnly, After::nothing, nullptr},
      {"Enable WebRTC P2P connection", "enable-webrtc", Store::local, !incomingOnly, After::rebuildTab, nullptr},
      {"Sync clipboard between sessions", "allow-sync-clipboard-between-sessions", Store::local, !incomingOnly, After::nothing, "sync-clipboard-between-sessions-tip"},
      {"keep-awake-during-outgoing-sessions-label", "keep-awake-during-outgoing-sessions", Store::local, !incomingOnly, After::nothing, nullptr},
      {"note-at-conn-end-tip", "allow-ask-for-note", Store::note, accounts, After::nothing, nullptr},
      {"Show monitor switch button on the main toolbar", "allow-monitor-switch-main-toolbar", Store::local, true, After::monitor, nullptr},
      {"Show on the minimized toolbar", "allow-monitor-switch-min-toolbar", Store::local, monitorMain, After::reload, nullptr},
  };
  UiEngine* e = &engine;
  for (const Row& r : rows) {
    if (!r.shown) continue;
    if (QLatin1String(r.key) == QLatin1String("allow-remove-wallpaper")) {
      other->addWidget(wallpaperRow(engine, rebuild));
      continue;
    }
    OptionCheckBoxArgs a;
    a.isServer = r.store == Store::server;
    if (r.store == Store::texture) {
      a.getter = [e](const QString&) { return SettingsModel(*e).textureRender(); };
      a.setter = [e](const QString& k, bool v) { mainSetLocalOption(*e, k, v ? "Y" : "N"); };
    } else if (r.store == Store::note) {
      // Asking for a note needs an account: log in first, store only after it.
      a.setter = [e](const QString& k, bool v) {
        auto* user = findInstance<UserModel>(*e, kUserModelTag);
        OverlayDialogManager* d = globalDialogs(*e);
        if (!v || (user && user->isLogin())) return mainSetLocalBoolOption(*e, k, v);
        if (!user || !d) return;
        loginDialog(*e, *d, *user, [e, k](bool ok) {
          if (ok) mainSetLocalBoolOption(*e, k, true);
        });
      };
    }
    switch (r.after) {
      case After::nothing: break;
      case After::rebuildTab: a.update = [rebuild](bool) { rebuild(); }; break;
      case After::reload: a.update = [e](bool) { e->reloadAllWindows(); }; break;
      case After::monitor:
        a.update = [e, rebuild, revealRow](bool on) {
          if (!on) mainSetLocalBoolOption(*e, "allow-monitor-switch-min-toolbar", false);
          // The row that turning it on adds may lie below the view.
          if (on) revealRow(QStringLiteral("allow-monitor-switch-min-toolbar"));
          else rebuild();
          e->reloadAllWindows();
        };
        break;
    }
    auto* box = new OptionCheckBox(engine, r.label, r.key, a);
    if (r.tip) box->setToolTip(translate(engine, r.tip));
    if (QLatin1String(r.key) == QLatin1String("allow-monitor-switch-min-toolbar")) box->setContentsMargins(24, 0, 0, 0);
    other->addWidget(box);
    if (QLatin1String(r.key) == QLatin1String("enable-webrtc") && webrtc)
      other->addWidget(relayDelayRow(engine, !isOptionFixed(engine, "relay-fallback-delay")));
  }
  if (!incomingOnly) addShortcutsCard(engine, col, rebuild);
  col->addStretch(1);
  return page;
}

QWidget* buildSafetyTab(UiEngine& engine, ServerModel& server, bool& locked, std::function<void()> rebuild) {
  auto* page = new QWidget;
  auto* outer = new QVBoxLayout(page);
  bool* lockedFlag = &locked;
  if (locked) outer->addWidget(settingsLock(engine, "Unlock Security Settings", [lockedFlag, rebuild] {
    *lockedFlag = false;
    rebuild();
  }));
  auto* cards = new QWidget(page);
  cards->setObjectName("safetyCards");
  cards->setEnabled(!locked);
  outer->addWidget(cards);
  auto* col = new QVBoxLayout(cards);
  SettingsModel settings(engine);
  UiEngine* e = &engine;

  // Permissions.
  QVBoxLayout* perm = nullptr;
  col->addWidget(settingsCard(engine, "Permissions", &perm));
  const QString mode = settings.option("access-mode");
  const QString custom = defaultOptionAccessMode(engine);
  perm->addWidget(new SettingsComboBox(
      {custom, "full", "view"},
      {translate(engine, "Custom"), translate(engine, "Full Access"), translate(engine, "Screen Share")},
      mode == "full" || mode == "view" ? mode : QString(),
      isOptionFixed(engine, "access-mode") ? std::function<void(const QString&)>()
                                            : [e, rebuild](const QString& k) {
                                                SettingsModel(*e).setOption("access-mode", k);
                                                rebuild();
                                              }));
  perm->itemAt(perm->count() - 1)->widget()->setObjectName("accessMode");
  const bool privacy = settings.privacyModeImpls() != QLatin1String("[]");
  const std::pair<const char*, const char*> perms[] = {
      {"Enable keyboard/mouse", "enable-keyboard"},
      {"Enable clipboard", "enable-clipboard"},
      {"Enable file transfer", "enable-file-transfer"},
      {"Enable audio", "enable-audio"},
      {"Enable camera", "enable-camera"},
      {"Enable terminal", "enable-terminal"},
      {"Enable TCP tunneling", "enable-tunnel"},
      {"Enable remote restart", "enable-remote-restart"},
      {"Enable recording session", "enable-record-session"},
      {"Enable privacy mode", "enable-privacy-mode"},
      {"Enable remote configuration modification", "allow-remote-config-modification"},
  };
  for (const auto& [label, key] : perms) {
    if (QLatin1String(key) == QLatin1String("enable-privacy-mode") && !privacy) continue;
    OptionCheckBoxArgs a;
    if (mode == "full") a.fakeValue = true;
    else if (mode == "view") a.fakeValue = false;
    perm->addWidget(new OptionCheckBox(engine, label, key, a));
  }

  // Password.
  QVBoxLayout* pass = nullptr;
  col->addWidget(settingsCard(engine, "Password", &pass));
  const QString both = isCustomClient(engine) ? QStringLiteral("password-click") : QString();
  const QStringList approveKeys{"password", "click", both};
  const QString approve = server.approveMode();
  auto* approveBox = new SettingsComboBox(
      approveKeys,
      {translate(engine, "Accept sessions via password"), translate(engine, "Accept sessions via click"),
       translate(engine, "Accept sessions via both")},
      approveKeys.contains(approve) ? approve : defaultOptionApproveMode(engine),
      isOptionFixed(engine, "approve-mode") ? std::function<void(const QString&)>()
                                             : [&server](const QString& k) { server.setApproveMode(k); });
  approveBox->setObjectName("approveMode");
  pass->addWidget(approveBox);
  if (approve != QLatin1String("click")) {
    const QString method = server.verificationMethod();
    const QStringList methods{"use-temporary-password", "use-permanent-password", "use-both-passwords"};
    QPointer<ServerModel> sp(&server);
    auto apply = [sp](const QString& m) {
      if (!sp) return;
      sp->setVerificationMethod(m);
      sp->updatePasswordModel();
    };
    auto choose = [e, apply](const QString& m) {
      if (m == QLatin1String("use-permanent-password") &&
          !SettingsModel(*e).permanentPasswordSet() &&
          !isChangePermanentPasswordDisabled(*e)) {
        setPasswordDialog(*e, [apply, m] { apply(m); });
        return;
      }
      apply(m);
    };
    const char* labels[] = {"Use one-time password", "Use permanent password", "Use both passwords"};
    for (int i = 0; i < 3; ++i) {
      pass->addWidget(settingsRadio(engine, labels[i], methods[i], method, choose));
      if (i == 0) {
        const bool tempOk = method != QLatin1String("use-permanent-password");
        auto* lengths = new QWidget;
        lengths->setObjectName("passwordLengths");
        auto* h = new QHBoxLayout(lengths);
        h->addWidget(new QLabel(translate(engine, "One-time password length") + ": "));
        for (const char* n : {"6", "8", "10"}) {
          auto* r = settingsRadio(engine, n, n, server.temporaryPasswordLength(),
                                  [sp](const QString& v) {
                                    if (!sp) return;
                                    sp->setTemporaryPasswordLength(v);
                                    sp->updatePasswordModel();
                                  });
          r->setEnabled(tempOk);
          h->addWidget(r);
        }
        pass->addWidget(lengths);
        // The next refresh of the model shows the new value.
        OptionCheckBoxArgs numeric;
        numeric.enabled = tempOk && !isOptionFixed(engine, "allow-numeric-one-time-password");
        numeric.getter = [sp](const QString&) { return sp && sp->allowNumericOneTimePassword(); };
        numeric.setter = [sp](const QString&, bool) {
          if (sp) sp->switchAllowNumericOneTimePassword();
        };
        pass->addWidget(new OptionCheckBox(engine, "Numeric one-time password", "allow-numeric-one-time-password",
                                           numeric));
      }
      if (i == 1 && !isChangePermanentPasswordDisabled(engine)) {
        auto* set = new QPushButton(translate(engine, "Set permanent password"));
        set->setObjectName("Set permanent password");
        set->setEnabled(method != QLatin1String("use-temporary-password"));
        QObject::connect(set, &QPushButton::clicked, set, [e] { setPasswordDialog(*e); });
        pass->addWidget(set);
      }
    }
  }

  col->addWidget(build2faCard(engine, rebuild));
  if (!isChangeIdDisabled(engine)) col->addWidget(buildChangeIdCard(engine, server));
  col->addWidget(buildSecurityCard(engine, rebuild));
  col->addStretch(1);
  QObject::connect(&server, &ServerModel::changed, page, [rebuild] { rebuild(); });
  return page;
}

}  // namespace veltrano::ui
