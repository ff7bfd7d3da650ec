// The Network and Display tabs of the settings page, and the proxy dialog.
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QLabel>
#include <QStyle>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/widgets/server_settings.hpp"
#include "ui/common/widgets/setting_widgets.hpp"
#include "ui/models/settings_model.hpp"
#include "ui/models/user_model.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/setting_controls.hpp"

namespace veltrano::ui {

QString proxyTestAddress(const QString& proxy) {
  const qsizetype at = proxy.indexOf(QLatin1String("://"));
  if (at < 0) return proxy;
  const QString rest = proxy.mid(at + 3);
  const qsizetype again = rest.indexOf(QLatin1String("://"));
  return again < 0 ? rest : rest.left(again);
}

void changeSocks5Proxy(UiEngine& engine) {
  OverlayDialogManager* dialogs = globalDialogs(engine);
  if (dialogs == nullptr) return;
  UiEngine* e = &engine;
  SettingsModel(engine).proxy([e, dialogs](const QStringList& a) {
    QStringList values = a;
    if (values.size() != 3) values = {QString(), QString(), QString()};
    const bool fixed = isOptionFixed(*e, "proxy-url");
    const int maxLen = SettingsModel(*e).maxPasswordLength();
    (void)dialogs->show([e, values, fixed, maxLen](Dialog& dialog) -> QWidget* {
      Dialog* d = &dialog;
      auto* content = new QWidget;
      auto* col = new QVBoxLayout(content);
      auto field = [&](const QString& label, const QString& name, const QString& value) {
        col->addWidget(new QLabel(translate(*e, label) + ":"));
        auto* f = new QLineEdit(value, content);
        f->setObjectName(name);
        f->setEnabled(!fixed);
        col->addWidget(f);
        return f;
      };
      auto* server = field("Server", "proxy", values[0]);
      server->setToolTip(translate(*e, "default_proxy_tip"));
      focusWhenShown(server);
      auto* error = new QLabel(content);
      error->setObjectName("proxyError");
      error->setTextFormat(Qt::PlainText);
      col->addWidget(error);
      auto* user = field("Username", "username", values[1]);
      auto* pass = field("Password", "password", values[2]);
      pass->setEchoMode(QLineEdit::Password);
      if (maxLen > 0) pass->setMaxLength(maxLen);
      auto submit = [e, d, server, user, pass, error] {
        error->clear();
        const QString proxy = server->text().trimmed(), u = user->text().trimmed(), p = pass->text().trimmed();
        auto store = [e, d, proxy, u, p] {
          SettingsModel(*e).setProxy(proxy, u, p, [d] { d->close(); });
        };
        if (proxy.isEmpty()) return store();
        QPointer<QLabel> ep(error);
        SettingsModel(*e).testServer(proxyTestAddress(proxy), [e, ep, store](const QString& r) {
          const QString answer = translate(*e, r);
          if (!r.isEmpty()) {
            if (ep) ep->setText(answer.left(1024));
            return;
          }
          store();
        });
      };
      std::vector<QWidget*> actions{dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true})};
      if (!fixed) actions.push_back(dialogButton(*e, "OK", submit));
      auto* title = new QLabel(translate(*e, "Socks5/Http(s) Proxy"));
      title->setTextFormat(Qt::PlainText);
      return new CustomAlertDialog({.title = title,
                                    .content = content,
                                    .actions = actions,
                                    .maxWidth = kDialogMaxWidth,
                                    .onSubmit = fixed ? std::function<void()>() : submit,
                                    .onCancel = [d] { d->close(); }});
    }, withTag("socks5-proxy"));
  });
}

