#include "ui/models/peer_model.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include "ui/models/platform_ffi.hpp"

namespace veltrano::ui {

namespace {

// A missing key or JSON null gives the default; another type than text fails.
Result<QString> text(const QJsonObject& m, const char* key) {
  const QJsonValue v = m.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return QString();
  if (!v.isString()) return make_error(std::string("peer field \"") + key + "\" is not a text");
  return v.toString();
}

}  // namespace

Result<Peer> Peer::fromJson(const QJsonObject& m) {
  Peer p;
  struct Field {
    const char* key;
    QString Peer::*field;
  };
  static const Field kTexts[] = {{"id", &Peer::id},
                                 {"hash", &Peer::hash},
                                 {"password", &Peer::password},
                                 {"username", &Peer::username},
                                 {"hostname", &Peer::hostname},
                                 {"platform", &Peer::platform},
                                 {"alias", &Peer::alias},
                                 {"rdpPort", &Peer::rdpPort},
                                 {"rdpUsername", &Peer::rdpUsername},
                                 {"loginName", &Peer::loginName},
                                 {"device_group_name", &Peer::deviceGroupName}};
  for (const Field& f : kTexts) {
    auto v = text(m, f.key);
    if (!v) return v.error_value();
    p.*f.field = *v;
  }
  const QJsonValue tags = m.value(QLatin1String("tags"));
  if (!tags.isUndefined() && !tags.isNull()) {
    if (!tags.isArray()) return make_error("peer field \"tags\" is not a list");
    for (const QJsonValue& t : tags.toArray()) {
      if (!t.isString()) return make_error("a peer tag is not a text");
      p.tags << t.toString();
    }
  }
  p.forceAlwaysRelay = m.value(QLatin1String("forceAlwaysRelay")) == QJsonValue(QStringLiteral("true"));
  if (const QJsonValue n = m.value(QLatin1String("note")); n.isString()) p.note = n.toString();
  const QJsonValue same = m.value(QLatin1String("same_server"));
  if (same.isBool()) p.sameServer = same.toBool();
  else if (!same.isUndefined() && !same.isNull()) return make_error("peer field \"same_server\" is not a truth value");
  return p;
}

QJsonObject Peer::toJson() const {
  QJsonObject o;
  o.insert(QStringLiteral("id"), id);
  o.insert(QStringLiteral("hash"), hash);
  o.insert(QStringLiteral("password"), password);
  o.insert(QStringLiteral("username"), username);
  o.insert(QStringLiteral("hostname"), hostname);
  o.insert(QStringLiteral("platform"), platform);
  o.insert(QStringLiteral("alias"), alias);
  o.insert(QStringLiteral("tags"), QJsonArray::fromStringList(tags));
  o.insert(QStringLiteral("forceAlwaysRelay"), forceAlwaysRelay ? QStringLiteral("true") : QStringLiteral("false"));
  o.insert(QStringLiteral("rdpPort"), rdpPort);
  o.insert(QStringLiteral("rdpUsername"), rdpUsername);
  o.insert(QStringLiteral("loginName"), loginName);
  o.insert(QStringLiteral("device_group_name"), deviceGroupName);
  o.insert(QStringLiteral("note"), note);
  o.insert(QStringLiteral("same_server"), sameServer ? QJsonValue(*sameServer) : QJsonValue(QJsonValue::Null));
  return o;
}

QJsonObject Peer::toCustomJson(bool includingHash) const {
  QJsonObject o{{"id", id},       {"username", username}, {"hostname", hostname},
                {"platform", platform}, {"alias", alias}, {"tags", QJsonArray::fromStringList(tags)}};
  if (includingHash) o.insert(QStringLiteral("hash"), hash);
  return o;
}

QJsonObject Peer::toGroupCacheJson() const {
  return {{"id", id},
          {"username", username},
          {"hostname", hostname},
          {"platform", platform},
          {"login_name", loginName},
          {"device_group_name", deviceGroupName}};
}

PeerList copyPeers(const PeerList& peers) {
  PeerList out;
  out.reserve(peers.size());
  for (const PeerPtr& p : peers) out << std::make_shared<Peer>(p->copy());
  return out;
}

Peers::Peers(PlatformFFI& platform, InitPeers getInitPeers, QString loadEvent, QString name)
    : platform_(platform), getInitPeers_(std::move(getInitPeers)), loadEvent_(std::move(loadEvent)), name_(std::move(name)) {
  if (getInitPeers_) {
    if (auto init = getInitPeers_()) setPeers(*init);
  }
  platform_.registerEventHandler(QStringLiteral("callback_query_onlines"), name_,
                                 [this](const QJsonObject& e) { updateOnlineState(e); });
  platform_.registerEventHandler(loadEvent_, name_, [this](const QJsonObject& e) { updatePeers(e); });
}

Peers::~Peers() {
  platform_.unregisterEventHandler(QStringLiteral("callback_query_onlines"), name_);
  platform_.unregisterEventHandler(loadEvent_, name_);
}

PeerList Peers::decodePeers(const QString& text) {
  if (text.isEmpty()) return {};
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  const auto fail = [](const QString& why) {
    qDebug().noquote() << "peers(): " + why;
    return PeerList{};
  };
  if (err.error != QJsonParseError::NoError) return fail(err.errorString());
  if (!doc.isArray()) return fail(QStringLiteral("not a list"));
  PeerList out;
  for (const QJsonValue& v : doc.array()) {
    if (!v.isObject()) return fail(QStringLiteral("an element is not an object"));
    auto p = Peer::fromJson(v.toObject());
    if (!p) return fail(QString::fromStdString(p.error()));
    out << std::make_shared<Peer>(std::move(*p));
  }
  return out;
}

QVariant Peers::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows().size()) return {};
  const Peer& p = *rows()[index.row()].peer;
  switch (role) {
    case Qt::DisplayRole:
    case SortIdRole: return p.getId();
    case IdRole: return p.id;
    case OnlineRole: return p.online;
    default: return {};
  }
}

