#include "ui/models/account_ab_model.hpp"

#include <QSet>

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>

#include "ui/common/foreign_text.hpp"
#include "ui/common/options.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/api_replies.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui {
namespace {

QString str(const std::string& s) { return QString::fromStdString(s); }
constexpr int kReaddedCheckMs = 2000;

// The switches of the address book are on only when set to "Y".
bool localYes(UiEngine& e, const QString& key) {
  return e.core().main_get_local_option(key) == "Y";
}

}  // namespace

AccountAbModel::AccountAbModel(UiEngine& engine, HttpService& http, UserModel& user, PlatformFFI& platform,
                               bool runSyncTimer)
    : engine_(engine),
      http_(http),
      user_(user),
      platform_(platform),
      placeholder_(std::make_shared<DummyAb>(*this)),
      peers_(platform, [this] { return std::optional<PeerList>(current().peers); }, "load_address_book_peers",
             "address book peer"),
      timer_(*engine.clock) {
  sortTags_ = localYes(engine_, "sync-ab-tags");
  filterByIntersection_ = localYes(engine_, "filter-ab-by-intersection");
  if (runSyncTimer) timer_.start(kAbSyncTickMs, [this] { tick(); });
  // Made first, so the tags are current for every later listener.
  connect(this, &AbModel::changed, &tags_, [this] { syncTags(); });
}

void AccountAbModel::syncTags() {
  QList<AbTagRow> rows;
  for (const QString& t : current().tags) rows.push_back({t, getCurrentAbTagColor(t)});
  tags_.set(rows);
}

QVariant AbTags::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows().size()) return {};
  const AbTagRow& t = rows()[index.row()];
  if (role == Qt::DisplayRole) return t.name;
  if (role == ColorRole) return t.color;
  return {};
}

void AbTags::set(const QList<AbTagRow>& tags) {
  QList<AbTagRow> next;
  QSet<QString> seen;
  for (const AbTagRow& t : tags) {
    if (seen.contains(t.name)) continue;
    seen.insert(t.name);
    next << t;
  }
  setRows(next);
}

AccountAbModel::~AccountAbModel() { *alive_ = false; }

bool AccountAbModel::loggedIn() const { return !user_.userName().isEmpty(); }

std::shared_ptr<BaseAb> AccountAbModel::book(const QString& name) const {
  for (const auto& [n, b] : books_)
    if (n == name) return b;
  return nullptr;
}

std::shared_ptr<BaseAb> AccountAbModel::currentPtr() const {
  auto b = book(currentName_);
  return b ? b : std::static_pointer_cast<BaseAb>(placeholder_);
}

BaseAb& AccountAbModel::current() const { return *currentPtr(); }

void AccountAbModel::putBook(const QString& name, std::shared_ptr<BaseAb> b) {
  for (auto& [n, old] : books_) {
    if (n == name) {
      old = std::move(b);
      return;
    }
  }
  books_.emplace_back(name, std::move(b));
}

QStringList AccountAbModel::addressBookNames() const {
  QStringList out;
  for (const auto& e : books_) out << e.first;
  return out;
}

QString AccountAbModel::translatedName(const QString& name) const {
  if (name == kMyAddressBook || name == kLegacyAddressBook) return translate(engine_, name);
  return foreignText(name, kMaxForeignTextLength, Breaks::spaces, true);  // the server's name, shown on one line
}

quint32 AccountAbModel::getCurrentAbTagColor(const QString& tag) const {
  if (tag == kUntagged) return 0xFF0071FF;
  const BaseAb& b = current();
  if (auto it = b.tagColors.find(tag); it != b.tagColors.end()) return *it;
  return str2color2(tag, b.usedColors()).rgba();
}

std::optional<QString> AccountAbModel::getdefaultSharedPassword() const {
  auto* ab = dynamic_cast<const Ab*>(&current());
  if (!ab || ab->isPersonal() || !ab->profile.info.isObject()) return std::nullopt;
  const QJsonValue pw = ab->profile.info.toObject().value("password");
  if (!pw.isString() || pw.toString().isEmpty()) return std::nullopt;
  return pw.toString();
}

