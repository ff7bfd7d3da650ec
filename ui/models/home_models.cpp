#include "ui/models/home_models.hpp"

#include "ui/models/ab_model.hpp"
#include "ui/models/group_model.hpp"
#include "ui/models/platform_ffi.hpp"

namespace veltrano::ui {

HomeModels::HomeModels(PlatformFFI& platform)
    : recentPeersModel(platform, {}, QStringLiteral("load_recent_peers"), QStringLiteral("recent peer")),
      favoritePeersModel(platform, {}, QStringLiteral("load_fav_peers"), QStringLiteral("fav peer")),
      lanPeersModel(platform, {}, QStringLiteral("load_lan_peers"), QStringLiteral("discovered peer")),
      peerTabModel(platform.core()) {}

Peers* HomeModels::peersOf(int tab) {
  switch (tab) {
    case 0: return &recentPeersModel;
    case 1: return &favoritePeersModel;
    case 2: return &lanPeersModel;
    case 3: return abModel ? &abModel->peersModel() : nullptr;
    case 4: return groupModel ? &groupModel->peersModel() : nullptr;
    default: return nullptr;
  }
}

}  // namespace veltrano::ui
