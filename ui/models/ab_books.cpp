#include "ui/models/ab_books.hpp"

#include <QDebug>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>

#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/account_ab_model.hpp"
#include "ui/models/api_replies.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui {
namespace {

QString str(const std::string& s) { return QString::fromStdString(s); }

QString pathPart(const QString& guid) { return QString::fromUtf8(QUrl::toPercentEncoding(guid)); }

}  // namespace

Result<AbProfile> AbProfile::fromJson(const QJsonObject& o) {
  AbProfile p;
  auto text = [&o](const char* key, QString& out) -> bool {
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull()) return true;
    if (!v.isString()) return false;
    out = v.toString();
    return true;
  };
  QString note;
  if (!text("guid", p.guid) || !text("name", p.name) || !text("owner", p.owner) || !text("note", note))
    return make_error("AbProfile: a text member has another type");
  p.info = o.value("info");
  const QJsonValue rule = o.value("rule");
  if (!rule.isUndefined() && !rule.isNull()) {
    if (!rule.isDouble()) return make_error("AbProfile: rule is not an integer");
    p.rule = rule.toInt();
  }
  return p;
}

QString shareRuleDesc(int rule) {
  switch (rule) {
    case 1: return QStringLiteral("Read-only");
    case 2: return QStringLiteral("Read/Write");
    case 3: return QStringLiteral("Full Control");
    default: return QString::number(rule);
  }
}

bool BaseAb::isPersonal() const {
  const QString n = name();
  return n == kMyAddressBook || n == kLegacyAddressBook;
}

PeerPtr BaseAb::find(const QString& id) const {
  for (const auto& p : peers)
    if (p->id == id) return p;
  return nullptr;
}

QList<QColor> BaseAb::usedColors() const {
  QList<QColor> out;
  for (quint32 c : tagColors) out << QColor::fromRgba(c);
  return out;
}

quint32 BaseAb::derivedColor(const QString& tag, const QList<QColor>& used) const {
  if (auto it = tagColors.find(tag); it != tagColors.end()) return *it;
  return str2color2(tag, used).rgba();
}

void BaseAb::pullAb(bool quiet, std::function<void()> done) {
  if (pulling) {
    if (done) pullWaiters_.push_back(std::move(done));
    return;
  }
  pulling = true;
  if (!quiet) {
    abLoading = true;
    pullError.clear();
  }
  initialized = false;
  model_.notify();
  qInfo().noquote() << "pull ab \"" + name() + "\"";
  pullAbImpl(quiet, [self = shared_from_this(), alive = model_.alive(), done](bool ok) {
    if (!*alive) return;
    self->initialized = ok;
    self->abLoading = false;
    self->pulling = false;
    self->model_.notify();
    auto waiters = std::move(self->pullWaiters_);
    self->pullWaiters_.clear();
    if (done) done();
    for (auto& w : waiters) w();
  });
}

void BaseAb::pullFailed(const QString& message, bool quiet, int status) {
  qWarning().noquote() << "Error occurred while pulling address book: " + message;
  if (!quiet) pullError = model_.tr("pull_ab_failed_tip") + ": " + model_.tr(message);
  if (!pullError.isEmpty() && status == 401) model_.signOut();
}

// ---- books of the current interface

QString Ab::name() const { return personal ? QString(kMyAddressBook) : profile.name; }

int Ab::peerLimit() const { return model_.maxPeersPerAb(); }

void Ab::pullAbImpl(bool quiet, Done done) {
  auto self = std::static_pointer_cast<Ab>(shared_from_this());
  model_.withApi([self, quiet, done](const QString& api) {
    UiEngine& e = self->model_.engine();
    const QString token = e.core().main_get_local_option("access_token");
    auto list = std::make_shared<PeerList>();
    auto index = std::make_shared<QHash<QString, qsizetype>>();
    PagedRequest req;
    req.what = "pull ab peers";
    req.send = [self, api, token](int page, HttpDone d) {
      QUrl url(api + "/api/ab/peers");
      QUrlQuery q;
      q.addQueryItem("current", QString::number(page));
      q.addQueryItem("pageSize", QString::number(kApiPageSize));
      q.addQueryItem("ab", self->profile.guid);
      url.setQuery(q);
      self->model_.http().sendRequest(
          bodylessPost(url.toString(QUrl::FullyEncoded), HttpHeaders{{"Authorization", "Bearer " + token}}),
          std::move(d));
    };
    req.onData = [list, index](const QJsonArray& data) -> Status {
      for (const auto& v : data) {
        if (!v.isObject()) continue;
        auto p = Peer::fromJson(v.toObject());
        if (!p) return make_error(p.error());
        auto peer = std::make_shared<Peer>(*p);
        if (auto it = index->find(peer->id); it != index->end()) {
          (*list)[*it] = peer;
        } else {
          index->insert(peer->id, list->size());
          list->append(peer);
        }
      }
      return {};
    };
    readPages(std::move(req), self->model_.alive(),
              [self, api, quiet, done, list](std::optional<QString> error, int status) {
                self->peers = *list;
                if (error) self->pullFailed(*error, quiet, status);
                const bool peersOk = !error;
                UiEngine& en = self->model_.engine();
                self->model_.http().sendRequest(
                    bodylessPost(api + "/api/ab/tags/" + pathPart(self->profile.guid), getHttpHeaders(en)),
                    [self, quiet, done, peersOk, alive = self->model_.alive()](HttpResult r) {
                      if (!*alive) return;
                      auto fail = [&](const QString& m, int st) {
                        self->pullFailed(m, quiet, st);
                        done(false);
                      };
                      if (!r) return fail(str(r.error()), 0);
                      auto a = decodeRespList(r->body, r->statusCode);
                      if (!a) return fail(str(a.error()), r->statusCode);
                      if (r->statusCode != 200) return fail("HTTP " + QString::number(r->statusCode), r->statusCode);
                      QStringList names;
                      QMap<QString, quint32> colors;
                      for (const auto& v : *a) {
                        if (!v.isObject()) continue;
                        const QJsonObject o = v.toObject();
                        const auto c = argbOf(o.value("color"));
                        if (!c) return fail("A tag has no valid colour", r->statusCode);
                        const QString n = o.value("name").toString();
                        if (!names.contains(n)) names << n;
                        colors.insert(n, *c);
                      }
                      self->tags = names;
                      self->tagColors = colors;
                      done(peersOk);
                    });
              });
  });
}

