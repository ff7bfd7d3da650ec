// The entries that follow the connection entries in each tab's card menu.
#include <QPointer>
#include <algorithm>
#include <memory>

#include "ui/desktop/widgets/peers/ab_dialogs.hpp"
#include "ui/common/file_pictures.hpp"
#include "ui/common/id_formatter.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/desktop/widgets/peers/peer_parts.hpp"
#include "ui/models/account_ab_model.hpp"
#include "ui/models/home_models.hpp"
#include "ui/models/peer_store.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui {

namespace {

const QColor kDeleteRed(0xF4, 0x43, 0x36);

MenuEntry divider() {
  MenuEntry d;
  d.kind = MenuEntry::Kind::divider;
  return d;
}

MenuEntry button(const QString& text, std::function<void()> action) {
  MenuEntry e;
  e.text = text;
  e.action = std::move(action);
  return e;
}

void toastOk(UiEngine& engine) { showToast(engine, engine.window(), translate(engine, QStringLiteral("Successful"))); }

PeerStore peers(UiEngine& engine) { return PeerStore(engine.platformFFI()); }

void reloadTab(UiEngine& engine, PeerTabIndex tab) { peers(engine).reloadTab(tab); }

AccountAbModel* accountAb(HomeModels& models) { return dynamic_cast<AccountAbModel*>(models.abModel); }

bool loggedIn(HomeModels& models) {
  AccountAbModel* ab = accountAb(models);
  return ab != nullptr && ab->user().isLogin();
}

// The state is read back after each change: the menu shows what was stored.
MenuEntry relaySwitch(UiEngine& engine, const QString& id) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::toggle;
  e.text = translate(engine, QStringLiteral("Always connect via relay"));
  e.getter = [&engine, id](std::function<void(bool)> done) {
    peers(engine).option(id, QStringLiteral("force-always-relay"), [done](const QString& v) { done(v == QLatin1String("Y")); });
  };
  e.setter = [&engine, id](bool on, std::function<void()> done) {
    peers(engine).setAlwaysRelay(id, on, [&engine, done] {
                         toastOk(engine);
                         done();
                       });
  };
  return e;
}

MenuEntry renameEntry(UiEngine& engine, HomeModels& models, const QString& id, PeerTabIndex tab) {
  return button(translate(engine, QStringLiteral("Rename")), [&engine, &models, id, tab] {
    auto open = [&engine, &models, id, tab](const QString& old) {
      renameDialog(engine, old, [&engine, &models, id, tab, old](const QString& name) {
        if (name == old) return;  // the dialog hands over the trimmed text
        if (tab == PeerTabIndex::ab && models.abModel) {
          models.abModel->changeAlias(name, id, [&engine, id, name](bool) {
            peers(engine).setAlias(id, name);
          });
          return;
        }
        peers(engine).setAlias(id, name, [&engine, tab] {
          toastOk(engine);
          reloadTab(engine, tab);
        });
      });
    };
    if (tab == PeerTabIndex::ab) {
      const PeerPtr p = models.abModel ? models.abModel->find(id) : nullptr;
      open(p ? p->alias : QString());
      return;
    }
    peers(engine).option(id, QStringLiteral("alias"), [open](const QString& v) { open(v); });
  });
}

// The personal book's hash first, then the password kept on this computer.
MenuEntry forgetEntry(UiEngine& engine, HomeModels& models, const QString& id, PeerTabIndex tab) {
  return button(translate(engine, QStringLiteral("Forget Password")), [&engine, &models, id, tab] {
    auto local = [&engine, id, tab](bool ok) {
      peers(engine).forgetPassword(id, [&engine, tab, ok] {
        if (ok) toastOk(engine);
        else if (tab == PeerTabIndex::ab) showErrorToast(engine, engine.window(), translate(engine, QStringLiteral("Failed")));
      });
    };
    if (models.abModel) models.abModel->changePersonalHashPassword(id, QString(), local);
    else local(false);
  });
}

MenuEntry addToAbEntry(UiEngine& engine, HomeModels& models, const PeerPtr& peer, PeerTabIndex tab) {
  return button(translate(engine, QStringLiteral("Add to address book")), [&engine, &models, peer, tab] {
    if (AccountAbModel* ab = accountAb(models))
      addPeersToAbDialog(engine, *ab, PeerList{std::make_shared<Peer>(peer->copy())}, static_cast<int>(tab));
  });
}

MenuEntry deleteEntry(UiEngine& engine, HomeModels& models, const PeerPtr& peer, PeerTabIndex tab) {
  const QString id = peer->id;
  const QString name = peer->alias.isEmpty() ? formatID(id) : capPeerText(peer->alias);
  const QString title = translate(engine, QStringLiteral("Delete")) + QStringLiteral(" \"") + name + QStringLiteral("\"?");
  MenuEntry e = button(translate(engine, QStringLiteral("Delete")), [&engine, &models, id, tab, title] {
    deleteConfirmDialog(
        engine, [&engine, &models, id, tab](std::function<void()> close) { deletePeersInTab(engine, models, {id}, tab, close); },
        title);
  });
  e.color = e.trailingColor = kDeleteRed;
  e.trailingPicture = binPicture;
  return e;
}

// The star at the end of a favourites entry: outlined to add, filled to remove.
MenuEntry withStar(MenuEntry e, bool filled) {
  e.trailing = filled ? QStringLiteral("\u2605") : QStringLiteral("\u2606");
  return e;
}

