// The legacy address book: one list of peers and tags that the server
// keeps as a single JSON text, read and written whole.
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include "ui/common/ui_engine.hpp"
#include "ui/models/ab_books.hpp"
#include "ui/models/account_ab_model.hpp"
#include "ui/models/api_replies.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui {
namespace {

QString str(const std::string& s) { return QString::fromStdString(s); }

QStringList textList(const QJsonValue& v) {
  QStringList out;
  for (const auto& e : v.toArray()) out << jsonText(e);
  return out;
}

QMap<QString, quint32> colorMap(const QJsonValue& text) {
  QMap<QString, quint32> out;
  if (!text.isString()) return out;
  auto v = parseJsonChecked(text.toString().toUtf8());
  if (!v || !v->isObject()) return out;
  const QJsonObject o = v->toObject();
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (auto c = argbOf(it.value())) out.insert(it.key(), *c);
  }
  return out;
}

QString colorText(const QMap<QString, quint32>& m) {
  QJsonObject o;
  for (auto it = m.begin(); it != m.end(); ++it) o.insert(it.key(), static_cast<qint64>(it.value()));
  return compactJson(o);
}

}  // namespace

QString LegacyAb::name() const { return kLegacyAddressBook; }

void LegacyAb::pullAbImpl(bool quiet, Done done) {
  auto self = std::static_pointer_cast<LegacyAb>(shared_from_this());
  model_.withApi([self, quiet, done](const QString& api) {
    UiEngine& e = self->model_.engine();
    self->model_.http().sendRequest(
        {.url = api + "/api/ab", .method = HttpMethod::get, .headers = jsonHeaders(e), .body = std::nullopt},
        [self, quiet, done, alive = self->model_.alive()](HttpResult r) {
          if (!*alive) return;
          auto fail = [&](const QString& m, int status) {
            self->pullFailed(m, quiet, status);
            done(false);
          };
          if (!r) return fail(str(r.error()), 0);
          const QByteArray body = r->body;
          if (body.trimmed().toLower() == "null") {
            self->tags.clear();
            self->tagColors.clear();
            self->peers.clear();
            return done(false);
          }
          if (body.isEmpty()) return done(false);
          auto o = decodeRespMap(body, r->statusCode);
          if (!o) return fail(str(o.error()), r->statusCode);
          if (o->contains("error")) return fail(jsonText(o->value("error")), r->statusCode);
          if (!o->contains("data")) return done(false);
          if (o->value("licensed_devices").isDouble()) self->limit = o->value("licensed_devices").toInt();
          const QJsonValue data = o->value("data");
          if (!data.isString()) return fail("The address book's data is not a text", r->statusCode);
          auto doc = parseJsonChecked(data.toString().toUtf8());
          if (!doc) return fail(str(doc.error()), r->statusCode);
          if (doc->isObject()) {
            self->deserialize(doc->toObject());
          } else if (!doc->isNull()) {
            return fail("The address book's data is not an object", r->statusCode);
          }
          done(true);
        });
  });
}

void LegacyAb::deserialize(const QJsonObject& data) {
  QSet<QString> online;
  for (const auto& p : peers)
    if (p->online) online.insert(p->id);
  tags.clear();
  tagColors.clear();
  peers.clear();
  if (data.value("tags").isArray()) tags = textList(data.value("tags"));
  for (const auto& v : data.value("peers").toArray()) {
    if (!v.isObject()) continue;
    if (auto p = Peer::fromJson(v.toObject())) peers << std::make_shared<Peer>(*p);
  }
  if (isFull()) peers = peers.mid(0, limit);
  for (const auto& p : peers) p->online = online.contains(p->id);
  tagColors = colorMap(data.value("tag_colors"));
  fillColors();
}

void LegacyAb::fillColors() {
  QList<QColor> used = usedColors();
  for (const QString& t : tags) {
    if (tagColors.contains(t)) continue;
    const quint32 c = str2color2(t, used).rgba();
    tagColors.insert(t, c);
    used << QColor::fromRgba(c);
  }
}

QString LegacyAb::serialize() {
  fillColors();
  QJsonArray ps;
  for (const auto& p : peers) {
    ps.append(QJsonObject{{"id", p->id},
                          {"username", p->username},
                          {"hostname", p->hostname},
                          {"platform", p->platform},
                          {"alias", p->alias},
                          {"tags", QJsonArray::fromStringList(p->tags)},
                          {"hash", p->hash}});
  }
  return compactJson(QJsonObject{
      {"tags", QJsonArray::fromStringList(tags)}, {"peers", ps}, {"tag_colors", colorText(tagColors)}});
}

void LegacyAb::pushAb(bool toastIfFail, bool toastIfSucc, Done done) {
  if (!model_.loggedIn()) return done(false);
  pushError.clear();
  model_.notify();
  const QString body = compactJson(QJsonObject{{"data", serialize()}});
  auto self = std::static_pointer_cast<LegacyAb>(shared_from_this());
  model_.withApi([self, body, toastIfFail, toastIfSucc, done](const QString& api) {
    self->model_.http().sendRequest(
        {.url = api + "/api/ab", .method = HttpMethod::post, .headers = jsonHeaders(self->model_.engine()), .body = body},
        [self, toastIfFail, toastIfSucc, done, alive = self->model_.alive()](HttpResult r) {
          if (!*alive) return;
          QString error;
          if (!r) {
            error = str(r.error());
          } else if (r->statusCode != 200) {
            auto o = decodeRespMap(r->body, r->statusCode);
            error = o && o->contains("error") ? jsonText(o->value("error"))
                                              : (o ? "HTTP " + QString::number(r->statusCode) : str(o.error()));
          } else if (!r->body.isEmpty() && r->body.trimmed().toLower() != "null") {
            auto o = decodeRespMap(r->body, r->statusCode);
            if (!o) error = str(o.error());
            else if (o->contains("error")) error = jsonText(o->value("error"));
          }
          if (!error.isEmpty()) {
            self->pushError = self->model_.tr("push_ab_failed_tip") + ": " + self->model_.tr(error);
            if (toastIfFail) self->model_.redToast(self->pushError);
          } else if (toastIfSucc) {
            self->model_.toast(self->model_.tr("Successful"));
          }
          self->model_.notify();
          done(error.isEmpty());
        });
  });
}

