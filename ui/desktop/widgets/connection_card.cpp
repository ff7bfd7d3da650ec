#include "ui/desktop/widgets/connection_card.hpp"

#include <QActionGroup>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/common/avatar.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/common/widgets/audio_input.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/permission_icons.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui {

namespace {

const QColor kAccent(0x00, 0x71, 0xff);
// Peer texts shown on the card are cut to this many characters.
constexpr qsizetype kMaxShownText = 256;

QLabel* plain(const QString& text, const QString& name, QWidget* parent) {
  return plainTextLabel(foreignText(text, kMaxShownText), name, parent);
}

// The letter picture of a client without a usable avatar.
QLabel* letterAvatar(const QString& name) {
  auto* l = new QLabel;
  l->setObjectName("avatarFallback");
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignCenter);
  const QString shown = foreignText(name, 1);
  l->setText(shown.trimmed().isEmpty() ? QStringLiteral("?") : shown.toUpper());
  l->setStyleSheet(QStringLiteral("background: %1; color: white; font-size: 32px; font-weight: bold; border-radius: 15px;")
                       .arg(str2color(name).name()));
  return l;
}

}  // namespace

ConnectionCard::ConnectionCard(ServerModel& server, std::shared_ptr<Client> client, QWidget* parent)
    : QWidget(parent), server_(server), client_(std::move(client)), clockTimer_(*server.engine().clock) {
  setObjectName(QStringLiteral("connectionCard%1").arg(client_->id));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(8, 8, 8, 8);
  connect(&server_, &ServerModel::changed, this, [this] { rebuild(); });
  clockTimer_.start(1000, [this] {
    if (client_->authorized && !client_->disconnected) {
      ++client_->connectedSeconds;
      if (auto* t = findChild<QLabel*>("status"))
        t->setText(t->property("base").toString() + formatDurationToTime(client_->connectedSeconds));
    }
  });
  rebuild();
  // The window takes up a tab whose card is new also where adding it selected nothing.
  QPointer<ConnectionCard> self(this);
  server_.engine().clock->after(0, [self] {
    if (self && self->server_.tabController().onSelected)
      self->server_.tabController().onSelected(QString::number(self->client_->id));
  });
}

ConnectionCard::~ConnectionCard() = default;