void Ab::action(const QString& method, const QString& path, const QString& body, const QString& logPrefix, Done done) {
  auto self = std::static_pointer_cast<Ab>(shared_from_this());
  const HttpMethod m = method == "put" ? HttpMethod::put : method == "delete" ? HttpMethod::del : HttpMethod::post;
  model_.withApi([self, m, path, body, logPrefix, done](const QString& api) {
    self->model_.http().sendRequest(
        {.url = api + path + pathPart(self->profile.guid), .method = m, .headers = jsonHeaders(self->model_.engine()),
         .body = body},
        [self, logPrefix, done, alive = self->model_.alive()](HttpResult r) {
          if (!*alive) return;
          if (!r) {
            qWarning().noquote() << logPrefix + str(r.error());
            return done(false);
          }
          const QString err = decodeActionResp(r->body, r->statusCode);
          if (!err.isEmpty()) {
            self->model_.redToast(err);
            return done(false);
          }
          done(true);
        });
  });
}

void Ab::addPeers(QList<QJsonObject> objs, TextDone done) { addOne(std::move(objs), std::move(done)); }

void Ab::addOne(QList<QJsonObject> rest, TextDone done) {
  while (!rest.isEmpty() && find(jsonText(rest.first().value("id")))) rest.removeFirst();
  if (rest.isEmpty()) return done(std::nullopt);
  if (model_.maxPeersPerAb() > 0 && peers.size() >= model_.maxPeersPerAb()) {
    return done(model_.tr("exceed_max_devices"));
  }
  QJsonObject o = rest.takeFirst();
  o.remove(personal ? "password" : "hash");
  auto self = std::static_pointer_cast<Ab>(shared_from_this());
  model_.withApi([self, o, rest, done](const QString& api) {
    self->model_.http().sendRequest(
        {.url = api + "/api/ab/peer/add/" + pathPart(self->profile.guid), .method = HttpMethod::post,
         .headers = jsonHeaders(self->model_.engine()), .body = compactJson(o)},
        [self, rest, done, alive = self->model_.alive()](HttpResult r) {
          if (!*alive) return;
          if (!r) return done(str(r.error()));
          const QString err = decodeActionResp(r->body, r->statusCode);
          if (!err.isEmpty()) return done(err);
          self->addOne(rest, done);
        });
  });
}

void Ab::deletePeers(const QStringList& ids, Done done) {
  action("delete", "/api/ab/peer/", compactJson(QJsonArray::fromStringList(ids)), "deletePeers err: ", std::move(done));
}

void Ab::addTags(const QStringList& add, Done done) {
  const QList<QColor> used = usedColors();
  auto rest = std::make_shared<QStringList>(add);
  auto self = std::static_pointer_cast<Ab>(shared_from_this());
  auto step = std::make_shared<std::function<void(bool)>>();
  *step = [self, rest, used, done, step](bool ok) {
    if (!ok || rest->isEmpty()) {
      *step = nullptr;  // ends the cycle
      return done(ok);
    }
    const QString t = rest->takeFirst();
    self->action("post", "/api/ab/tag/add/",
                 compactJson(QJsonObject{{"name", t}, {"color", static_cast<qint64>(self->derivedColor(t, used))}}),
                 "addTags err: ", *step);
  };
  (*step)(true);
}

void Ab::renameTag(const QString& oldName, const QString& newName, Done done) {
  if (tags.contains(newName)) {
    model_.redToast("Tag " + newName + " already exists");
    return done(false);
  }
  action("put", "/api/ab/tag/rename/", compactJson(QJsonObject{{"old", oldName}, {"new", newName}}), "renameTag err: ",
         std::move(done));
}