void LegacyAb::addPeers(QList<QJsonObject> objs, TextDone done) {
  bool full = false;
  for (QJsonObject o : objs) {
    if (limit > 0 && peers.size() >= limit) {
      full = true;
      break;
    }
    o.remove("password");
    const QString id = jsonText(o.value("id"));
    if (PeerPtr p = find(id)) {
      auto in = Peer::fromJson(o);
      if (!in) continue;
      if (!in->hash.isEmpty()) p->hash = in->hash;
      if (!in->username.isEmpty()) p->username = in->username;
      if (!in->hostname.isEmpty()) p->hostname = in->hostname;
      if (!in->platform.isEmpty()) p->platform = in->platform;
      if (p->alias.isEmpty()) p->alias = in->alias;
      if (model_.groupPeer) {
        if (PeerPtr g = model_.groupPeer(id)) {
          if (p->username.isEmpty()) p->username = g->username;
          if (p->hostname.isEmpty()) p->hostname = g->hostname;
          if (p->platform.isEmpty()) p->platform = g->platform;
        }
      }
    } else if (auto in = Peer::fromJson(o)) {
      peers << std::make_shared<Peer>(*in);
    }
  }
  pushAb(true, true, [this, full, done](bool ok) {
    if (!ok) return done(QStringLiteral("Failed to push to server"));
    if (full) return done(model_.tr("exceed_max_devices"));
    done(std::nullopt);
  });
}

void LegacyAb::deletePeers(const QStringList& ids, Done done) {
  peers.erase(std::remove_if(peers.begin(), peers.end(), [&](const PeerPtr& p) { return ids.contains(p->id); }),
              peers.end());
  pushAb(true, true, done);
}

void LegacyAb::addTags(const QStringList& add, Done done) {
  for (const QString& t : add)
    if (!tags.contains(t)) tags << t;
  fillColors();
  pushAb(true, true, done);
}

void LegacyAb::renameTag(const QString& oldName, const QString& newName, Done done) {
  if (tags.contains(newName)) {
    model_.redToast("Tag " + newName + " already exists");
    return done(false);
  }
  for (QString& t : tags)
    if (t == oldName) t = newName;
  for (const auto& p : peers)
    for (QString& t : p->tags)
      if (t == oldName) t = newName;
  if (auto it = tagColors.find(oldName); it != tagColors.end()) {
    const quint32 c = *it;
    tagColors.erase(it);
    tagColors.insert(newName, c);
  }
  pushAb(true, true, done);
}

void LegacyAb::setTagColor(const QString& tag, quint32 color, Done done) {
  if (tags.contains(tag)) tagColors.insert(tag, color);
  pushAb(true, true, done);
}

void LegacyAb::deleteTag(const QString& tag, Done done) {
  model_.current().selectedTags.removeAll(tag);
  tags.removeAll(tag);
  tagColors.remove(tag);
  for (const auto& p : peers) p->tags.removeAll(tag);
  pushAb(true, true, done);
}

void LegacyAb::changeTagForPeers(const QStringList& ids, const QStringList& t, Done done) {
  for (const auto& p : peers)
    if (ids.contains(p->id)) p->tags = t;
  pushAb(true, true, done);
}

void LegacyAb::changeAlias(const QString& alias, const QString& id, Done done) {
  PeerPtr p = find(id);
  if (!p) return done(false);
  p->alias = alias;
  pushAb(true, true, done);
}

void LegacyAb::changePersonalHashPassword(const QString& id, const QString& hash, Done done) {
  PeerPtr p = find(id);
  if (!p || p->hash == hash) return done(true);
  p->hash = hash;
  pushAb(false, false, done);
}

void LegacyAb::syncFromRecent(const PeerList& recent, std::function<void()> done) {
  bool changed = false;
  for (const auto& r : recent) {
    PeerPtr p = find(r->id);
    if (!p) {
      if (isFull()) continue;
      peers << std::make_shared<Peer>(r->copy());
      changed = true;
      continue;
    }
    const Peer before = p->copy();
    if (!r->hash.isEmpty()) p->hash = r->hash;
    if (!r->username.isEmpty()) p->username = r->username;
    if (!r->hostname.isEmpty()) p->hostname = r->hostname;
    if (!r->platform.isEmpty()) p->platform = r->platform;
    if (p->alias.isEmpty()) p->alias = r->alias;
    changed = changed || before.hash != p->hash || before.username != p->username || before.platform != p->platform ||
              before.hostname != p->hostname || before.alias != p->alias;
  }
  if (!changed) return done();
  pushAb(false, false, [this, done](bool) {
    model_.refreshTab();
    done();
  });
}

}  // namespace veltrano::ui