QStringList AccountAbModel::addressBooksCanWrite() const {
  QStringList out;
  for (const auto& [n, b] : books_)
    if (b->writable()) out << n;
  return out;
}

QStringList AccountAbModel::getPeerTags(const QString& id) const {
  PeerPtr p = find(id);
  return p ? p->tags : QStringList{};
}

QString AccountAbModel::getPeerNote(const QString& id) const {
  PeerPtr p = find(id);
  return p ? p->note : QString();
}

QStringList AccountAbModel::idExistIn(const QString& id) const {
  QStringList out;
  for (const auto& [n, b] : books_)
    if (b->find(id)) out << n;
  return out;
}

PeerList AccountAbModel::allPeers() const {
  PeerList out;
  for (const auto& e : books_) out << copyPeers(e.second->peers);
  return out;
}

void AccountAbModel::addPeerUpdateListener(const QString& key, Listener l) { listeners_[key] = std::move(l); }
void AccountAbModel::removePeerUpdateListener(const QString& key) { listeners_.erase(key); }

void AccountAbModel::clearPullErrors() {
  listPullError_.clear();
  current().pullError.clear();
  emit changed();
}

void AccountAbModel::clearPushError() {
  current().pushError.clear();
  emit changed();
}

void AccountAbModel::unsetSelectedTags() {
  current().selectedTags.clear();
  emit changed();
}

void AccountAbModel::toggleSelectedTag(const QString& tag) {
  QStringList& sel = current().selectedTags;
  if (sel.contains(tag)) {
    sel.removeAll(tag);
  } else {
    sel << tag;
  }
  emit changed();
}

void AccountAbModel::setSortTags(bool on) {
  sortTags_ = on;
  emit changed();
}

void AccountAbModel::setFilterByIntersection(bool on) {
  filterByIntersection_ = on;
  emit changed();
}

void AccountAbModel::withApi(std::function<void(const QString&)> next) {
  engine_.core().main_get_api_server([alive = alive_, next](const QString& v) {
    if (*alive) next(v);
  });
}

QString AccountAbModel::tr(const QString& text) { return translate(engine_, text); }

void AccountAbModel::toast(const QString& text) { showToast(engine_, engine_.window(), text); }

void AccountAbModel::redToast(const QString& text) { showErrorToast(engine_, engine_.window(), text); }

void AccountAbModel::signOut() { user_.reset(true); }

void AccountAbModel::refreshTab() { platform_.tryHandle(QJsonObject{{"name", "load_address_book_peers"}}); }

void AccountAbModel::callbackPeerUpdate() {
  auto copy = listeners_;
  for (auto& [k, l] : copy)
    if (l) l();
}

// ---- pulls

void AccountAbModel::pullAb(bool force, bool quiet) {
  pullAb(force ? std::optional(ForcePullAb::listAndCurrent) : std::nullopt, quiet);
}

void AccountAbModel::pullAb(std::optional<ForcePullAb> force, bool quiet, std::function<void()> done) {
  if (engine_.core().is_disable_ab() || !loggedIn() || !user_.networkError().isEmpty() ||
      pullBusy_ || (!force && pulledOnce_)) {
    if (done) done();
    return;
  }
  pullBusy_ = true;
  listPullError_.clear();
  current().pullError.clear();
  emit changed();
  pullInner(force, quiet, [this, alive = alive_, done](bool ok) {
    if (!*alive) return;
    if (ok) refreshTab();
    pullBusy_ = false;
    pulledOnce_ = true;
    emit changed();
    if (done) done();
  });
}

