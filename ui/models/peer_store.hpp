// The core's store of known peers, for the views: loading the recent,
// favourite and discovered lists, a peer's stored options and alias, its
// saved password, the favourites, removal from a list, online queries and
// wake-on-LAN. The lists' records arrive as the Peers models' load events.
// Lifecycle: a handle on the engine's PlatformFFI; copy freely while it lives.
// Threading: GUI thread only; answers come queued there.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "ui/models/peer_tab_model.hpp"

namespace veltrano::ui {

class PlatformFFI;

class PeerStore {
 public:
  using Done = std::function<void()>;
  explicit PeerStore(PlatformFFI& platform) : platform_(&platform) {}

  void loadRecent(Done done = {});
  void loadFavourites(Done done = {});
  void loadDiscovered();
  // Looks for peers on the LAN; they arrive with the discovered list.
  void discover();
  // The list a rename or a favourite change shows, when it is one the core keeps.
  void reloadTab(PeerTabIndex tab);

  void option(const QString& id, const QString& key, std::function<void(const QString&)> done);
  QString optionNow(const QString& id, const QString& key);
  // "Y" on; off is "N" on a custom client, else the option goes.
  void setAlwaysRelay(const QString& id, bool on, Done done);
  void setAlias(const QString& id, const QString& alias, Done done = {});
  void forgetPassword(const QString& id, Done done);
  void hasPassword(const QString& id, std::function<void(bool)> done);

  void favourites(std::function<void(const QStringList&)> done);
  void storeFavourites(const QStringList& ids, Done done);
  // Removes `ids` from the recent, discovered or favourite list and reloads it;
  // `done` once, also when nothing was there. Other tabs: `done` at once.
  void remove(PeerTabIndex tab, const QStringList& ids, Done done);

  void queryOnlines(const QStringList& ids);
  void wakeOnLan(const QString& id);

 private:
  PlatformFFI* platform_;
};

}  // namespace veltrano::ui
