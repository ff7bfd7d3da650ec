#include "ui/models/peer_store.hpp"

#include "ui/common/core_bridge.hpp"
#include "ui/models/platform_ffi.hpp"

namespace veltrano::ui {

namespace {

// One removal after the other, then the reload.
using RemoveFn = void (CoreBridge::*)(const QString&, std::function<void()>);
using ReloadFn = void (CoreBridge::*)(std::function<void()>);
void removeEach(CoreBridge& core, RemoveFn remove, QStringList ids, ReloadFn reload, std::function<void()> done) {
  if (ids.isEmpty()) {
    (core.*reload)([done] { done(); });
    return;
  }
  const QString id = ids.takeFirst();
  (core.*remove)(id, [&core, remove, ids, reload, done] { removeEach(core, remove, ids, reload, done); });
}

}  // namespace

void PeerStore::loadRecent(Done done) { platform_->core().main_load_recent_peers(std::move(done)); }
void PeerStore::loadFavourites(Done done) { platform_->core().main_load_fav_peers(std::move(done)); }
void PeerStore::loadDiscovered() { platform_->core().main_load_lan_peers(); }
void PeerStore::discover() { platform_->core().main_discover(); }

void PeerStore::reloadTab(PeerTabIndex tab) {
  if (tab == PeerTabIndex::recent) loadRecent();
  if (tab == PeerTabIndex::fav) loadFavourites();
}

void PeerStore::option(const QString& id, const QString& key, std::function<void(const QString&)> done) {
  platform_->core().main_get_peer_option(id, key, [done = std::move(done)](const QString& v) { done(v); });
}
QString PeerStore::optionNow(const QString& id, const QString& key) {
  return platform_->core().main_get_peer_option_sync(id, key);
}
void PeerStore::setAlwaysRelay(const QString& id, bool on, Done done) {
  CoreBridge& core = platform_->core();
  const QString value = on ? QStringLiteral("Y") : core.is_custom_client() ? QStringLiteral("N") : QString();
  core.main_set_peer_option(id, QStringLiteral("force-always-relay"), value, std::move(done));
}
void PeerStore::setAlias(const QString& id, const QString& alias, Done done) {
  platform_->core().main_set_peer_alias(id, alias, std::move(done));
}
void PeerStore::forgetPassword(const QString& id, Done done) { platform_->core().main_forget_password(id, std::move(done)); }
void PeerStore::hasPassword(const QString& id, std::function<void(bool)> done) {
  platform_->core().main_peer_has_password(id, std::move(done));
}

void PeerStore::favourites(std::function<void(const QStringList&)> done) {
  platform_->core().main_get_fav([done = std::move(done)](const QStringList& v) { done(v); });
}
void PeerStore::storeFavourites(const QStringList& ids, Done done) { platform_->core().main_store_fav(ids, std::move(done)); }

void PeerStore::remove(PeerTabIndex tab, const QStringList& ids, Done done) {
  CoreBridge& core = platform_->core();
  switch (tab) {
    case PeerTabIndex::recent:
      return removeEach(core, &CoreBridge::main_remove_peer, ids, &CoreBridge::main_load_recent_peers, done);
    case PeerTabIndex::lan:
      return removeEach(core, &CoreBridge::main_remove_discovered, ids, &CoreBridge::main_load_lan_peers, done);
    case PeerTabIndex::fav:
      core.main_get_fav([&core, ids, done](const QStringList& v) {
        QStringList favs = v;
        qsizetype removed = 0;
        for (const QString& id : ids) removed += favs.removeAll(id);
        if (removed == 0) return done();
        core.main_store_fav(favs, [&core, done] { core.main_load_fav_peers([done] { done(); }); });
      });
      return;
    case PeerTabIndex::ab:
    case PeerTabIndex::group:
      return done();
  }
}

void PeerStore::queryOnlines(const QStringList& ids) { platform_->core().query_onlines(ids); }
void PeerStore::wakeOnLan(const QString& id) { platform_->core().main_wol(id); }

}  // namespace veltrano::ui
