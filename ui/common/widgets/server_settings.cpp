#include "ui/common/widgets/server_settings.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/common/core_bridge.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {
namespace {

// A pasted settings text is one line; anything longer is not one of ours.
constexpr qsizetype kMaxSettingsTextChars = 64 * 1024;

QString stripOneSlash(QString s) {
  s = s.trimmed();
  if (s.endsWith('/')) s.chop(1);
  return s;
}

void toast(UiEngine& engine, const QString& key) { showToast(engine, engine.window(), translate(engine, key)); }

}  // namespace

ServerConfig ServerConfig::make(const QString& id, const QString& relay, const QString& api, const QString& k) {
  return {id.trimmed(), relay.trimmed(), api.trimmed(), k.trimmed()};
}

ServerConfig ServerConfig::fromOptions(const QVariantMap& o) {
  return {o.value("custom-rendezvous-server").toString(), o.value("relay-server").toString(),
          o.value("api-server").toString(), o.value("key").toString()};
}

Result<ServerConfig> ServerConfig::decode(CoreBridge& core, const QString& text) {
  if (text.size() > kMaxSettingsTextChars) return make_error("server settings text too long");
  const Checked<QString> r = core.main_decode_server_settings_checked(text);
  if (!r.ok()) return make_error(r.error.toStdString());
  const QJsonDocument doc = QJsonDocument::fromJson(r.value.toUtf8());
  if (!doc.isObject()) return make_error("no server settings in the text");
  const QJsonObject o = doc.object();
  return ServerConfig{o.value("host").toString(), o.value("relay").toString(), o.value("api").toString(),
                      o.value("key").toString()};
}

QString ServerConfig::encode(CoreBridge& core) const {
  return core.main_encode_server_settings(idServer.trimmed(), relayServer.trimmed(), apiServer.trimmed(), key.trimmed());
}

void setServerConfig(UiEngine& engine, const ServerSettingsFields* fields, std::shared_ptr<ServerSettingsErrors> errors,
                     ServerConfig c, ServerSettingsAccount account, std::function<void(bool)> done) {
  c.idServer = stripOneSlash(c.idServer);
  c.relayServer = stripOneSlash(c.relayServer);
  c.apiServer = stripOneSlash(c.apiServer);
  c.key = c.key.trimmed();
  if (fields) {
    const QString values[] = {c.idServer, c.relayServer, c.apiServer, c.key};
    for (int i = 0; i < 4; ++i) {
      if ((*fields)[i]) (*fields)[i]->setText(values[i]);
    }
  }
  UiEngine* e = &engine;
  auto store = [e, c, errors, account, done] {
    if (!c.apiServer.isEmpty() && !c.apiServer.startsWith("http://") && !c.apiServer.startsWith("https://")) {
      errors->set(2, translate(*e, "API Server") + ": " + translate(*e, "invalid_http"));
      done(false);
      return;
    }
    e->core().main_get_api_server([e, c, account, done](const QString& oldApi) {
      const std::pair<const char*, QString> writes[] = {{"custom-rendezvous-server", c.idServer},
                                                        {"relay-server", c.relayServer},
                                                        {"api-server", c.apiServer},
                                                        {"key", c.key}};
      // Each write is awaited before the next, in this order.
      auto next = std::make_shared<std::function<void(int)>>();
      *next = [e, writes = std::vector(std::begin(writes), std::end(writes)), oldApi, account, done,
               weak = std::weak_ptr(next)](int i) {
        auto self = weak.lock();
        if (i < static_cast<int>(writes.size())) {
          e->core().main_set_option(writes[i].first, writes[i].second, [self, i] { (*self)(i + 1); });
          return;
        }
        e->core().main_get_api_server([oldApi, account, done, self](const QString& newApi) {
          if (!oldApi.isEmpty() && oldApi != newApi && account.isLoggedIn && account.isLoggedIn() && account.logOut) {
            account.logOut(oldApi);
          }
          done(true);
        });
      };
      (*next)(0);
    });
  };
  auto checkRelay = [e, c, errors, store, done] {
    if (c.relayServer.isEmpty()) return store();
    e->core().main_test_if_valid_server(c.relayServer, true, [e, errors, store, done](const QString& r) {
      errors->set(1, r.isEmpty() ? QString() : translate(*e, r));
      if (!r.isEmpty()) return done(false);
      store();
    });
  };
  if (c.idServer.isEmpty()) return checkRelay();
  e->core().main_test_if_valid_server(c.idServer, true, [e, errors, checkRelay, done](const QString& r) {
    errors->set(0, r.isEmpty() ? QString() : translate(*e, r));
    if (!r.isEmpty()) return done(false);
    checkRelay();
  });
}

