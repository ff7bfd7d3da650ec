#include "ui/models/account_group_model.hpp"

#include <QDebug>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/api_replies.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui {
namespace {

QString str(const std::string& s) { return QString::fromStdString(s); }

// Merges records by key: a later one replaces the entry in place.
template <class T>
struct Keyed {
  QList<T> items;
  QHash<QString, qsizetype> at;
  void put(const QString& key, T v) {
    if (auto it = at.find(key); it != at.end()) {
      items[*it] = std::move(v);
      return;
    }
    at.insert(key, items.size());
    items.append(std::move(v));
  }
};

}  // namespace

AccountGroupModel::AccountGroupModel(UiEngine& engine, HttpService& http, UserModel& user, PlatformFFI& platform)
    : engine_(engine),
      http_(http),
      user_(user),
      platform_(platform),
      peersModel_(platform, [this] { return std::optional<PeerList>(peers_); }, "load_group_peers", "group peer") {}

AccountGroupModel::~AccountGroupModel() { *alive_ = false; }

QList<GroupModel::User> AccountGroupModel::users() const {
  QList<User> out;
  for (const auto& u : users_) out.push_back({u.name, u.displayNameOrName()});
  return out;
}

QStringList AccountGroupModel::deviceGroupNames() const { return groups_; }

QVariant GroupItems::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows().size()) return {};
  const GroupItem& i = rows()[index.row()];
  switch (role) {
    case Qt::DisplayRole: return i.label;
    case NameRole: return i.name;
    case DeviceGroupRole: return i.deviceGroup;
    default: return {};
  }
}

void GroupItems::set(const QStringList& groups, const QList<UserPayload>& users) {
  QList<GroupItem> next;
  QSet<QString> seen;
  const auto add = [&](GroupItem i) {
    if (!seen.contains(keyOf(i))) {
      seen.insert(keyOf(i));
      next << std::move(i);
    }
  };
  for (const QString& g : groups) add({true, g, {}, g});
  for (const UserPayload& u : users) add({false, u.name, u.displayName, u.displayNameOrName()});
  setRows(next);
}

void AccountGroupModel::notify() {
  items_.set(groups_, users_);
  emit changed();
}

void AccountGroupModel::clearError() {
  error_.clear();
  notify();
}

void AccountGroupModel::setSearch(const QString& text) {
  search_ = text;
  selected_.clear();
  notify();
}

void AccountGroupModel::tapItem(bool deviceGroup, const QString& name) {
  isGroup_ = deviceGroup;
  selected_ = selected_ == name ? QString() : name;
  notify();
}

void AccountGroupModel::callbackPeerUpdate() {
  auto copy = listeners_;
  for (auto& [k, l] : copy)
    if (l) l();
}

void AccountGroupModel::pull(bool force, bool) { pull(force, std::function<void()>{}); }

void AccountGroupModel::pull(bool force, std::function<void()> done) {
  if (engine_.core().is_disable_group_panel() || !user_.isLogin() || loading_ ||
      !user_.networkError().isEmpty() || (!force && initialized_)) {
    if (done) done();
    return;
  }
  loading_ = true;
  error_.clear();
  notify();
  pullLists([this, alive = alive_, done] {
    if (!*alive) return;
    if (error_.toLower().contains("disabled")) {
      users_.clear();
      peers_.clear();
      groups_.clear();
    }
    loading_ = false;
    initialized_ = true;
    platform_.tryHandle(QJsonObject{{"name", "load_group_peers"}});
    notify();
    if (lastStatus_ == 401) {
      user_.reset(true);
    } else {
      saveCache();
    }
    if (done) done();
  });
}