void ConnectionCard::rebuild() {
  while (QLayoutItem* item = layout_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  layout_->addWidget(buildHeader());
  const ClientType t = client_->type();
  if (t != ClientType::file && t != ClientType::portForward && t != ClientType::terminal && !client_->disconnected)
    layout_->addWidget(buildPrivileges());
  layout_->addStretch(1);
  layout_->addWidget(buildControls());
}

QWidget* ConnectionCard::buildHeader() {
  UiEngine& e = server_.engine();
  auto* box = new QWidget;
  box->setObjectName("header");
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  // A peer's text: a picture it holds, or an address fetched only from our
  // API server once the client is let in, never before anyone accepted it.
  const bool inline_ = client_->avatar.trimmed().startsWith(QLatin1String("data:image/"));
  auto* avatar = inline_ ? new AvatarView(e, client_->avatar, 70, letterAvatar(client_->name), nullptr, 15.0)
                         : new AvatarView(server_.avatarFetch(*client_), 70, letterAvatar(client_->name), 15.0);
  avatar->setObjectName("avatar");
  avatar->setFixedSize(70, 70);
  row->addWidget(avatar, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  auto* name = plain(client_->name, "name", box);
  QFont f = name->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.3);
  name->setFont(f);
  name->setText(QFontMetrics(f).elidedText(foreignText(client_->name, kMaxShownText), Qt::ElideRight, 180));
  col->addWidget(name);
  col->addWidget(plain("(" + client_->peerId + ")", "peerId", box));
  const ClientType t = client_->type();
  if (t == ClientType::terminal) col->addWidget(plain(translate(e, "Terminal"), "kind", box));
  if (t == ClientType::file) col->addWidget(plain(translate(e, "Transfer file"), "kind", box));
  if (t == ClientType::camera) col->addWidget(plain(translate(e, "View camera"), "kind", box));
  if (!client_->portForward.isEmpty())
    col->addWidget(plain(translate(e, "Port Forward: ") + client_->portForward, "portForward", box));
  QString status;
  if (!client_->authorized) status = translate(e, "Request access to your device") + "...";
  else if (client_->disconnected) status = translate(e, "Disconnected");
  else status = translate(e, "Connected");
  auto* st = plain(status, "status", box);
  if (client_->authorized) {
    st->setProperty("base", status + " ");
    st->setText(status + " " + formatDurationToTime(client_->connectedSeconds));
  }
  st->setWordWrap(true);  // a long translation takes a second line, it is not cut
  col->addWidget(st);
  row->addLayout(col, 1);
  if (client_->authorized && (t == ClientType::remote || t == ClientType::file || t == ClientType::camera)) {
    auto* chat = new QToolButton(box);
    chat->setObjectName("chatButton");
    // A picture, not the label: a worded button took the width the status
    // line needs and cut its clock.
    chat->setText(t == ClientType::file ? QStringLiteral("\u21C5") : QStringLiteral("\u2709"));
    chat->setToolTip(t == ClientType::file ? translate(e, "Transfer file") : translate(e, "Chat"));
    chat->setAccessibleName(chat->toolTip());
    chat->setAutoRaise(true);
    connect(chat, &QToolButton::clicked, this, [this] {
      QPointer<ConnectionCard> self(this);
      checkClickTime(server_.engine(), client_->id, [self] {
        if (self && self->toggleSidePage) self->toggleSidePage(*self->client_);
      });
    });
    row->addWidget(chat, 0, Qt::AlignTop);
  }
  return box;
}

QWidget* ConnectionCard::buildPrivileges() {
  UiEngine& e = server_.engine();
  CmClientActions actions(e);
  const bool active = actions.permissionChangeEnabled();
  auto* box = new QWidget;
  box->setObjectName("permissions");
  box->setFixedHeight(160);
  auto* col = new QVBoxLayout(box);
  col->addWidget(plain(translate(e, "Permissions"), "permissionsTitle", box));
  auto* grid = new QGridLayout;
  col->addLayout(grid);
  col->addStretch(1);
  struct Perm {
    const char* label;
    const char* name;
    bool Client::* field;
    bool camera;
  };
  static const Perm kPerms[] = {
      {"Enable keyboard/mouse", "keyboard", &Client::keyboard, false},
      {"Enable clipboard", "clipboard", &Client::clipboard, false},
      {"Enable audio", "audio", &Client::audio, true},
      {"Enable file copy and paste", "file", &Client::file, false},
      {"Enable remote restart", "restart", &Client::restart, false},
      {"Enable recording session", "recording", &Client::recording, true},
      {"Enable privacy mode", "privacy_mode", &Client::privacyMode, false},
  };
  const bool camera = client_->type() == ClientType::camera;
  const bool privacy = actions.privacyModeSupported();
  int n = 0;
  for (const Perm& p : kPerms) {
    if (camera && !p.camera) continue;
    if (QLatin1String(p.name) == QLatin1String("privacy_mode") && !privacy) continue;
    const bool on = client_.get()->*(p.field);
    auto* b = new QToolButton(box);
    b->setObjectName(QStringLiteral("perm_%1").arg(QLatin1String(p.name)));
    b->setFixedSize(48, 48);
    b->setCheckable(true);
    b->setChecked(on);
    b->setEnabled(active);
    b->setProperty("active", active);
    b->setToolTip(translate(e, p.label) + ": " + (on ? "ON" : "OFF"));
    b->setIcon(permissionIcon(QString::fromLatin1(p.name)));
    b->setIconSize(QSize(32, 32));
    QColor c = on ? kAccent : QColor(Qt::gray);
    if (on && !active) c.setAlphaF(0.6);
    b->setStyleSheet(QStringLiteral("QToolButton { background: %1; border-radius: 6px; }").arg(c.name(QColor::HexArgb)));
    const QString name = QString::fromLatin1(p.name);
    bool Client::* field = p.field;
    connect(b, &QToolButton::clicked, this, [this, name, field] { switchPermission(name, field); });
    grid->addWidget(b, n / 4, n % 4);
    ++n;
  }
  return box;
}

void ConnectionCard::switchPermission(const QString& name, bool Client::* field) {
  // Keep the box as it was until the core's answer comes back.
  if (auto* b = findChild<QToolButton*>("perm_" + name)) b->setChecked(client_.get()->*field);
  QPointer<ConnectionCard> self(this);
  checkClickTime(server_.engine(), client_->id, [self, name, field] {
    if (!self) return;
    UiEngine& e = self->server_.engine();
    const bool wanted = !(self->client_.get()->*field);
    CmClientActions(e).switchPermission(self->client_->id, name, wanted, [self, field] {
      if (!self) return;
      // The core may refuse the switch: show what it holds, not what was asked.
      CmClientActions(self->server_.engine()).clientsState([self, field](const QString& a) {
        if (!self) return;
        const QJsonArray all = QJsonDocument::fromJson(a.toUtf8()).array();
        for (const QJsonValue& v : all) {
          auto c = Client::fromJson(v.toObject());
          if (c.ok() && c.value().id == self->client_->id) {
            self->client_.get()->*field = c.value().*field;
            break;
          }
        }
        self->rebuild();
      });
    });
  });
}

QWidget* ConnectionCard::buildControls() {
  UiEngine& e = server_.engine();
  auto* box = new QWidget;
  box->setObjectName("controls");
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  auto add = [this, box, col, &e](const QString& label, std::function<void()> action, const QString& tooltip = {}) {
    auto* b = new QPushButton(translate(e, label), box);
    b->setObjectName(label);
    b->setFixedHeight(28);
    if (!tooltip.isEmpty()) b->setToolTip(translate(e, tooltip));
    const int id = client_->id;
    connect(b, &QPushButton::clicked, this, [this, id, action] { checkClickTime(server_.engine(), id, action); });
    col->addWidget(b);
  };
  QPointer<ConnectionCard> self(this);
  UiEngine* engine = &e;
  const int id = client_->id;
  const bool elevation = CmClientActions(e).canElevate() &&
                         server_.showElevation() && client_->type() == ClientType::remote;
  auto elevate = [self, id] {
    if (!self) return;
    self->server_.setShowElevation(false);
    CmClientActions(self->server_.engine()).elevate(id);
  };
  auto minimize = [self] {
    if (self) self->server_.window.minimize();
  };
  if (!client_->authorized) {
    const bool password = server_.approveMode() == QLatin1String("password");
    auto accept = [self] {
      if (self) self->server_.sendLoginResponse(self->client_, true);
    };
    if (elevation && !password &&
        !isBuildinOptionOn(e, QStringLiteral("hide-elevate-button-in-accept-window")))
      add("Accept and Elevate", [accept, elevate, minimize] { accept(), elevate(), minimize(); },
          "accept_and_elevate_btn_tooltip");
    if (!password) add("Accept", [accept, minimize] { accept(), minimize(); });
    add("Cancel", [engine, id] { CmClientActions(*engine).close(id); });
  } else if (client_->disconnected) {
    add("Close", [self, id] {
      if (!self) return;
      CmClientActions(self->server_.engine()).removeDisconnected(id, [self](quint64 n) {
        if (self && n == 0) self->server_.window.close();
      });
    });
  } else {
    if (client_->inVoiceCall) {
      add("Audio input", [self] {
        if (!self) return;
        audio_input::getDevicesInfo(self->server_.engine(), true, true, [self](AudioDevicesInfo info) {
          if (!self) return;
          UiEngine& en = self->server_.engine();
          if (info.devices.isEmpty()) {
            if (auto* d = globalDialogs(en))
              msgBox(en, QString(), "custom-nocancel-info", "Prompt", "no_audio_input_device_tip", QString(), *d);
            return;
          }
          auto* menu = new QMenu(self);
          menu->setObjectName("audioInputMenu");
          menu->setAttribute(Qt::WA_DeleteOnClose);
          auto* group = new QActionGroup(menu);
          group->setExclusive(true);
          const QFontMetrics fm(menu->font());
          for (const QString& dev : info.devices) {
            QString shown = fm.elidedText(dev.left(kMaxShownText), Qt::ElideRight, 220);
            // A '&' in a device name is text, not a shortcut mark.
            shown.replace(QLatin1Char('&'), QLatin1String("&&"));
            QAction* a = menu->addAction(shown);
            a->setCheckable(true);
            a->setChecked(dev == info.current);
            group->addAction(a);
            QPointer<UiEngine> ep(&en);
            QObject::connect(a, &QAction::triggered, menu, [ep, dev] {
              if (ep) audio_input::setDevice(*ep, dev, true, true);
            });
          }
          menu->popup(QCursor::pos());
        });
      });
      add("Stop voice call", [engine, id] { CmClientActions(*engine).closeVoiceCall(id); });
    }
    if (client_->incomingVoiceCall) {
      add("Accept", [engine, id] { CmClientActions(*engine).answerVoiceCall(id, true); });
      add("Dismiss", [engine, id] { CmClientActions(*engine).answerVoiceCall(id, false); });
    }
    if (client_->fromSwitch) add("Switch Sides", [engine, id] { CmClientActions(*engine).switchBack(id); });
    if (elevation) add("Elevate", [elevate, minimize] { elevate(), minimize(); });
    add("Disconnect", [engine, id] { CmClientActions(*engine).close(id); });
  }
  return box;
}

}  // namespace veltrano::ui