QHash<int, QByteArray> Peers::roleNames() const {
  return {{Qt::DisplayRole, "display"}, {IdRole, "id"}, {OnlineRole, "online"}, {SortIdRole, "sortId"}};
}

void Peers::setPeers(const PeerList& next) {
  QList<PeerRow> rows;
  QSet<QString> seen;
  for (const PeerPtr& p : next) {
    if (!p || p->id.isEmpty() || seen.contains(p->id)) continue;
    if (rows.size() == kMaxPeerRows) {
      qDebug().noquote() << QStringLiteral("peers(): %1 keeps its first %2 peers").arg(name_).arg(kMaxPeerRows);
      break;
    }
    seen.insert(p->id);
    rows << PeerRow{p, *p};
  }
  setRows(rows);
  peers_.clear();
  peers_.reserve(rows.size());
  for (const PeerRow& r : this->rows()) peers_ << r.peer;
}

void Peers::updatePeers(const QJsonObject& event) {
  QHash<QString, bool> online;
  for (const PeerPtr& p : peers_) online.insert(p->id, p->online);
  PeerList next;
  if (getInitPeers_) {
    next = getInitPeers_().value_or(PeerList{});
  } else {
    const QJsonValue v = event.value(QLatin1String("peers"));
    if (v.isString()) next = decodePeers(v.toString());
    else if (!v.isUndefined() && !v.isNull()) qDebug().noquote() << "peers(): the peers member is not a text";
  }
  ids_.clear();
  if (const QJsonValue ids = event.value(QLatin1String("ids")); ids.isString()) ids_ = ids.toString().split(QLatin1Char(','));
  for (const PeerPtr& p : next)
    if (p) p->online = online.value(p->id, false);
  setPeers(next);
  event_ = UpdateEvent::load;
  emit changed();
}

void Peers::updateOnlineState(const QJsonObject& event) {
  int changedCount = 0;
  const auto apply = [&](const char* key, bool to) {
    const QJsonValue v = event.value(QLatin1String(key));
    if (!v.isString() || v.toString().isEmpty()) return;
    for (const QString& id : v.toString().split(QLatin1Char(','))) {
      const int row = rowOf(id);
      if (row < 0 || rowAt(row).peer->online == to) continue;
      rowAt(row).peer->online = to;
      rowAt(row).told.online = to;
      ++changedCount;
      emit dataChanged(index(row), index(row), {OnlineRole});
    }
  };
  apply("onlines", true);
  apply("offlines", false);
  if (changedCount > 0) {
    event_ = UpdateEvent::online;
    emit changed();
  }
}

}  // namespace veltrano::ui
