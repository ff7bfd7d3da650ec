#include "ui/models/server_model.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimer>
#include <QWidget>

#include "ui/common/avatar.hpp"
#include "ui/common/core_bridge.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_controls.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui {


namespace {

Error missing(const char* key) { return make_error(std::string("missing or mistyped \"") + key + "\""); }

}  // namespace

Result<Client> Client::fromJson(const QJsonObject& o) {
  Client c;
  struct BoolKey {
    const char* key;
    bool Client::* field;
    bool required;
  };
  static const BoolKey kBools[] = {
      {"authorized", &Client::authorized, true},       {"is_file_transfer", &Client::isFileTransfer, true},
      {"is_view_camera", &Client::isViewCamera, true}, {"is_terminal", &Client::isTerminal, false},
      {"keyboard", &Client::keyboard, true},           {"clipboard", &Client::clipboard, true},
      {"audio", &Client::audio, true},                 {"file", &Client::file, true},
      {"restart", &Client::restart, true},             {"recording", &Client::recording, true},
      {"block_input", &Client::blockInput, true},      {"privacy_mode", &Client::privacyMode, false},
      {"disconnected", &Client::disconnected, true},   {"from_switch", &Client::fromSwitch, true},
      {"in_voice_call", &Client::inVoiceCall, true},   {"incoming_voice_call", &Client::incomingVoiceCall, true},
  };
  struct TextKey {
    const char* key;
    QString Client::* field;
    bool required;
  };
  static const TextKey kTexts[] = {{"port_forward", &Client::portForward, true},
                                   {"name", &Client::name, true},
                                   {"avatar", &Client::avatar, false},
                                   {"peer_id", &Client::peerId, true}};
  const QJsonValue id = o.value("id");
  if (!id.isDouble() || id.toDouble() != static_cast<double>(id.toInt())) return missing("id");
  c.id = id.toInt();
  for (const auto& b : kBools) {
    const QJsonValue v = o.value(QLatin1String(b.key));
    if (v.isUndefined() && !b.required) continue;
    if (!v.isBool()) return missing(b.key);
    c.*(b.field) = v.toBool();
  }
  for (const auto& t : kTexts) {
    const QJsonValue v = o.value(QLatin1String(t.key));
    if (v.isUndefined() && !t.required) continue;
    if (!v.isString()) return missing(t.key);
    c.*(t.field) = v.toString();
  }
  return c;
}

Result<Client> Client::fromJsonText(const QString& text) {
  QJsonParseError err{};
  const QJsonDocument d = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError) return make_error(err.errorString().toStdString());
  if (!d.isObject()) return make_error("not a JSON object");
  return fromJson(d.object());
}

QJsonObject Client::toJson() const {
  return QJsonObject{{"id", id},
                     {"authorized", authorized},
                     {"is_file_transfer", isFileTransfer},
                     {"is_view_camera", isViewCamera},
                     {"is_terminal", isTerminal},
                     {"port_forward", portForward},
                     {"name", name},
                     {"avatar", avatar},
                     {"peer_id", peerId},
                     {"keyboard", keyboard},
                     {"clipboard", clipboard},
                     {"audio", audio},
                     {"file", file},
                     {"restart", restart},
                     {"recording", recording},
                     {"block_input", blockInput},
                     {"privacy_mode", privacyMode},
                     {"disconnected", disconnected},
                     {"from_switch", fromSwitch},
                     {"in_voice_call", inVoiceCall},
                     {"incoming_voice_call", incomingVoiceCall}};
}

ClientType Client::type() const {
  if (isFileTransfer) return ClientType::file;
  if (isViewCamera) return ClientType::camera;
  if (isTerminal) return ClientType::terminal;
  if (!portForward.isEmpty()) return ClientType::portForward;
  return ClientType::remote;
}

QString getLoginDialogTag(int id) { return QStringLiteral("LOGIN%1").arg(id); }