void AccountAbModel::pullInner(std::optional<ForcePullAb> force, bool quiet, std::function<void(bool)> done) {
  if (!force && listInitialized_ && current().initialized) return done(true);
  qInfo().noquote() << QString("pullAb, force: %1, quiet: %2")
                           .arg(!force                                     ? QString("null")
                                : *force == ForcePullAb::listAndCurrent ? QString("ForcePullAb.listAndCurrent")
                                                                           : QString("ForcePullAb.current"))
                           .arg(quiet ? "true" : "false");
  auto finish = [this, alive = alive_, done](bool ok) {
    if (!*alive) return;
    if (!ok) return done(false);
    callbackPeerUpdate();
    if (listInitialized_ && current().initialized) saveCache();
    emit changed();
    done(true);
  };
  if (!listInitialized_ || force == ForcePullAb::listAndCurrent) return loadList(quiet, finish);
  if (!current().initialized || force == ForcePullAb::current) return current().pullAb(quiet, [finish] { finish(true); });
  finish(true);
}

void AccountAbModel::loadList(bool quiet, std::function<void(bool)> done) {
  personalAbGuid_.reset();
  getPersonalAbGuid(quiet, [this, quiet, done](bool ok) {
    if (!ok) return done(false);
    legacyMode_ = !personalAbGuid_.has_value();
    auto afterBooks = [this, alive = alive_, quiet, done] {
      if (!*alive) return;
      if (!listInitialized_) {
        listInitialized_ = true;
        trySetCurrentToLast();
      }
      if (!book(currentName_)) setCurrentName(legacyMode_ ? kLegacyAddressBook : kMyAddressBook);
      currentPtr()->pullAb(quiet, [this, alive, quiet, done] {
        if (!*alive) return;
        auto mine = book(kMyAddressBook);
        if (!current().isPersonal() && mine && !mine->initialized) return mine->pullAb(quiet, [done] { done(true); });
        done(true);
      });
    };
    if (legacyMode_) {
      std::erase_if(books_, [](const auto& e) { return e.first != kLegacyAddressBook; });
      if (!book(kLegacyAddressBook)) putBook(kLegacyAddressBook, std::make_shared<LegacyAb>(*this));
      return afterBooks();
    }
    auto withProfiles = [this, alive = alive_, quiet, afterBooks] {
      if (!*alive) return;
      qInfo() << "pull ab list";
      auto list = std::make_shared<QList<AbProfile>>();
      list->append(AbProfile{*personalAbGuid_, kMyAddressBook, user_.userName(), QJsonValue(), 1});
      getSharedAbProfiles(list, quiet, [this, list, afterBooks](bool) {
        QStringList names;
        for (const auto& p : *list) names << p.name;
        std::erase_if(books_, [&](const auto& e) { return !names.contains(e.first); });
        for (const auto& p : *list) {
          if (auto b = std::dynamic_pointer_cast<Ab>(book(p.name))) {
            b->profile = p;
          } else {
            putBook(p.name, std::make_shared<Ab>(*this, p, p.guid == *personalAbGuid_));
          }
        }
        afterBooks();
      });
    };
    if (maxPeersPerAb_ == 0) return getAbSettings(quiet, [withProfiles](bool) { withProfiles(); });
    withProfiles();
  });
}

void AccountAbModel::postForRecord(const QString& path, const QString& what, bool quiet, const char* on404,
                                   bool okOn404, std::function<void(bool)> done,
                                   std::function<void(const QJsonObject&)> use) {
  withApi([this, path, what, quiet, on404, okOn404, done, use](const QString& api) {
    http_.sendRequest(bodylessPost(api + path, getHttpHeaders(engine_)),
                      [this, alive = alive_, what, quiet, on404, okOn404, done, use](HttpResult r) {
                        if (!*alive) return;
                        auto fail = [&](const QString& e, int status) {
                          qWarning().noquote() << what + " err: " + e;
                          setListPullError(e, quiet, status);
                          done(false);
                        };
                        if (!r) return fail(str(r.error()), 0);
                        if (r->statusCode == 404) {
                          qInfo() << on404;
                          return done(okOn404);
                        }
                        auto o = decodeRespMap(r->body, r->statusCode);
                        if (!o) return fail(str(o.error()), r->statusCode);
                        if (o->contains("error")) return fail(jsonText(o->value("error")), r->statusCode);
                        if (r->statusCode != 200) return fail("HTTP " + QString::number(r->statusCode), r->statusCode);
                        use(*o);
                        done(true);
                      });
  });
}

