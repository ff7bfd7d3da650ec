#include "ui/models/peer_tab_model.hpp"

#include <QDebug>
#include <QLocale>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {

namespace {

QString jsonText(const QJsonArray& a) { return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact)); }

}  // namespace

PeerTabModel::PeerTabModel(CoreBridge& core) : core_(core) {
  const bool noAccount = core_.is_disable_account();
  tabEnabled_[2] = core_.main_get_local_option(QStringLiteral("disable-discovery-panel")) != QLatin1String("Y");
  tabEnabled_[3] = !(core_.is_disable_ab() || noAccount);
  tabEnabled_[4] = !(core_.is_disable_group_panel() || noAccount);
  const auto ux = [&](const char* key) {
    return core_.get_local_ux_option(QString::fromLatin1(key));
  };
  if (const QString v = ux("peer-tab-visible"); !v.isEmpty()) {
    QJsonParseError err;
    const QJsonDocument d = QJsonDocument::fromJson(v.toUtf8(), &err);
    if (err.error == QJsonParseError::NoError && d.isArray() && d.array().size() == kPeerTabCount) {
      for (int i = 0; i < kPeerTabCount; ++i)
        if (d.array().at(i).isBool()) tabVisible_[i] = d.array().at(i).toBool();
    } else {
      qDebug().noquote() << "failed to get peer tab visible list:" + (err.error ? err.errorString() : "not a list of 5");
    }
  }
  if (const QString v = ux("peer-tab-order"); !v.isEmpty()) {
    const QJsonDocument d = QJsonDocument::fromJson(v.toUtf8());
    std::array<int, kPeerTabCount> order{};
    bool ok = d.isArray() && d.array().size() == kPeerTabCount;
    for (int i = 0; ok && i < kPeerTabCount; ++i) {
      const QJsonValue e = d.array().at(i);
      ok = e.isDouble() && e.toDouble() == static_cast<int>(e.toDouble());
      if (ok) order[i] = static_cast<int>(e.toDouble());
    }
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    if (ok && sorted == std::array<int, kPeerTabCount>{0, 1, 2, 3, 4}) tabOrder_ = order;
    else qDebug().noquote() << "failed to get peer tab order list: " + v;
  }
  bool ok = false;
  const int index = ux("peer-tab-index").toInt(&ok);
  currentTab_ = ok && index >= 0 && index < kPeerTabCount ? index : 0;
  const QList<int> v = visibleEnabledOrderedIndexs();
  if (!v.isEmpty() && !v.contains(currentTab_)) currentTab_ = v.first();
}

std::array<bool, kPeerTabCount> PeerTabModel::isVisibleEnabled() const {
  std::array<bool, kPeerTabCount> out{};
  for (int i = 0; i < kPeerTabCount; ++i) out[i] = tabVisible_[i] && tabEnabled_[i];
  return out;
}

QList<int> PeerTabModel::visibleEnabledOrderedIndexs() const {
  const auto ve = isVisibleEnabled();
  QList<int> out;
  for (int t : tabOrder_)
    if (ve[t]) out << t;
  return out;
}

QString PeerTabModel::tabTooltip(int index) const {
  if (index < 0 || index >= kPeerTabCount) return QString::number(index);
  return core_.translate(QString::fromLatin1(kPeerTabNames[index]), QLocale().bcp47Name());
}

void PeerTabModel::setCurrentTab(int index) {
  if (index == currentTab_) return;
  currentTab_ = index;
  emit changed();
}

void PeerTabModel::setTabVisible(int index, bool visible) {
  if (index < 0 || index >= kPeerTabCount || tabVisible_[index] == visible) return;
  tabVisible_[index] = visible;
  const QList<int> v = visibleEnabledOrderedIndexs();
  if (!visible && index == currentTab_) {
    if (!v.isEmpty()) currentTab_ = v.first();
  } else if (visible && v.size() == 1) {
    currentTab_ = index;
  }
  QJsonArray a;
  for (bool b : tabVisible_) a << b;
  core_.set_local_ux_option(QStringLiteral("peer-tab-visible"), jsonText(a));
  emit changed();
}

void PeerTabModel::reorder(int oldIndex, int newIndex) {
  const QList<int> v = visibleEnabledOrderedIndexs();
  if (oldIndex < 0 || oldIndex >= v.size()) return;
  if (oldIndex < newIndex) --newIndex;
  if (newIndex < 0 || newIndex >= v.size()) return;
  const int t = v[oldIndex], u = v[newIndex];
  const auto i = std::find(tabOrder_.begin(), tabOrder_.end(), t) - tabOrder_.begin();
  const auto j = std::find(tabOrder_.begin(), tabOrder_.end(), u) - tabOrder_.begin();
  QList<int> order(tabOrder_.begin(), tabOrder_.end());
  order.removeAt(i);
  order.insert(j, t);
  std::copy(order.begin(), order.end(), tabOrder_.begin());
  QJsonArray a;
  for (int x : tabOrder_) a << x;
  core_.set_local_ux_option(QStringLiteral("peer-tab-order"), jsonText(a));
  emit changed();
}

void PeerTabModel::setMultiSelectionMode(bool on) {
  multi_ = on;
  if (!on) {
    selected_.clear();
    lastId_.clear();
  }
  emit changed();
}

bool PeerTabModel::isPeerSelected(const QString& id) const {
  return std::any_of(selected_.begin(), selected_.end(), [&](const PeerPtr& p) { return p->id == id; });
}

void PeerTabModel::select(const PeerPtr& peer) {
  if (!multi_ || !peer) return;
  QStringList ids;
  for (const PeerPtr& p : cached_) ids << p->id;
  const qsizetype p = ids.indexOf(peer->id), q = lastId_.isEmpty() ? -1 : ids.indexOf(lastId_);
  const auto removeId = [&](const QString& id) {
    selected_.removeIf([&](const PeerPtr& s) { return s->id == id; });
  };
  if (!shift_ || p < 0 || q < 0) {
    if (isPeerSelected(peer->id)) removeId(peer->id);
    else selected_ << peer;
  } else {
    const bool wasSelected = isPeerSelected(peer->id);
    for (qsizetype i = std::min(p, q); i <= std::max(p, q); ++i) {
      if (wasSelected) removeId(ids[i]);
      else if (!isPeerSelected(ids[i])) selected_ << cached_[i];
    }
  }
  lastId_ = peer->id;
  emit changed();
}

void PeerTabModel::selectAll() {
  selected_ = cached_;
  emit changed();
}

void PeerTabModel::setShiftDown(bool down) {
  if (down == shift_) return;
  shift_ = down;
  if (multi_) emit changed();
}

void PeerTabModel::setCurrentTabCachedPeers(PeerList peers) {
  QPointer<PeerTabModel> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, peers = std::move(peers)]() mutable {
        if (!self) return;
        const bool wasEmpty = self->cached_.isEmpty();
        self->cached_ = std::move(peers);
        if (wasEmpty != self->cached_.isEmpty()) emit self->changed();
      },
      Qt::QueuedConnection);
}

}  // namespace veltrano::ui