QWidget* buildNetworkTab(UiEngine& engine, bool& locked, std::function<void()> rebuild) {
  auto* page = new QWidget;
  auto* outer = new QVBoxLayout(page);
  bool* lockedFlag = &locked;
  if (locked) outer->addWidget(settingsLock(engine, "Unlock Network Settings", [lockedFlag, rebuild] {
    *lockedFlag = false;
    rebuild();
  }));
  auto hidden = [&](const char* k) { return isBuildinOptionOn(engine, k); };
  if (hidden("hide-server-settings") && hidden("hide-proxy-settings") && hidden("hide-websocket-settings")) {
    outer->addStretch(1);
    return page;
  }
  QVBoxLayout* body = nullptr;
  QWidget* card = settingsCard(engine, "Network", &body);
  card->setEnabled(!locked);
  outer->addWidget(card);
  UiEngine* e = &engine;
  const bool isLocked = locked;
  auto divide = [body] {
    if (body->count() <= 1) return;  // the title only: nothing above
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    body->addWidget(line);
  };
  auto entry = [&](const QString& name, const QString& title, std::function<void()> open) {
    divide();
    auto* b = new QPushButton(translate(engine, title));
    b->setObjectName(name);
    b->setFlat(true);
    QObject::connect(b, &QPushButton::clicked, b, open);
    body->addWidget(b);
  };
  auto tips = [e](std::initializer_list<const char*> keys) {
    QStringList out;
    for (const char* k : keys) out << translate(*e, k);
    return out.join("\n\n");
  };
  // The help icon after a switch's title tells that the row has a tip.
  auto helpMark = [](const QString& tip) {
    auto* mark = new QLabel;
    mark->setObjectName("entryHelp");
    mark->setPixmap(mark->style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(16, 16));
    mark->setToolTip(tip);
    return mark;
  };
  // A switch over a core truth option; no handler while locked or fixed.
  auto toggle = [e, divide, body, isLocked, rebuild, helpMark](const QString& key, const QString& label,
                                                               const QString& tip) {
    divide();
    OptionCheckBoxArgs a;
    a.enabled = !isLocked;
    a.update = [rebuild](bool) { rebuild(); };
    a.trailing = helpMark(tip);
    auto* box = new OptionCheckBox(*e, label, key, a);
    box->setToolTip(tip);
    body->addWidget(box);
  };
  if (!hidden("hide-server-settings")) {
    entry("serverEntry", "ID/Relay Server", [e, rebuild] {
      OverlayDialogManager* d = globalDialogs(*e);
      if (d == nullptr) return;
      showServerSettings(*e, *d, serverSettingsAccount(findInstance<UserModel>(*e, kUserModelTag)), rebuild);
    });
  }
  if (!hidden("hide-proxy-settings")) entry("proxyEntry", "Socks5/Http(s) Proxy", [e] { changeSocks5Proxy(*e); });
  if (!hidden("hide-websocket-settings"))
    toggle("allow-websocket", "Use WebSocket", tips({"websocket_tip", "server-oss-not-support-tip"}));
  // The last two wait for whether the built-in public server is used.
  QPointer<QWidget> alive(card);
  const bool outgoingOnly = SettingsModel(engine).outgoingOnly();
  SettingsModel(engine).usingPublicServer([e, alive, body, isLocked, outgoingOnly, rebuild, divide, toggle, tips,
                                           helpMark](bool a) {
    if (!alive || a) return;
    toggle("allow-insecure-tls-fallback", "Allow insecure TLS fallback", translate(*e, "allow-insecure-tls-fallback-tip"));
    if (outgoingOnly) return;
    OptionCheckBoxArgs udp;
    udp.enabled = !isLocked;
    udp.getter = [e](const QString& k) { return SettingsModel(*e).option(k) == QLatin1String("Y"); };
    udp.setter = [e](const QString& k, bool v) { SettingsModel(*e).setOption(k, v ? "Y" : "N"); };
    udp.update = [rebuild](bool) { rebuild(); };
    const QString udpTip = tips({"disable-udp-tip", "server-oss-not-support-tip"});
    udp.trailing = helpMark(udpTip);
    divide();
    auto* box = new OptionCheckBox(*e, "Disable UDP", "disable-udp", udp);
    box->setToolTip(udpTip);
    body->addWidget(box);
  });
  outer->addStretch(1);
  return page;
}

