#include "ui/models/all_peers_loader.hpp"

#include <QDebug>
#include <QJsonObject>
#include <QMap>

#include "ui/common/core_bridge.hpp"
#include "ui/models/ab_model.hpp"
#include "ui/models/group_model.hpp"
#include "ui/models/platform_ffi.hpp"

namespace veltrano::ui {

namespace {

constexpr const char* kEventTag = "AllPeersLoader";

QSet<QString> splitPeerIds(const QJsonValue& v) {
  QSet<QString> out;
  if (!v.isString()) return out;
  for (const QString& s : v.toString().split(QLatin1Char(','), Qt::SkipEmptyParts)) out.insert(s);
  return out;
}

}  // namespace

PeerList mergeAutocompletePeers(const PeerList& ab, const PeerList& group, const PeerList& lan, const PeerList& recent,
                                const QStringList& recentIds) {
  PeerList out;
  QHash<QString, PeerPtr> byId;
  for (const PeerList* list : {&ab, &group, &lan, &recent}) {
    for (const PeerPtr& p : *list) {
      if (!p || p->id.isEmpty()) continue;
      if (auto it = byId.find(p->id); it != byId.end()) {
        if (p->online) (*it)->online = true;
        continue;
      }
      auto c = std::make_shared<Peer>(p->copy());
      byId.insert(c->id, c);
      out << c;
    }
  }
  for (const QString& id : recentIds) {
    if (id.isEmpty() || byId.contains(id)) continue;
    auto c = std::make_shared<Peer>();
    c->id = id;
    byId.insert(id, c);
    out << c;
  }
  return out;
}

QStringList autocompleteOnlineQueryIds(const PeerList& peers) {
  QStringList out;
  for (const PeerPtr& p : peers) {
    if (p->id.isEmpty() || out.contains(p->id)) continue;
    out << p->id;
    if (out.size() == kAutocompleteMaxQueryIds) break;
  }
  return out;
}

bool updateAutocompletePeerOnlineStates(const PeerList& peers, const QSet<QString>& offline, const QSet<QString>& online) {
  bool changed = false;
  for (const PeerPtr& p : peers) {
    if (online.contains(p->id)) {
      if (!p->online) p->online = changed = true;
    } else if (offline.contains(p->id) && p->online) {
      p->online = false;
      changed = true;
    }
  }
  return changed;
}

QVariant PeerSuggestions::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows().size() || role != Qt::DisplayRole) return {};
  return rows()[index.row()].peer->id;
}

void PeerSuggestions::show(const PeerList& peers) {
  QList<PeerRow> next;
  QSet<QString> seen;
  for (const PeerPtr& p : peers) {
    if (!p || seen.contains(p->id)) continue;
    if (next.size() == kMaxPeerRows) break;
    seen.insert(p->id);
    next << PeerRow{p, *p};
  }
  setRows(next);
}

AllPeersLoader::AllPeersLoader(PlatformFFI& platform, UiClock& clock, Sources sources)
    : platform_(platform), clock_(clock), src_(sources) {
  queryFunction = [this](const QStringList& ids, std::function<void(bool)> done) {
    platform_.core().query_onlines(ids, [done] { done(true); });
  };
}

AllPeersLoader::~AllPeersLoader() { clear(); }

void AllPeersLoader::init(SetState setState) {
  setState_ = std::move(setState);
  disposed_ = false;
  for (Peers* p : {src_.recent, src_.lan})
    if (p) connections_.push_back(QObject::connect(p, &Peers::changed, [this] { mergeAllPeers(); }));
  if (src_.ab) src_.ab->addPeerUpdateListener(QString::fromLatin1(kEventTag), [this] { mergeAllPeers(); });
  if (src_.group) src_.group->addPeerUpdateListener(QString::fromLatin1(kEventTag), [this] { mergeAllPeers(); });
  platform_.registerEventHandler(QStringLiteral("callback_query_onlines"), QString::fromLatin1(kEventTag),
                                 [this](const QJsonObject& e) { updateOnlineState(e); });
}

void AllPeersLoader::getAllPeers() {
  if (loaded_ || loading_) return;
  loading_ = true;
  if (src_.recent && src_.recent->peers().isEmpty()) platform_.core().main_load_recent_peers();
  if (src_.lan && src_.lan->peers().isEmpty()) platform_.core().main_load_lan_peers();
  mergeAllPeers();
}

void AllPeersLoader::mergeAllPeers() {
  if (disposed_) return;
  peers_ = mergeAutocompletePeers(src_.ab ? src_.ab->allPeers() : PeerList{},
                                  src_.group ? src_.group->peers() : PeerList{},
                                  src_.lan ? src_.lan->peers() : PeerList{}, src_.recent ? src_.recent->peers() : PeerList{},
                                  src_.recent ? src_.recent->ids() : QStringList{});
  updateAutocompletePeerOnlineStates(peers_, offlineIds_, onlineIds_);
  scheduleSetState([this] {
    loading_ = false;
    loaded_ = true;
  });
}

void AllPeersLoader::queryOnlines(const PeerList& candidates) {
  if (disposed_) return;
  lastCandidates_ = candidates;
  const QStringList idList = autocompleteOnlineQueryIds(lastCandidates_);
  const QSet<QString> ids(idList.begin(), idList.end());
  if (queryTimer_ != 0) clock_.cancel(queryTimer_);
  queryTimer_ = 0;
  if (ids.isEmpty()) return;
  if (ids == lastQueriedIds_ && clock_.nowMs() - lastQueryTime_ < kAutocompleteRequeryMs) return;
  queryTimer_ = clock_.after(kAutocompleteQueryDelayMs, [this, idList, ids, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    queryTimer_ = 0;
    queryFunction(idList, [this, ids, alive](bool ok) {
      if (alive.expired() || disposed_) return;
      if (!ok) {
        qWarning() << "query autocomplete online state failed: the core refused the query";
        return;
      }
      lastQueriedIds_ = ids;
      lastQueryTime_ = clock_.nowMs();
    });
  });
}

void AllPeersLoader::updateOnlineState(const QJsonObject& event) {
  if (disposed_) return;
  onlineIds_ = splitPeerIds(event.value(QLatin1String("onlines")));
  offlineIds_ = splitPeerIds(event.value(QLatin1String("offlines")));
  const bool a = updateAutocompletePeerOnlineStates(peers_, offlineIds_, onlineIds_);
  const bool b = updateAutocompletePeerOnlineStates(lastCandidates_, offlineIds_, onlineIds_);
  if (a || b) scheduleSetState([] {});
}

void AllPeersLoader::scheduleSetState(std::function<void()> change) {
  if (disposed_) return;
  if (!setState_) change();
  else setState_(std::move(change));
}

void AllPeersLoader::clear() {
  if (disposed_) return;
  for (auto& c : connections_) QObject::disconnect(c);
  connections_.clear();
  if (src_.ab) src_.ab->removePeerUpdateListener(QString::fromLatin1(kEventTag));
  if (src_.group) src_.group->removePeerUpdateListener(QString::fromLatin1(kEventTag));
  platform_.unregisterEventHandler(QStringLiteral("callback_query_onlines"), QString::fromLatin1(kEventTag));
  if (queryTimer_ != 0) clock_.cancel(queryTimer_);
  queryTimer_ = 0;
  lastCandidates_.clear();
  setState_ = {};
  disposed_ = true;
}

}  // namespace veltrano::ui
