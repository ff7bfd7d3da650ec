#include "ui/models/account_models.hpp"

#include "ui/common/instance_store.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/home_models.hpp"

namespace veltrano::ui {

void connectAccountModels(UserModel& user, AccountAbModel& ab, AccountGroupModel& group) {
  user.ab = &ab;
  user.group = &group;
  AccountAbModel* b = &ab;
  AccountGroupModel* g = &group;
  user.resetAb = [b](std::function<void()> done) { b->reset(std::move(done)); };
  user.resetGroup = [g](std::function<void()> done) { g->reset(std::move(done)); };
  ab.groupPeer = [g](const QString& id) -> PeerPtr {
    for (const PeerPtr& p : g->peers())
      if (p && p->id == id) return p;
    return nullptr;
  };
}

AccountModels::AccountModels(UiEngine& engine, PlatformFFI& platform, HomeModels& home)
    : engine_(engine),
      home_(home),
      http_(engine, nullptr),
      user_(engine, http_),
      ab_(engine, http_, user_, platform, true),
      group_(engine, http_, user_, platform) {
  connectAccountModels(user_, ab_, group_);
  home_.abModel = &ab_;
  home_.groupModel = &group_;
  engine.mainWindowHooks.refreshCurrentUser = [this] { user_.refreshCurrentUser(); };
  putInstance(engine, kUserModelTag, &user_);
  // The caches fill the panes before the first pull answers; the stored
  // token then becomes a signed-in (or signed-out) user, whose login pulls.
  auto pending = std::make_shared<int>(2);
  auto loaded = [this, alive = alive_, pending] {
    if (*alive && --*pending == 0) user_.refreshCurrentUser();
  };
  ab_.loadCache(loaded);
  group_.loadCache(loaded);
}

AccountModels::~AccountModels() {
  *alive_ = false;
  engine_.instanceStore.erase(kUserModelTag);
  engine_.mainWindowHooks.refreshCurrentUser = nullptr;
  home_.abModel = nullptr;
  home_.groupModel = nullptr;
}

}  // namespace veltrano::ui
