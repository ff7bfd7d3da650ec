#include "ui/desktop/widgets/peers/peers_view.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/common/options.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/peers/peer_parts.hpp"
#include "ui/models/ab_model.hpp"
#include "ui/models/home_models.hpp"
#include "ui/models/peer_store.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {

bool hitAbTags(const QStringList& selected, const QStringList& peerTags, bool intersection) {
  if (selected.isEmpty()) return true;
  QStringList normal = selected;
  const bool untagged = normal.removeAll(QString::fromLatin1(kUntagged)) > 0;
  if (untagged) {
    if (peerTags.isEmpty()) return true;
    if (normal.isEmpty()) return false;
  }
  if (intersection) return std::all_of(normal.begin(), normal.end(), [&](const QString& t) { return peerTags.contains(t); });
  return std::any_of(normal.begin(), normal.end(), [&](const QString& t) { return peerTags.contains(t); });
}

PeerList matchPeers(UiEngine& engine, HomeModels& models, const Peers& model, const PeerFilter& filter) {
  PeerList peers;
  for (const PeerPtr& p : model.peers())
    if (!filter || filter(*p)) peers << p;
  PeerListSettings& s = models.listSettings;
  if (!kPeerSortTypes.contains(s.sort)) {
    s.sort = kPeerSortTypes.first();
    setLocalUxOption(engine, QStringLiteral("peer-sorting"), s.sort);
  }
  if (model.loadEvent() != QLatin1String("load_recent_peers")) {
    const QString& by = s.sort;
    std::stable_sort(peers.begin(), peers.end(), [&](const PeerPtr& a, const PeerPtr& b) {
      if (by == QLatin1String("Remote Host")) return a->hostname.toLower() < b->hostname.toLower();
      if (by == QLatin1String("Username")) return a->username.toLower() < b->username.toLower();
      if (by == QLatin1String("Status")) return a->online && !b->online;
      return a->getId() < b->getId();
    });
  }
  const QString q = s.searchText.trimmed().toLower();
  if (q.isEmpty()) return peers;
  // The list's load event tells its tab; only the note-bearing tabs matter here.
  PeerTabIndex tab = PeerTabIndex::recent;
  if (model.loadEvent() == QLatin1String("load_address_book_peers")) tab = PeerTabIndex::ab;
  else if (model.loadEvent() == QLatin1String("load_group_peers")) tab = PeerTabIndex::group;
  PeerList out;
  for (const PeerPtr& p : peers)
    if (matchPeer(q, *p, tab)) out << p;
  return out;
}

namespace {

const char* emptyMessage(const QString& loadEvent) {
  if (loadEvent == QLatin1String("load_recent_peers")) return "empty_recent_tip";
  if (loadEvent == QLatin1String("load_fav_peers")) return "empty_favorite_tip";
  if (loadEvent == QLatin1String("load_lan_peers")) return "empty_lan_tip";
  if (loadEvent == QLatin1String("load_address_book_peers")) return "empty_address_book_tip";
  return "Empty";
}

}  // namespace