ServerModel::ServerModel(UiEngine& engine, OverlayDialogManager* dialogs, QObject* parent)
    : QObject(parent),
      engine_(engine),
      alive_(this),
      dialogs_(dialogs),
      tabs_(std::make_unique<DesktopTabController>(engine, DesktopTabType::cm)),
      refresh_(*engine.clock) {
  serverPassword_ = translate(engine_, QStringLiteral("Generating ..."));
  window.show = [this] { engine_.showCmWindow(); };
  window.hide = [this] { engine_.hideCmWindow(); };
  window.minimize = [this] { windowControls(engine_).minimize(); };
  window.close = [this] {
    if (QWidget* w = engine_.window()) w->close();
  };
  window.onTop = [this] { windowOnTop(engine_); };
  QPointer<ServerModel> self(this);
  engine_.core().option_synced([self](bool synced) {
    if (self && synced) self->refreshTick();
  });
  refresh_.start(kServerRefreshMs, [this] { refreshTick(); });
}

ServerModel::~ServerModel() {
  if (cmHiddenTimer_ != 0) engine_.clock->cancel(cmHiddenTimer_);
}

bool ServerModel::isCm() const { return engine_.currentDesktopType == DesktopType::cm; }

QString ServerModel::verificationMethod() const {
  static const QStringList known = {"use-temporary-password", "use-permanent-password", "use-both-passwords"};
  return known.contains(storedVerificationMethod_) ? storedVerificationMethod_ : QStringLiteral("use-both-passwords");
}

QString ServerModel::temporaryPasswordLength() const {
  static const QStringList known = {"6", "8", "10"};
  return known.contains(storedTemporaryPasswordLength_) ? storedTemporaryPasswordLength_ : QStringLiteral("6");
}

std::shared_ptr<Client> ServerModel::clientById(int id) const {
  for (const auto& c : clients_)
    if (c->id == id) return c;
  return nullptr;
}

int ServerModel::indexOf(int id) const {
  for (size_t i = 0; i < clients_.size(); ++i)
    if (clients_[i]->id == id) return static_cast<int>(i);
  return -1;
}

void ServerModel::removeAt(int index) {
  if (index < 0 || index >= static_cast<int>(clients_.size())) return;
  avatars_.erase(clients_[static_cast<size_t>(index)]->id);
  clients_.erase(clients_.begin() + index);
  tabs_->remove(index);
}

std::shared_ptr<AvatarFetch> ServerModel::avatarFetch(const Client& client) {
  const QString t = client.avatar.trimmed();
  if (!client.authorized || !(t.startsWith(QLatin1String("http://")) || t.startsWith(QLatin1String("https://"))))
    return nullptr;
  auto& slot = avatars_[client.id];
  if (!slot) slot = std::make_shared<AvatarFetch>(engine_, t);
  return slot;
}

void ServerModel::cancelCmHiddenTimer() {
  if (cmHiddenTimer_ == 0) return;
  engine_.clock->cancel(cmHiddenTimer_);
  cmHiddenTimer_ = 0;
  qInfo() << "CM hidden timer has been canceled";
}

void ServerModel::onEvent(const QString& name, const QJsonObject& event) {
  if (name == QLatin1String("add_connection")) addConnection(event);
  else if (name == QLatin1String("on_client_remove")) onClientRemove(event);
  else if (name == QLatin1String("update_voice_call_state")) updateVoiceCallState(event);
  else {
    if (name == QLatin1String("show_elevation")) setShowElevation(event.value("show").toString() == QLatin1String("true"));
    return;
  }
  ++clientEvents_;
}

void ServerModel::refreshTick() {
  QPointer<ServerModel> self(this);
  engine_.core().main_get_connect_status([self](const QString& a) {
    if (!self) return;
    const QJsonObject o = QJsonDocument::fromJson(a.toUtf8()).object();
    const QJsonValue n = o.value("status_num");
    if (n.isDouble() && n.toInt() != self->connectStatus_) {
      self->connectStatus_ = n.toInt();
      emit self->changed();
    }
  });
  if (isCm()) {
    engine_.core().cm_check_clients_length(static_cast<qulonglong>(clients_.size()), [self](const std::optional<QString>& a) {
                          if (!self) return;
                          if (a.has_value()) {
                            qInfo() << "clients not match!";
                            self->updateClientState();
                            return;
                          }
                          if (!self->clients_.empty()) {
                            self->zeroClientTicks_ = 0;
                            if (!self->hideCm) self->window.show();
                            return;
                          }
                          self->window.hide();
                          if (self->zeroClientTicks_++ == kCmEmptyTicksBeforeClose) self->window.close();
                        });
  }
  updatePasswordModel();
}