void AccountGroupModel::pullLists(std::function<void()> done) {
  engine_.core().main_get_api_server([this, alive = alive_, done](const QString& v) {
    if (!*alive) return;
    const QString api = v;
    const QString token = engine_.core().main_get_local_option("access_token");
    auto request = [this, api, token](const QString& path, bool accessible) {
      return [this, api, token, path, accessible](int page, HttpDone d) {
        QUrl url(api + path);
        QUrlQuery q;  // replaces any query of the configured address
        q.addQueryItem("current", QString::number(page));
        q.addQueryItem("pageSize", QString::number(kApiPageSize));
        if (accessible) {
          q.addQueryItem("accessible", "");
          q.addQueryItem("status", "1");
        }
        url.setQuery(q);
        url.setFragment({});
        http_.sendRequest({.url = url.toString(QUrl::FullyEncoded), .method = HttpMethod::get,
                           .headers = HttpHeaders{{"Authorization", "Bearer " + token}}, .body = std::nullopt},
                          [this, alive = alive_, d](HttpResult r) {
                            if (*alive && r) lastStatus_ = r->statusCode;
                            d(std::move(r));
                          });
      };
    };
    auto fail = [this](const QString& log, const QString& e, bool shown) {
      qWarning().noquote() << log + e;
      if (shown) error_ = translate(engine_, "pull_group_failed_tip") + ": " + translate(engine_, e);
    };
    auto groups = std::make_shared<Keyed<QString>>();
    auto users = std::make_shared<Keyed<UserPayload>>();
    auto peers = std::make_shared<Keyed<PeerPtr>>();
    PagedRequest g;
    g.what = "get accessible device groups";
    g.send = request("/api/device-group/accessible", false);
    g.onData = [groups](const QJsonArray& data) -> Status {
      for (const auto& e : data) {
        if (!e.isObject()) continue;
        auto p = DeviceGroupPayload::fromJson(e.toObject());
        if (!p) return make_error(p.error());
        groups->put(p->name, p->name);
      }
      return {};
    };
    PagedRequest u;
    u.what = "get accessible users";
    u.send = request("/api/users", true);
    u.errorText = [this](const QJsonValue& e) {
      const QString t = jsonText(e);
      if (t == "Admin required!" || t.contains("ambiguous column name: status"))
        return translate(engine_, "upgrade_veltrano_server_pro_to_{1.1.10}_tip");
      return t;
    };
    u.onData = [users](const QJsonArray& data) -> Status {
      for (const auto& e : data) {
        if (!e.isObject()) continue;
        auto p = UserPayload::fromJson(e.toObject());
        if (!p) return make_error(p.error());
        users->put(p->name, *p);
      }
      return {};
    };
    PagedRequest p;
    p.what = "get accessible peers";
    p.send = request("/api/peers", true);
    p.onData = [peers](const QJsonArray& data) -> Status {
      for (const auto& e : data) {
        if (!e.isObject()) continue;
        auto r = PeerPayload::fromJson(e.toObject());
        if (!r) return make_error(r.error());
        auto peer = std::make_shared<Peer>(r->toPeer());
        peers->put(peer->id, peer);
      }
      return {};
    };
    readPages(std::move(g), alive_, [=, this, u = std::move(u), p = std::move(p)](std::optional<QString> ge, int) mutable {
      if (ge) fail("get accessible device groups: ", *ge, false);
      QStringList newGroups = groups->items;
      std::sort(newGroups.begin(), newGroups.end());
      readPages(std::move(u), alive_, [=, this, p = std::move(p)](std::optional<QString> ue, int) mutable {
        if (ue) {
          fail("get accessible users: ", *ue, true);
          return done();
        }
        readPages(std::move(p), alive_, [=, this](std::optional<QString> pe, int) {
          if (pe) {
            fail("get accessible peers: ", *pe, true);
            return done();
          }
          groups_ = newGroups;
          QList<UserPayload> us = users->items;
          const QString me = user_.userName();
          auto mine = std::find_if(us.begin(), us.end(), [&](const UserPayload& x) { return x.name == me; });
          if (mine != us.end()) {
            UserPayload m = *mine;
            us.erase(mine);
            us.prepend(m);
          }
          users_ = us;
          const bool known = groups_.contains(selected_) ||
                             std::any_of(users_.begin(), users_.end(), [&](const UserPayload& x) { return x.name == selected_; });
          if (!known) selected_.clear();
          QSet<QString> online;
          for (const auto& o : peers_)
            if (o->online) online.insert(o->id);
          peers_ = peers->items;
          for (const auto& n : peers_) n->online = online.contains(n->id);
          error_.clear();
          callbackPeerUpdate();
          done();
        });
      });
    });
  });
}

void AccountGroupModel::saveCache() {
  QJsonArray groups, users, peers;
  for (const auto& g : groups_) groups.append(DeviceGroupPayload{g}.toGroupCacheJson());
  for (const auto& u : users_) users.append(u.toGroupCacheJson());
  for (const auto& p : peers_) peers.append(p->toGroupCacheJson());
  const QString token = engine_.core().main_get_local_option("access_token");
  const QJsonObject o{{"access_token", token}, {"device_groups", groups}, {"users", users}, {"peers", peers}};
  engine_.core().main_save_group(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

void AccountGroupModel::reset(std::function<void()> done) {
  groups_.clear();
  users_.clear();
  peers_.clear();
  error_.clear();
  selected_.clear();
  initialized_ = false;
  notify();
  platform_.tryHandle(QJsonObject{{"name", "load_group_peers"}});
  engine_.core().main_clear_group([alive = alive_, done] {
    if (*alive && done) done();
  });
}

void AccountGroupModel::loadCache(std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  if (cacheLoadStarted_ || loading_ || initialized_) return finish();
  cacheLoadStarted_ = true;
  const QString token = engine_.core().main_get_local_option("access_token");
  if (token.isEmpty()) return finish();
  engine_.core().main_load_group([this, alive = alive_, token, finish](const QString& v) {
    if (!*alive) return;
    if (loading_) return finish();
    auto doc = parseJsonChecked(v.toUtf8());
    if (!doc) {
      if (!v.isEmpty()) qWarning().noquote() << "load group cache: " + str(doc.error());
      return finish();
    }
    const QJsonObject o = doc->toObject();
    if (!doc->isObject() || o.value("access_token").toString() != token) return finish();
    groups_.clear();
    users_.clear();
    peers_.clear();
    for (const auto& g : o.value("device_groups").toArray())
      if (g.isObject()) groups_ << g.toObject().value("name").toString();
    for (const auto& u : o.value("users").toArray())
      if (u.isObject())
        if (auto p = UserPayload::fromJson(u.toObject())) users_ << *p;
    for (const auto& p : o.value("peers").toArray()) {
      if (!p.isObject()) continue;
      if (auto peer = Peer::fromJson(p.toObject())) {
        auto ptr = std::make_shared<Peer>(*peer);
        ptr->loginName = p.toObject().value("login_name").toString();
        peers_ << ptr;
      }
    }
    callbackPeerUpdate();
    platform_.tryHandle(QJsonObject{{"name", "load_group_peers"}});
    notify();
    finish();
  });
}

}  // namespace veltrano::ui