PeersView::PeersView(UiEngine& engine, HomeModels& models, Peers& model, PeerTabIndex tab, PeerFilter filter,
                     QWidget* parent)
    : QWidget(parent),
      engine_(engine),
      models_(models),
      model_(model),
      tab_(tab),
      filter_(std::move(filter)),
      loop_(*engine.clock) {
  setObjectName(QStringLiteral("peers-view"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  empty_ = new QLabel(QStringLiteral("☹\n") + translate(engine_, QString::fromLatin1(emptyMessage(model_.loadEvent()))), this);
  empty_->setObjectName(QStringLiteral("peers-empty"));
  empty_->setTextFormat(Qt::PlainText);
  empty_->setAlignment(Qt::AlignCenter);
  col->addWidget(empty_);
  area_ = new QScrollArea(this);
  area_->setWidgetResizable(true);
  area_->setFrameShape(QFrame::NoFrame);
  content_ = new QWidget;
  new QGridLayout(content_);
  area_->setWidget(content_);
  col->addWidget(area_, 1);
  QObject::connect(area_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateVisible(); });
  // A changed row's card is made again on the next rebuild; an online flag
  // alone only turns its dot.
  QObject::connect(&model_, &QAbstractItemModel::dataChanged, this,
                   [this](const QModelIndex& top, const QModelIndex& bottom, const QList<int>& roles) {
                     if (roles == QList<int>{Peers::OnlineRole}) return;
                     for (int r = top.row(); r <= bottom.row(); ++r)
                       changedIds_.insert(model_.data(model_.index(r), Peers::IdRole).toString());
                   });
  QObject::connect(&model_, &Peers::changed, this, [this] { rebuild(); });
  QObject::connect(&models_.listSettings, &PeerListSettings::changed, this, [this] { rebuild(); });
  QObject::connect(&engine_.stateGlobal(), &StateGlobal::focusChanged, this, [this](bool on) {
    if (on) onWindowFocus();
    else onWindowBlur();
  });
  lastChangeTime_ = lastQueryTime_ = engine_.clock->nowMs();
  std::weak_ptr<bool> alive = alive_;
  usingPublicServer(engine_, [this, alive](const Checked<bool>& v) {
    if (alive.expired() || !v.answered) return;
    isPublic_ = v.value;
    if (!isPublic_) queryInterval_ = kOwnServerQueryIntervalMs;
  });
  loop_.start(kOnlineLoopTickMs, [this] { tick(); });
  loadList();
  rebuild();
}

void PeersView::loadList() {
  PeerStore store(engine_.platformFFI());
  if (tab_ == PeerTabIndex::recent) store.loadRecent();
  else if (tab_ == PeerTabIndex::fav) store.loadFavourites();
  else if (tab_ == PeerTabIndex::lan) {
    store.loadDiscovered();
    store.discover();
  }
}

PeersView::~PeersView() = default;

void PeersView::onWindowFocus() {
  queryCount_ = 0;
  isActive_ = true;
}

void PeersView::onWindowBlur() {
  queryCount_ = kPublicPeriodicQueries;
  isActive_ = false;
}

void PeersView::rebuild() {
  PeerList shown = matchPeers(engine_, models_, model_, filter_);
  // Only the list on screen tells the tab model what the current tab shows.
  const bool current = models_.peerTabModel.currentTab() == static_cast<int>(tab_);
  const auto look = static_cast<PeerUiType>(std::clamp(models_.listSettings.cardUiType, 0, 2));
  if (model_.peers().isEmpty() || look != look_) {
    for (PeerCard* c : cards_) delete c;
    cards_.clear();
    look_ = look;
  }
  if (model_.peers().isEmpty()) {
    if (current) models_.peerTabModel.setCurrentTabCachedPeers({});
    changedIds_.clear();
    empty_->show();
    area_->hide();
    return;
  }
  empty_->hide();
  area_->show();
  if (shown.size() > kMaxPeerCards) shown.resize(kMaxPeerCards);
  if (current) models_.peerTabModel.setCurrentTabCachedPeers(shown);
  // A row the model did not change keeps its card; a changed or new row gets one.
  QHash<QString, PeerCard*> kept;
  for (PeerCard* c : cards_) kept.insert(c->peer()->id, c);
  QList<PeerCard*> next;
  next.reserve(shown.size());
  for (const PeerPtr& p : shown) {
    PeerCard* c = kept.take(p->id);
    if (c && (changedIds_.contains(p->id) || c->tagColors() != peerTagColors(*p, models_.abModel))) {
      delete c;
      c = nullptr;
    }
    if (c) c->rebind(p);
    else c = new PeerCard(engine_, models_, p, tab_, look, content_);
    next << c;
  }
  qDeleteAll(kept);
  changedIds_.clear();
  cards_ = std::move(next);
  layoutCards();
  if (model_.lastUpdate() == UpdateEvent::load) {
    curPeers_.clear();
    for (const PeerPtr& p : shown) curPeers_.insert(p->id);
    queryOnlines(true);
  }
}

void PeersView::layoutCards() {
  auto* grid = static_cast<QGridLayout*>(content_->layout());
  while (QLayoutItem* item = grid->takeAt(0)) delete item;
  const bool list = models_.listSettings.cardUiType == static_cast<int>(PeerUiType::list);
  const int w = std::max(1, area_->viewport()->width());
  const int columns = list ? 1 : std::max(1, w / (220 + grid->spacing()));
  // A list row spans the width; tiles keep their width, left aligned.
  const Qt::Alignment align = list ? Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop;
  for (int i = 0; i < cards_.size(); ++i) grid->addWidget(cards_[i], i / columns, i % columns, align);
  for (int r = 0; r < grid->rowCount(); ++r) grid->setRowStretch(r, 0);
  for (int c = 0; c < grid->columnCount(); ++c) grid->setColumnStretch(c, 0);
  grid->setRowStretch(static_cast<int>((cards_.size() + columns - 1) / columns), 1);
  grid->setColumnStretch(list ? 0 : columns, 1);
}

void PeersView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  layoutCards();
  updateVisible();
}

void PeersView::updateVisible() {
  if (!isVisible()) return;
  QSet<QString> now;
  const QRect view(content_->mapFrom(area_->viewport(), QPoint(0, 0)), area_->viewport()->size());
  for (PeerCard* c : cards_)
    if (c->geometry().intersects(view)) now.insert(c->peer()->id);
  if (now == curPeers_) return;
  curPeers_ = now;
  lastChangeTime_ = engine_.clock->nowMs();
}

void PeersView::sendQuery(const QSet<QString>& ids) {
  QStringList list(ids.begin(), ids.end());
  list.sort();
  PeerStore(engine_.platformFFI()).queryOnlines(list);
}

void PeersView::queryOnlines(bool isLoadEvent) {
  if (!curPeers_.isEmpty()) {
    sendQuery(curPeers_);
    queryCount_ = 0;
  }
  lastQueryPeers_ = curPeers_;
  const qint64 now = engine_.clock->nowMs();
  if (isLoadEvent) lastChangeTime_ = now;
  else lastQueryTime_ = now - queryInterval_;
}

void PeersView::tick() {
  const qint64 now = engine_.clock->nowMs();
  if (curPeers_ != lastQueryPeers_) {
    if (now - lastChangeTime_ > kVisibleSettleMs) queryOnlines(false);
    return;
  }
  if (isActive_ && (queryCount_ < kPublicPeriodicQueries || !isPublic_) && now - lastQueryTime_ >= queryInterval_ &&
      !curPeers_.isEmpty()) {
    sendQuery(curPeers_);
    lastQueryTime_ = now;
    ++queryCount_;
  }
}

}  // namespace veltrano::ui