void AccountAbModel::getPersonalAbGuid(bool quiet, std::function<void(bool)> done) {
  postForRecord("/api/ab/personal", "get personal ab", quiet, "HTTP 404, current api server is legacy mode", true,
                std::move(done), [this](const QJsonObject& o) {
                  const QJsonValue g = o.value("guid");
                  if (g.isString()) personalAbGuid_ = g.toString();
                });
}

void AccountAbModel::getAbSettings(bool quiet, std::function<void(bool)> done) {
  postForRecord("/api/ab/settings", "get ab settings", quiet, "HTTP 404, api server doesn't support shared address book",
                false, std::move(done),
                [this](const QJsonObject& o) { maxPeersPerAb_ = o.value("max_peer_one_ab").toInt(); });
}

void AccountAbModel::getSharedAbProfiles(std::shared_ptr<QList<AbProfile>> list, bool quiet,
                                         std::function<void(bool)> done) {
  withApi([this, list, quiet, done](const QString& api) {
    const QString token = engine_.core().main_get_local_option("access_token");
    PagedRequest req;
    req.what = "_getSharedAbProfiles";
    req.stopOn404 = true;
    req.send = [this, api, token](int page, HttpDone d) {
      http_.sendRequest(bodylessPost(api + "/api/ab/shared/profiles?current=" + QString::number(page) +
                                         "&pageSize=" + QString::number(kApiPageSize),
                                     HttpHeaders{{"Authorization", "Bearer " + token}}),
                        std::move(d));
    };
    req.onData = [list](const QJsonArray& data) -> Status {
      for (const auto& v : data) {
        if (!v.isObject()) continue;
        auto p = AbProfile::fromJson(v.toObject());
        if (!p) return make_error(p.error());
        auto it = std::find_if(list->begin(), list->end(), [&](const AbProfile& q) { return q.name == p->name; });
        if (it != list->end()) *it = *p;
        else list->append(*p);
      }
      return {};
    };
    readPages(std::move(req), alive_, [this, quiet, done](std::optional<QString> error, int status) {
      if (!error && status == 404) {
        qInfo() << "HTTP 404, api server doesn't support shared address book";
        return done(false);
      }
      if (error) {
        qWarning().noquote() << "_getSharedAbProfiles err: " + *error;
        setListPullError(*error, quiet, status);
        return done(false);
      }
      done(true);
    });
  });
}

void AccountAbModel::setListPullError(const QString& error, bool quiet, int status) {
  if (!quiet) listPullError_ = tr("pull_ab_failed_tip") + ": " + tr(error);
  emit changed();
  if (status == 401) signOut();
}

void AccountAbModel::setCurrentName(const QString& name, std::function<void()> done) {
  const QString old = currentName_;
  if (book(name)) {
    currentName_ = name;
  } else if (book(kMyAddressBook)) {
    currentName_ = kMyAddressBook;
  } else if (book(kLegacyAddressBook)) {
    currentName_ = kLegacyAddressBook;
  } else {
    currentName_.clear();
  }
  emit changed();
  auto after = [this, alive = alive_, old, done] {
    if (!*alive) return;
    refreshTab();
    if (old != currentName_) {
      syncAllFromRecent_ = true;
      saveCache();
    }
    emit changed();
    if (done) done();
  };
  if (!current().initialized) return currentPtr()->pullAb(false, after);
  after();
}

void AccountAbModel::trySetCurrentToLast() {
  const QString last = engine_.core().get_local_ux_option("current-ab-name");
  if (book(last)) currentName_ = last;
}