void Ab::setTagColor(const QString& tag, quint32 color, Done done) {
  action("put", "/api/ab/tag/update/", compactJson(QJsonObject{{"name", tag}, {"color", static_cast<qint64>(color)}}),
         "setTagColor err: ", std::move(done));
}

void Ab::deleteTag(const QString& tag, Done done) {
  action("delete", "/api/ab/tag/", compactJson(QJsonArray{tag}), "deleteTag err: ", std::move(done));
}

void Ab::changeTagForPeers(const QStringList& ids, const QStringList& t, Done done) {
  auto rest = std::make_shared<QStringList>(ids);
  auto self = std::static_pointer_cast<Ab>(shared_from_this());
  auto step = std::make_shared<std::function<void(bool)>>();
  *step = [self, rest, t, done, step](bool ok) {
    if (!ok || rest->isEmpty()) {
      *step = nullptr;
      return done(ok);
    }
    const QString id = rest->takeFirst();
    self->action("put", "/api/ab/peer/update/",
                 compactJson(QJsonObject{{"id", id}, {"tags", QJsonArray::fromStringList(t)}}), "changeTagForPeers err: ",
                 *step);
  };
  (*step)(true);
}

void Ab::changeAlias(const QString& alias, const QString& id, Done done) {
  action("put", "/api/ab/peer/update/", compactJson(QJsonObject{{"id", id}, {"alias", alias}}), "changeAlias err: ",
         std::move(done));
}

void Ab::changeNote(const QString& id, const QString& note, Done done) {
  action("put", "/api/ab/peer/update/", compactJson(QJsonObject{{"id", id}, {"note", note}}), "changeNote err: ",
         std::move(done));
}

void Ab::changeSharedPassword(const QString& id, const QString& password, Done done) {
  if (personal) return done(false);
  action("put", "/api/ab/peer/update/", compactJson(QJsonObject{{"id", id}, {"password", password}}),
         "changeSharedPassword err: ", std::move(done));
}

void Ab::changePersonalHashPassword(const QString& id, const QString& hash, Done done) {
  if (!personal) return done(false);
  if (!find(id)) return done(true);
  action("put", "/api/ab/peer/update/", compactJson(QJsonObject{{"id", id}, {"hash", hash}}),
         "changePersonalHashPassword err: ", std::move(done));
}

void Ab::syncFromRecent(const PeerList& recent, std::function<void()> done) {
  auto list = std::make_shared<PeerList>(recent);
  syncPeers(list, 0, std::make_shared<std::pair<bool, bool>>(false, false), std::move(done));
}

void Ab::syncPeers(std::shared_ptr<PeerList> recent, int index, std::shared_ptr<std::pair<bool, bool>> changed,
                   std::function<void()> done) {
  // changed: (an update succeeded, a hash changed)
  if (index >= peers.size()) {
    if (changed->first && model_.currentName() == profile.name) model_.notify();
    if (changed->second) model_.saveCache();
    return done();
  }
  PeerPtr p = peers[index];
  PeerPtr r;
  for (const auto& c : *recent)
    if (c->id == p->id) {
      r = c;
      break;
    }
  auto next = [self = std::static_pointer_cast<Ab>(shared_from_this()), recent, index, changed, done] {
    self->syncPeers(recent, index + 1, changed, done);
  };
  if (!r) return next();
  QJsonObject o;
  if (p->sameServer != true) {
    auto take = [&](const char* key, QString& mine, const QString& theirs) {
      if (!theirs.isEmpty() && theirs != mine) {
        mine = theirs;
        o.insert(key, theirs);
      }
    };
    take("username", p->username, r->username);
    take("hostname", p->hostname, r->hostname);
    take("platform", p->platform, r->platform);
  }
  if (personal && !r->hash.isEmpty() && r->hash != p->hash) {
    p->hash = r->hash;
    o.insert("hash", r->hash);
    changed->second = true;
  }
  if (o.isEmpty()) return next();
  o.insert("id", p->id);
  auto self = std::static_pointer_cast<Ab>(shared_from_this());
  model_.withApi([self, o, changed, next, done](const QString& api) {
    self->model_.http().sendRequest(
        {.url = api + "/api/ab/peer/update/" + pathPart(self->profile.guid), .method = HttpMethod::put,
         .headers = jsonHeaders(self->model_.engine()), .body = compactJson(o)},
        [changed, next, done, alive = self->model_.alive()](HttpResult res) {
          if (!*alive) return;
          if (!res) {
            qWarning().noquote() << "syncFromRecent err: " + str(res.error());
            return done();  // a request that cannot be sent ends the run
          }
          const QString err = decodeActionResp(res->body, res->statusCode);
          if (err.isEmpty()) changed->first = true;
          else qWarning().noquote() << "syncOnePeer errMsg: " + err;
          next();
        });
  });
}

}  // namespace veltrano::ui
