// The ID box's suggestion source: every known peer of the main window (the
// address books, the device group, the LAN and the recent peers) merged into
// one list by id, and the online flags of the suggestions on offer kept
// current with a debounced (300 ms), rate-limited (same set: 5 s) query.
//
// Lifecycle: owned by the connection page; init starts listening, clear stops
// it for good (later calls and events are ignored). Threading: GUI thread
// only; timers run on the engine's UiClock.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

#include "ui/common/ui_clock.hpp"
#include "ui/models/peer_model.hpp"

namespace veltrano::ui {

class AbModel;
class GroupModel;
class PlatformFFI;

inline constexpr int kAutocompleteQueryDelayMs = 300;
inline constexpr qint64 kAutocompleteRequeryMs = 5000;
// One online query carries at most this many ids.
inline constexpr int kAutocompleteMaxQueryIds = 20;

PeerList mergeAutocompletePeers(const PeerList& ab, const PeerList& group, const PeerList& lan, const PeerList& recent,
                                const QStringList& recentIds);
QStringList autocompleteOnlineQueryIds(const PeerList& peers);
bool updateAutocompletePeerOnlineStates(const PeerList& peers, const QSet<QString>& offline, const QSet<QString>& online);

// The ID box's suggestions on offer, keyed by peer id: the loading stand-in
// is the one row of the empty id. `show` tells the views only the rows that
// went, came, moved or changed (a record changed in place included).
class PeerSuggestions final : public KeyedListModel<PeerRow> {
 public:
  using KeyedListModel::KeyedListModel;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  const PeerPtr& peerAt(int row) const { return rows()[row].peer; }
  // One row per id (the first record wins), at most kMaxPeerRows.
  void show(const PeerList& peers);

 protected:
  QString keyOf(const PeerRow& row) const override { return row.peer->id; }
};

class AllPeersLoader {
 public:
  struct Sources {
    Peers* recent = nullptr;
    Peers* lan = nullptr;
    AbModel* ab = nullptr;
    GroupModel* group = nullptr;
  };
  // Sends an online query; the default calls the core's query_onlines.
  using QueryFunction = std::function<void(const QStringList& ids, std::function<void(bool ok)> done)>;
  using SetState = std::function<void(std::function<void()> change)>;

  AllPeersLoader(PlatformFFI& platform, UiClock& clock, Sources sources);
  ~AllPeersLoader();

  void init(SetState setState);
  void getAllPeers();
  void queryOnlines(const PeerList& candidates);
  void clear();

  const PeerList& peers() const { return peers_; }
  bool isPeersLoading() const { return loading_; }
  bool isPeersLoaded() const { return loaded_; }
  QueryFunction queryFunction;

 private:
  void mergeAllPeers();
  void updateOnlineState(const QJsonObject& event);
  void scheduleSetState(std::function<void()> change);

  PlatformFFI& platform_;
  UiClock& clock_;
  Sources src_;
  PeerList peers_, lastCandidates_;
  bool loading_ = false, loaded_ = false, disposed_ = false;
  QSet<QString> lastQueriedIds_, onlineIds_, offlineIds_;
  qint64 lastQueryTime_ = 0;
  UiClock::TimerId queryTimer_ = 0;
  SetState setState_;
  std::vector<QMetaObject::Connection> connections_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