void AccountAbModel::reset(std::function<void()> done) {
  qInfo() << "reset ab model";
  books_.clear();
  currentName_.clear();
  listPullError_.clear();
  pulledOnce_ = false;
  emit changed();
  refreshTab();  // the tab's list must not keep the cards of a book that is gone
  engine_.core().main_clear_ab([this, alive = alive_, done] {
    if (!*alive) return;
    listInitialized_ = false;
    if (done) done();
  });
}

// ---- recent-session sync

void AccountAbModel::tick() {
  const qint64 old = timerTicks_++;
  if (old % kAbSyncEveryTicks != 0) return;
  if (!loggedIn() || !listInitialized_ || !current().initialized || !current().writable()) return;
  syncFromRecent();
}

void AccountAbModel::setShouldAsync(bool on) {
  engine_.core().main_set_local_option("sync-ab-with-recent-sessions", on ? QStringLiteral("Y") : defaultOptionNo(engine_));
  syncAllFromRecent_ = true;
  timerTicks_ = 0;
}

void AccountAbModel::syncFromRecent() {
  if (syncFromRecentBusy_) return;
  syncFromRecentBusy_ = true;
  auto finish = [this, alive = alive_] {
    if (*alive) syncFromRecentBusy_ = false;
  };
  if (engine_.core().main_get_local_option("sync-ab-with-recent-sessions") != "Y")
    return finish();
  getRecentPeers([this, alive = alive_, finish](PeerList recent) {
    if (!*alive) return;
    if (recent.isEmpty()) return finish();
    qInfo().noquote() << "sync from recent, len: " + QString::number(recent.size());
    auto b = currentPtr();
    if (!b->writable() || !b->initialized) return finish();
    b->syncFromRecent(recent, finish);
  });
}

void AccountAbModel::getRecentPeers(std::function<void(PeerList)> done) {
  auto load = [this, alive = alive_, done](const QStringList& ids) {
    engine_.core().main_load_recent_peers_for_ab(compactJson(QJsonArray::fromStringList(ids)), [alive, done](const QString& v) {
                          if (!*alive) return;
                          const QString text = v;
                          if (text.isEmpty()) return done({});
                          auto doc = parseJsonChecked(text.toUtf8());
                          if (!doc || !doc->isArray()) {
                            qWarning().noquote() << "getRecentPeers: " +
                                                        (doc ? QString("not a JSON list") : str(doc.error()));
                            return done({});
                          }
                          PeerList out;
                          for (const auto& e : doc->toArray()) {
                            if (!e.isObject()) continue;
                            if (auto p = Peer::fromJson(e.toObject())) out << std::make_shared<Peer>(*p);
                          }
                          done(out);
                        });
  };
  if (syncAllFromRecent_) {
    syncAllFromRecent_ = false;
    return load({});
  }
  engine_.core().main_get_new_stored_peers([alive = alive_, load, done](const QString& v) {
    if (!*alive) return;
    auto doc = parseJsonChecked(v.toUtf8());
    if (!doc || !doc->isArray() || doc->toArray().isEmpty()) return done({});
    QStringList ids;
    for (const auto& e : doc->toArray()) ids << jsonText(e);
    load(ids);
  });
}

void AccountAbModel::checkAfterDeletion(const QStringList& ids) {
  engine_.clock->after(kReaddedCheckMs, [this, alive = alive_, ids] {
    if (!*alive) return;
    if (engine_.core().main_get_local_option("sync-ab-with-recent-sessions") != "Y") return;
    auto ask = std::make_shared<std::function<void(int)>>();
    *ask = [this, alive, ids, ask](int i) {
      if (i >= ids.size()) {
        *ask = nullptr;
        return;
      }
      engine_.core().main_peer_exists(ids[i], [this, alive, ask, i](bool v) {
        if (!*alive || !*ask) return;
        if (v) {
          toast(tr("synced_peer_readded_tip"));
          syncAllFromRecent_ = true;
          *ask = nullptr;
          return;
        }
        (*ask)(i + 1);
      });
    };
    (*ask)(0);
  });
}

}  // namespace veltrano::ui