QWidget* buildDisplayTab(UiEngine& engine, std::function<void()> rebuild) {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  SettingsModel settings(engine);
  UiEngine* e = &engine;
  addDisplayDefaultCards(engine, col, rebuild);

  // Privacy mode: only with two implementations or more.
  const QString implsText = settings.privacyModeImpls();
  QJsonParseError err{};
  const QJsonDocument impls = QJsonDocument::fromJson(implsText.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError) {
    qWarning().noquote() << "failed to parse supported privacy mode impls, err=" + err.errorString();
  } else if (impls.isArray() && impls.array().size() >= 2) {
    QVBoxLayout* body = nullptr;
    col->addWidget(settingsCard(engine, "Privacy mode", &body));
    QString current = settings.option("privacy-mode-impl-key");
    if (current.isEmpty()) current = settings.defaultPrivacyModeImpl();
    for (const QJsonValue& v : impls.array()) {
      const QJsonArray pair = v.toArray();
      if (pair.size() < 2) continue;
      body->addWidget(settingsRadio(engine, pair[1].toString(), pair[0].toString(), current, [e, rebuild](const QString& k) {
        SettingsModel(*e).setOption("privacy-mode-impl-key", k);
        rebuild();
      }));
    }
  }

  QVBoxLayout* other = nullptr;
  col->addWidget(settingsCard(engine, "Other Default Options", &other));
  for (const auto& [label, key] : otherDefaultSettings()) {
    const bool ro = isOtherDefaultSettingReadOnly(engine, key);
    auto* box = new QCheckBox(translate(engine, label));
    box->setObjectName(key);
    const bool on = getOtherDefaultSettingOption(engine, key) == QLatin1String("Y");
    box->setChecked(on);
    box->setEnabled(!ro);
    const QString k = key;
    QObject::connect(box, &QCheckBox::clicked, box, [e, k, on, rebuild, box] {
      box->setChecked(on);
      const QString value = !on ? QStringLiteral("Y")
                                : (k == QLatin1String("enable-file-copy-paste") ? QStringLiteral("N") : defaultOptionNo(*e));
      setOtherDefaultSettingOption(*e, k, value);
      rebuild();
    });
    other->addWidget(box);
  }
  col->addStretch(1);
  return page;
}

QWidget* buildAboutTab(UiEngine& engine) {
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  QVBoxLayout* body = nullptr;
  col->addWidget(settingsCard(engine, "About Veltrano", &body));
  col->addStretch(1);
  // The four texts are asked one after the other; each line shows as its answer comes.
  using About = SettingsModel::AboutText;
  struct Line {
    const char* label;
    About text;
  };
  static const Line kLines[] = {{"Version", About::version},
                                {"Build Date", About::buildDate},
                                {"Fingerprint", About::fingerprint},
                                {"ID", About::id}};
  std::vector<QLabel*> labels;
  for (const Line& l : kLines) {
    auto* t = new QLabel(page);
    t->setObjectName(QString::fromLatin1(l.label));
    t->setTextFormat(Qt::PlainText);
    t->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->addWidget(t);
    labels.push_back(t);
  }
  addAboutLinks(engine, body);
  UiEngine* e = &engine;
  auto ask = std::make_shared<std::function<void(size_t)>>();
  std::weak_ptr<std::function<void(size_t)>> weak = ask;
  QPointer<QWidget> alive(page);
  *ask = [e, labels, weak, alive](size_t i) {
    if (i >= std::size(kLines)) return;
    SettingsModel(*e).about(kLines[i].text, [e, labels, weak, alive, i](const QString& a) {
      if (!alive) return;
      // A device whose key no server confirmed yet has no fingerprint: no row then.
      const QString value = a.left(256);
      labels[i]->setText(translate(*e, kLines[i].label) + ": " + value);
      labels[i]->setVisible(!value.isEmpty() || kLines[i].text != About::fingerprint);
      if (auto next = weak.lock()) (*next)(i + 1);
    });
  };
  // The chain lives as long as the page: the connection holds it.
  auto* holder = new QObject(page);
  QObject::connect(holder, &QObject::destroyed, holder, [ask] {});
  (*ask)(0);
  return page;
}

}  // namespace veltrano::ui