std::optional<ServerConfig> importConfig(UiEngine& engine, const ServerSettingsFields* fields,
                                         std::shared_ptr<ServerSettingsErrors> errors,
                                         const std::optional<QString>& textIn, ServerSettingsAccount account) {
  const QString text = textIn.value_or(QString()).trimmed();
  if (text.isEmpty()) {
    toast(engine, "Clipboard is empty");
    return std::nullopt;
  }
  auto c = ServerConfig::decode(engine.core(), text);
  if (!c) {
    toast(engine, "Invalid server configuration");
    return std::nullopt;
  }
  if (c->idServer.isEmpty()) {
    toast(engine, "Invalid server configuration");
    return *c;
  }
  UiEngine* e = &engine;
  setServerConfig(engine, fields, errors, *c, std::move(account), [e](bool ok) {
    toast(*e, ok ? "Import server configuration successfully" : "Invalid server configuration");
  });
  return *c;
}

QWidget* serverConfigImportExportWidgets(UiEngine& engine, ServerSettingsFields fields,
                                         std::shared_ptr<ServerSettingsErrors> errors, ServerSettingsAccount account) {
  auto* row = new QWidget();
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  UiEngine* e = &engine;
  auto* imp = new QToolButton();
  imp->setObjectName("importServerConfig");
  imp->setIcon(QIcon::fromTheme("edit-paste"));
  imp->setText(QStringLiteral("\u2193"));  // shown when the desktop has no icon theme
  imp->setToolTip(translate(engine, "Import server config"));
  QObject::connect(imp, &QToolButton::clicked, imp, [e, fields, errors, account] {
    const QString t = QApplication::clipboard()->text();
    importConfig(*e, &fields, errors, t.isEmpty() ? std::nullopt : std::optional<QString>(t), account);
  });
  auto* exp = new QToolButton();
  exp->setObjectName("exportServerConfig");
  exp->setIcon(QIcon::fromTheme("edit-copy"));
  exp->setText(QStringLiteral("\u2191"));
  exp->setToolTip(translate(engine, "Export Server Config"));
  QObject::connect(exp, &QToolButton::clicked, exp, [e, fields] {
    auto value = [&](int i) { return fields[i] ? fields[i]->text().trimmed() : QString(); };
    const QString text = ServerConfig::make(value(0), value(1), value(2), value(3)).encode(e->core());
    qInfo().noquote() << "ServerConfig export: " + text;
    QApplication::clipboard()->setText(text);
    toast(*e, "Export server configuration successfully");
  });
  h->addWidget(imp);
  h->addWidget(exp);
  return row;
}

void showServerSettings(UiEngine& engine, OverlayDialogManager& dialogs, ServerSettingsAccount account,
                        std::function<void()> onSaved) {
  QVariantMap options;
  QJsonParseError err;
  const auto doc = QJsonDocument::fromJson(engine.core().main_get_options_sync().toUtf8(), &err);
  if (doc.isObject()) {
    options = doc.object().toVariantMap();
  } else {
    qWarning().noquote() << "Invalid server config: " + (err.error == QJsonParseError::NoError ? "not an object" : err.errorString());
  }
  showServerSettingsWithValue(engine, ServerConfig::fromOptions(options), dialogs, std::move(account), std::move(onSaved));
}

