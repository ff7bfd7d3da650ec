// The list of one peer tab: filters, sorts and searches its Peers model,
// shows at most 1000 cards in the chosen look (one per row, made again only
// when the model changed that row), tells the tab model what it
// shows, and keeps the online dots of the cards on screen current: a settled
// change of the visible set (1 s) is queried, then periodically every 20 s
// (6 s on an own server), against the public server at most three times
// after the last reload, change or window focus.
// Lifecycle: made by the tab page; the check loop is an owned timer on the
// engine's clock and ends with the view. Threading: GUI thread only.
#pragma once

#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/common/ui_clock.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"

class QScrollArea;
class QLabel;

namespace veltrano::ui {

class Peers;

inline constexpr int kMaxPeerCards = 1000;
inline constexpr int kOnlineLoopTickMs = 300;
inline constexpr qint64 kPublicQueryIntervalMs = 20000;
inline constexpr qint64 kOwnServerQueryIntervalMs = 6000;
inline constexpr qint64 kVisibleSettleMs = 1000;
inline constexpr int kPublicPeriodicQueries = 3;

using PeerFilter = std::function<bool(const Peer&)>;

// Filter, sort (the recent list keeps the core's order) and search; an
// unknown sort order is stored back as "Remote ID".
PeerList matchPeers(UiEngine& engine, HomeModels& models, const Peers& model, const PeerFilter& filter);
bool hitAbTags(const QStringList& selected, const QStringList& peerTags, bool intersection);

class PeersView final : public QWidget {
  Q_OBJECT
 public:
  PeersView(UiEngine& engine, HomeModels& models, Peers& model, PeerTabIndex tab, PeerFilter filter = {},
            QWidget* parent = nullptr);
  ~PeersView() override;

  QList<PeerCard*> cards() const { return cards_; }
  const QSet<QString>& curPeers() const { return curPeers_; }
  void onWindowFocus();
  void onWindowBlur();
  // Called when cards may have moved into or out of view.
  void updateVisible();
  // Shows the model's rows: cards of unchanged rows stay, in the new order.
  void rebuild();
  // The recent, favourites and discovered lists ask the core for their peers: when the
  // view is made and each time its tab is shown again, so a change made elsewhere shows.
  void loadList();

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void queryOnlines(bool isLoadEvent);
  void sendQuery(const QSet<QString>& ids);
  void tick();
  void layoutCards();

  UiEngine& engine_;
  HomeModels& models_;
  Peers& model_;
  PeerTabIndex tab_;
  PeerFilter filter_;
  QScrollArea* area_;
  QWidget* content_;
  QLabel* empty_;
  QList<PeerCard*> cards_;
  PeerUiType look_ = PeerUiType::grid;
  QSet<QString> changedIds_;
  QSet<QString> curPeers_, lastQueryPeers_;
  qint64 lastChangeTime_ = 0, lastQueryTime_ = 0, queryInterval_ = kPublicQueryIntervalMs;
  int queryCount_ = 0;
  bool isActive_ = true, isPublic_ = true;
  PeriodicTimer loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
