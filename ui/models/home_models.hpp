// The main window's peer models: the recent, favourite and discovered lists,
// the peer tab model, and the address-book and device-group models that the
// account module plugs in (null until then: their tabs show empty panes).
// Lifecycle: made on first use by the main window's global FFI, lives with it.
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QStringList>

#include "ui/models/peer_model.hpp"
#include "ui/models/peer_tab_model.hpp"

namespace veltrano::ui {

class AbModel;
class GroupModel;
class PlatformFFI;

// The search text, sort order and card look shared by all peer lists.
class PeerListSettings final : public QObject {
  Q_OBJECT
 public:
  QString searchText;
  QString sort;  // one of kPeerSortTypes once a list or the sort menu ran
  int cardUiType = 0;  // PeerUiType
  void notify() { emit changed(); }

 signals:
  void changed();
};

inline const QStringList kPeerSortTypes = {"Remote ID", "Remote Host", "Username", "Status"};

struct HomeModels {
  explicit HomeModels(PlatformFFI& platform);
  Peers recentPeersModel;
  Peers favoritePeersModel;
  Peers lanPeersModel;
  PeerTabModel peerTabModel;
  PeerListSettings listSettings;
  AbModel* abModel = nullptr;
  GroupModel* groupModel = nullptr;
  // Peers of a tab; null for a tab whose model is not plugged in.
  Peers* peersOf(int tab);
};

}  // namespace veltrano::ui