void showServerSettingsWithValue(UiEngine& engine, const ServerConfig& config, OverlayDialogManager& dialogs,
                                 ServerSettingsAccount account, std::function<void()> onSaved) {
  UiEngine* e = &engine;
  (void)dialogs.show([e, config, account, onSaved](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto errors = std::make_shared<ServerSettingsErrors>();
    auto* content = new QWidget();
    content->setObjectName("serverSettings");
    content->setMinimumWidth(kDialogMaxWidth);
    auto* col = new QVBoxLayout(content);
    col->setSpacing(8);
    ServerSettingsFields fields;
    std::array<QLabel*, 3> errorLabels{};
    const char* const labels[] = {"ID Server", "Relay Server", "API Server", "Key"};
    const char* const names[] = {"idServer", "relayServer", "apiServer", "key"};
    const QString values[] = {config.idServer, config.relayServer, config.apiServer, config.key};
    QLabel* warning = nullptr;
    for (int i = 0; i < 4; ++i) {
      auto* row = new QHBoxLayout();
      auto* label = new QLabel(i == 3 ? QString(labels[i]) : translate(*e, labels[i]));
      label->setFixedWidth(120);
      row->addWidget(label);
      row->addSpacing(8);
      auto* fieldCol = new QVBoxLayout();
      auto* edit = new QLineEdit(values[i]);
      edit->setObjectName(names[i]);
      edit->setTextMargins(8, 12, 8, 12);
      fieldCol->addWidget(edit);
      if (i < 3) {
        auto* err = new QLabel();
        err->setObjectName(QString(names[i]) + "Error");
        err->setTextFormat(Qt::PlainText);
        err->setStyleSheet("color:#F44336;");
        err->hide();
        fieldCol->addWidget(err);
        errorLabels[i] = err;
      }
      row->addLayout(fieldCol, 1);
      col->addLayout(row);
      fields[i] = edit;
      if (i == 2) {
        warning = new QLabel();
        warning->setObjectName("apiServerWarning");
        warning->setTextFormat(Qt::PlainText);
        warning->setWordWrap(true);
        warning->setContentsMargins(128, 0, 0, 0);
        col->addWidget(warning);
      }
    }
    focusWhenShown(fields[0]);
    auto refreshWarning = [e, warning, fields] {
      if (!fields[0] || !fields[2]) return;
      const QString w = apiServerWarning(*e, fields[2]->text(), fields[0]->text());
      warning->setText(w);
      warning->setVisible(!w.isEmpty());
    };
    refreshWarning();
    QObject::connect(fields[0], &QLineEdit::textChanged, warning, refreshWarning);
    QObject::connect(fields[2], &QLineEdit::textChanged, warning, refreshWarning);
    auto* progress = new QProgressBar();
    progress->setObjectName("progress");
    progress->setRange(0, 0);
    progress->hide();
    col->addWidget(progress);
    QPointer<QWidget> alive = content;
    errors->changed = [alive, errorLabels, errors] {
      if (!alive) return;
      for (int i = 0; i < 3; ++i) {
        errorLabels[i]->setText(errors->text[i]);
        errorLabels[i]->setVisible(!errors->text[i].isEmpty());
      }
    };
    auto title = new QWidget();
    auto* th = new QHBoxLayout(title);
    th->setContentsMargins(0, 0, 0, 0);
    auto* tl = new QLabel(translate(*e, "ID/Relay Server"));
    th->addWidget(tl);
    th->addWidget(serverConfigImportExportWidgets(*e, fields, errors, account));
    th->addStretch(1);
    auto submit = [e, d, fields, errors, account, onSaved, progress, alive] {
      progress->show();
      auto value = [&](int i) { return fields[i] ? fields[i]->text().trimmed() : QString(); };
      setServerConfig(*e, nullptr, errors, ServerConfig::make(value(0), value(1), value(2), value(3)), account,
                      [e, d, onSaved, progress, alive](bool ok) {
                        if (!alive) return;
                        progress->hide();
                        toast(*e, ok ? "Successful" : "Failed");
                        if (!ok) return;
                        d->close(QVariant(true));
                        if (onSaved) onSaved();
                      });
    };
    CustomAlertDialogSpec spec;
    spec.title = title;
    spec.content = content;
    spec.actions = {dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}),
                    dialogButton(*e, "OK", submit)};
    return new CustomAlertDialog(std::move(spec));
  });
}

}  // namespace veltrano::ui