// Favourites add or remove, after reading the list.
void addFavEntry(UiEngine& engine, std::shared_ptr<std::vector<MenuEntry>> menu, const QString& id, PeerTabIndex tab,
                 std::function<void()> next) {
  peers(engine).favourites([&engine, menu, id, tab, next](const QStringList& v) {
    const QStringList favs = v;
    if (tab != PeerTabIndex::fav && !favs.contains(id)) {
      menu->push_back(withStar(button(translate(engine, QStringLiteral("Add to Favorites")), [&engine, id] {
        peers(engine).favourites([&engine, id](const QStringList& f) {
          QStringList list = f;
          if (list.contains(id)) return toastOk(engine);
          list << id;
          peers(engine).storeFavourites(list, [&engine] { toastOk(engine); });
        });
      }), false));
    } else {
      menu->push_back(withStar(button(translate(engine, QStringLiteral("Remove from Favorites")), [&engine, id, tab] {
        peers(engine).favourites([&engine, id, tab](const QStringList& f) {
          QStringList list = f;
          if (!list.removeAll(id)) return toastOk(engine);
          peers(engine).storeFavourites(list, [&engine, tab] {
            if (tab == PeerTabIndex::fav) {
              peers(engine).loadFavourites([&engine] { toastOk(engine); });
              return;
            }
            toastOk(engine);
          });
        });
      }), true));
    }
    next();
  });
}

void addBookEntries(UiEngine& engine, HomeModels& models, std::vector<MenuEntry>& menu, const PeerPtr& peer) {
  AbModel* ab = models.abModel;
  if (ab == nullptr) return;
  AccountAbModel* account = accountAb(models);
  const QString id = peer->id;
  menu.push_back(divider());
  const bool writable = ab->isCurrentWritable();
  if (writable) {
    menu.push_back(renameEntry(engine, models, id, PeerTabIndex::ab));
    if (ab->isPersonal() && !peer->hash.isEmpty()) menu.push_back(forgetEntry(engine, models, id, PeerTabIndex::ab));
    if (account && !ab->isPersonal()) {
      const QString text = translate(engine, peer->password.isEmpty() ? QStringLiteral("Set shared password")
                                                                       : QStringLiteral("Change Password"));
      menu.push_back(button(text, [&engine, account, peer] {
        setSharedAbPasswordDialog(engine, *account, account->currentName(), *peer);
      }));
    }
    if (account && !ab->currentAbTags().isEmpty()) {
      menu.push_back(button(translate(engine, QStringLiteral("Edit Tag")), [&engine, account, id] {
        editAbTagDialog(engine, *account, account->getPeerTags(id),
                        [account, id](const QStringList& tags, std::function<void()> done) {
                          account->changeTagForPeers({id}, tags, [done](bool) { done(); });
                        });
      }));
    }
    if (account) {
      menu.push_back(button(translate(engine, QStringLiteral("Edit note")),
                            [&engine, account, id] { editAbPeerNoteDialog(engine, *account, id); }));
    }
  }
  const QStringList others = ab->addressBooksCanWrite();
  if (account && std::any_of(others.begin(), others.end(), [&](const QString& n) { return n != ab->currentName(); }))
    menu.push_back(addToAbEntry(engine, models, peer, PeerTabIndex::ab));
  menu.push_back(button(translate(engine, QStringLiteral("Exist in")), [&engine, ab, id] { existInDialog(engine, ab->idExistIn(id)); }));
  if (writable) {
    menu.push_back(divider());
    menu.push_back(deleteEntry(engine, models, peer, PeerTabIndex::ab));
  }
}

}  // namespace

void deletePeersInTab(UiEngine& engine, HomeModels& models, const QStringList& ids, PeerTabIndex tab,
                      std::function<void()> done) {
  auto finish = [&engine, tab, done] {
    if (done) done();
    if (tab != PeerTabIndex::ab) toastOk(engine);
  };
  if (tab == PeerTabIndex::ab) {
    if (!models.abModel) return finish();
    models.abModel->deletePeers(ids, [finish](bool) { finish(); });
    return;
  }
  peers(engine).remove(tab, ids, finish);
}

void buildPeerMenu(UiEngine& engine, HomeModels& models, const PeerPtr& peer, PeerTabIndex tab,
                   std::function<void(std::vector<MenuEntry>)> done) {
  auto menu = std::make_shared<std::vector<MenuEntry>>(peerConnectionMenuEntries(engine, models, peer, tab));
  const QString id = peer->id;
  const auto finish = [menu, done] { done(std::move(*menu)); };
  // The list operations of the tab, after the relay switch.
  auto tabEntries = [&engine, &models, menu, peer, id, tab, finish] {
    const auto tail = [&engine, &models, menu, peer, tab, finish] {
      if (loggedIn(models)) menu->push_back(addToAbEntry(engine, models, peer, tab));
      menu->push_back(divider());
      menu->push_back(deleteEntry(engine, models, peer, tab));
      finish();
    };
    switch (tab) {
      case PeerTabIndex::recent:
      case PeerTabIndex::fav:
        menu->push_back(divider());
        menu->push_back(renameEntry(engine, models, id, tab));
        peers(engine).hasPassword(id, [&engine, &models, menu, id, tab, tail](bool has) {
                             if (has) menu->push_back(forgetEntry(engine, models, id, tab));
                             addFavEntry(engine, menu, id, tab, tail);
                           });
        return;
      case PeerTabIndex::lan:
        menu->push_back(divider());
        menu->push_back(button(QStringLiteral("WOL"), [&engine, id] { peers(engine).wakeOnLan(id); }));
        addFavEntry(engine, menu, id, tab, tail);
        return;
      case PeerTabIndex::ab:
        addBookEntries(engine, models, *menu, peer);
        finish();
        return;
      case PeerTabIndex::group:
        if (loggedIn(models)) {
          menu->push_back(divider());
          menu->push_back(addToAbEntry(engine, models, peer, tab));
        }
        finish();
        return;
    }
  };
  menu->push_back(relaySwitch(engine, id));
  tabEntries();
}

}  // namespace veltrano::ui
