// The five peer tabs of the home page (recent, favourites, discovered, address
// book, accessible devices): which exist here, which the user shows, their
// order and the current one, stored as UI-local options; and the
// multi-selection state over the peers the current tab shows.
//
// Lifecycle: made once per main window with its core; lives with the window.
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <array>

#include "ui/models/peer_model.hpp"

namespace veltrano::ui {

class CoreBridge;

enum class PeerTabIndex { recent = 0, fav = 1, lan = 2, ab = 3, group = 4 };
inline constexpr int kPeerTabCount = 5;
// Translation keys, by tab index.
inline const std::array<const char*, kPeerTabCount> kPeerTabNames = {"Recent sessions", "Favorites", "Discovered",
                                                                     "Address book", "Accessible devices"};

class PeerTabModel final : public QObject {
  Q_OBJECT
 public:
  explicit PeerTabModel(CoreBridge& core);

  int currentTab() const { return currentTab_; }
  const std::array<bool, kPeerTabCount>& tabEnabled() const { return tabEnabled_; }
  const std::array<bool, kPeerTabCount>& tabVisible() const { return tabVisible_; }
  const std::array<int, kPeerTabCount>& tabOrder() const { return tabOrder_; }
  std::array<bool, kPeerTabCount> isVisibleEnabled() const;
  QList<int> visibleEnabledOrderedIndexs() const;
  QString tabTooltip(int index) const;

  void setCurrentTab(int index);
  void setTabVisible(int index, bool visible);
  // Both positions count in visibleEnabledOrderedIndexs; stores "peer-tab-order".
  void reorder(int oldIndex, int newIndex);

  bool isMultiSelectionMode() const { return multi_; }
  void setMultiSelectionMode(bool on);
  void select(const PeerPtr& peer);
  bool isPeerSelected(const QString& id) const;
  void selectAll();
  const PeerList& selectedPeers() const { return selected_; }
  bool isShiftDown() const { return shift_; }
  void setShiftDown(bool down);
  const PeerList& currentTabCachedPeers() const { return cached_; }
  // Applied on the next turn of the event loop, so no listener runs while a
  // list is being built.
  void setCurrentTabCachedPeers(PeerList peers);

 signals:
  void changed();

 private:
  CoreBridge& core_;
  int currentTab_ = 0;
  std::array<bool, kPeerTabCount> tabEnabled_{true, true, true, true, true};
  std::array<bool, kPeerTabCount> tabVisible_{true, true, true, true, true};
  std::array<int, kPeerTabCount> tabOrder_{0, 1, 2, 3, 4};
  PeerList selected_, cached_;
  bool multi_ = false, shift_ = false;
  QString lastId_;
};

}  // namespace veltrano::ui