void ServerModel::updatePasswordModel() {
  QPointer<ServerModel> self(this);
  engine_.core().main_get_temporary_password([self](const QString& a) {
    if (!self) return;
    UiEngine& e = self->engine_;
    CoreBridge& core = e.core();
    const QString temporary = a;
    const QString method = core.main_get_option_sync(QStringLiteral("verification-method"));
    const QString length = core.main_get_option_sync(QStringLiteral("temporary-password-length"));
    const QString approve = core.main_get_option_sync(QStringLiteral("approve-mode"));
    const bool numeric = mainGetBoolOption(e, QStringLiteral("allow-numeric-one-time-password"));
    bool change = false;
    if (approve != self->approveMode_) {
      self->approveMode_ = approve;
      change = true;
    }
    const bool stopped = mainGetBoolOption(e, QStringLiteral("stop-service"));
    QString shown = self->serverPassword_;
    if (stopped || method == QLatin1String("use-permanent-password") || self->approveMode_ == QLatin1String("click")) {
      shown = QStringLiteral("-");
    } else if (!temporary.isEmpty()) {
      shown = temporary;
    }
    if (shown != self->serverPassword_) {
      self->serverPassword_ = shown;
      change = true;
    }
    if (method != self->storedVerificationMethod_) {
      self->storedVerificationMethod_ = method;
      change = true;
    }
    if (length != self->storedTemporaryPasswordLength_) {
      // The first read replaces the empty start value and keeps the password.
      if (!self->storedTemporaryPasswordLength_.isEmpty())
        e.core().main_update_temporary_password();
      self->storedTemporaryPasswordLength_ = length;
      change = true;
    }
    if (numeric != self->allowNumeric_) {
      self->allowNumeric_ = numeric;
      change = true;
    }
    if (change) emit self->changed();
  });
}

void ServerModel::updateClientState() {
  QPointer<ServerModel> self(this);
  const quint64 asked = clientEvents_;
  engine_.core().cm_get_clients_state([self, asked](const QString& a) {
    if (!self) return;
    // Read before an event shown since (a login authorised, a client gone):
    // taken as it is, it would undo that event with the count unchanged.
    if (self->clientEvents_ != asked) {
      self->updateClientState();
      return;
    }
    const QString text = a;
    QJsonParseError err{};
    const QJsonDocument d = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !d.isArray()) {
      qWarning().noquote() << "Failed to decode clientsJson: '" + text.left(256) + "', error " +
                                  (err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not a list"));
      return;
    }
    const size_t before = self->clients_.size();
    // Unread counts and the cards' clocks live only here; keep them across the reload.
    std::map<int, std::pair<int, qint64>> kept;
    for (const auto& c : self->clients_) kept[c->id] = {c->unreadChatMessageCount, c->connectedSeconds};
    self->clients_.clear();
    self->tabs_->clear();
    for (const QJsonValue& v : d.array()) {
      auto c = Client::fromJson(v.toObject());
      if (!c.ok() || !v.isObject()) {
        qWarning().noquote() << "Failed to decode clientJson '" +
                                    QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact)) +
                                    "', error " + QString::fromStdString(c.ok() ? "not an object" : c.error());
        continue;
      }
      auto client = std::make_shared<Client>(c.value());
      if (auto it = kept.find(client->id); it != kept.end()) {
        client->unreadChatMessageCount = it->second.first;
        client->connectedSeconds = it->second.second;
      }
      self->clients_.push_back(client);
      self->addTab(client);
    }
    if (self->isCm()) {
      if (self->clients_.empty()) self->window.hide();
      else if (!self->hideCm) self->window.show();
    }
    if (before != self->clients_.size()) emit self->changed();
  });
}

void ServerModel::addTab(const std::shared_ptr<Client>& client) {
  TabInfo tab;
  tab.key = QString::number(client->id);
  tab.label = client->name;
  tab.closable = false;
  if (tabs_->indexOf(tab.key) < 0 && cardBuilder) tab.page = cardBuilder(client);
  tabs_->add(std::move(tab));
  QPointer<ServerModel> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self && !self->hideCm) self->window.onTop();
  });
  if (client->authorized) {
    // A later authorisation replaces the field; the earlier timer still runs out.
    cmHiddenTimer_ = engine_.clock->after(kCmMinimiseMs, [self] {
      if (!self) return;
      if (!self->hideCm) self->window.minimize();
      self->cmHiddenTimer_ = 0;
    });
  }
  if (onTabAdded) onTabAdded(*client);
}

void ServerModel::addConnection(const QJsonObject& event) {
  auto parsed = Client::fromJsonText(event.value("client").toString());
  if (!parsed.ok()) {
    qWarning().noquote() << "Failed to call loginRequest,error:" + QString::fromStdString(parsed.error());
    return;
  }
  auto client = std::make_shared<Client>(parsed.value());
  auto existing = clientById(client->id);
  if (client->authorized) {
    if (dialogs_) dialogs_->dismissByTag(getLoginDialogTag(client->id));
    if (!existing) {
      clients_.push_back(client);
    } else if (existing->authorized) {
      existing->privacyMode = client->privacyMode;
      emit changed();
      return;
    } else {
      existing->authorized = true;
      existing->privacyMode = client->privacyMode;
    }
  } else {
    if (existing) {
      existing->privacyMode = client->privacyMode;
      emit changed();
      return;
    }
    clients_.push_back(client);
  }
  addTab(existing ? existing : client);
  for (size_t i = 0; i < clients_.size(); ++i) {
    const auto& c = clients_[i];
    if (c->disconnected && c->peerId == client->peerId && c->id != client->id) {
      removeAt(static_cast<int>(i));
      break;
    }
  }
  if (isCm() && !hideCm) window.show();
  emit changed();
}

void ServerModel::onClientRemove(const QJsonObject& event) {
  bool ok = false;
  const int id = event.value("id").toString().toInt(&ok, 10);
  if (!ok) {
    qWarning().noquote() << "onClientRemove failed,error:" + QStringLiteral("not a connection id: ") +
                                event.value("id").toString().left(32);
    return;
  }
  const bool close = event.value("close").toString() == QLatin1String("true");
  const int i = indexOf(id);
  if (i >= 0) {
    if (close) removeAt(i);
    else clients_[static_cast<size_t>(i)]->disconnected = true;
    if (dialogs_) dialogs_->dismissByTag(getLoginDialogTag(id));
  }
  if (isCm() && clients_.empty()) window.hide();
  emit changed();
}

void ServerModel::updateVoiceCallState(const QJsonObject& event) {
  auto parsed = Client::fromJsonText(event.value("client").toString());
  if (!parsed.ok()) {
    qWarning().noquote() << "updateVoiceCallState failed: " + QString::fromStdString(parsed.error());
    return;
  }
  auto c = clientById(parsed.value().id);
  if (!c) return;
  c->inVoiceCall = parsed.value().inVoiceCall;
  c->incomingVoiceCall = parsed.value().incomingVoiceCall;
  if (c->incomingVoiceCall) {
    QPointer<ServerModel> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) self->window.onTop();
    });
  }
  emit changed();
}

void ServerModel::setShowElevation(bool show) {
  if (show == showElevation_) return;
  showElevation_ = show;
  emit changed();
}

void ServerModel::sendLoginResponse(const std::shared_ptr<Client>& client, bool res) {
  engine_.core().cm_login_res(client->id, res);
  if (res) {
    client->authorized = true;
    emit changed();
    return;
  }
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i] == client) {
      removeAt(static_cast<int>(i));
      return;
    }
  }
}

void ServerModel::closeAll(bool byOperator) {
  const auto close = byOperator ? &CoreBridge::cm_close_connection : &CoreBridge::cm_close_connection_window;
  for (const auto& c : clients_) (engine_.core().*close)(c->id, {});
  clients_.clear();
  tabs_->clear();
}

void ServerModel::jumpTo(int id) { tabs_->jumpTo(indexOf(id)); }

void ServerModel::setApproveMode(const QString& mode) {
  engine_.core().main_set_option(QStringLiteral("approve-mode"), mode);
}
void ServerModel::setVerificationMethod(const QString& method) {
  engine_.core().main_set_option(QStringLiteral("verification-method"), method);
}
void ServerModel::setTemporaryPasswordLength(const QString& length) {
  engine_.core().main_set_option(QStringLiteral("temporary-password-length"), length);
}
void ServerModel::switchAllowNumericOneTimePassword() {
  mainSetBoolOption(engine_, QStringLiteral("allow-numeric-one-time-password"), !allowNumeric_);
}

}  // namespace veltrano::ui
