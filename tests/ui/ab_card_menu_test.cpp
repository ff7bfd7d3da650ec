// The menus of address-book and group cards over the account's real books
// (the fake web API server): which entries a book's rights give, the
// dialogs they open, and the selection bar's tag edit.
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "tests/ui/account_fixture.hpp"
#include "tests/ui/card_menu_driver.hpp"
#include "ui/desktop/widgets/peers/ab_dialogs.hpp"
#include "ui/desktop/pages/peer_tab_page.hpp"
#include "ui/desktop/widgets/peers/address_book_tag.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/desktop/widgets/peers/peers_view.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/models/home_models.hpp"

namespace veltrano::ui::testing {
namespace {

class AbCardMenuTest : public AccountFixture {
 protected:
  AbCardMenuTest() {
    // Cards and pages reach the books through `models`, so it is pointed at the fixture's two
    // models before a test can build one.
    models.abModel = &ab;
    models.groupModel = &group;
  }
  // The current book "team" of the given rule, holding peers 1 and 2, tagged "t1".
  void sharedBook(int rule) {
    // The rule goes in as a bare JSON number: sharedBook(2) serves
    // {"guid":"g-s","name":"team","rule":2}.
    currentServer({R"({"guid":"g-s","name":"team","rule":)" + std::to_string(rule) + "}"});
    server->set_list("/api/ab/tags/g-s", {R"({"name":"t1","color":4293212469})"});
    server->set_list("/api/ab/peers?ab=g-s", {R"({"id":"1","tags":["t1"]})", R"({"id":"2"})"});
    // Set before the pull, which is expected to end on this book; the check on currentName()
    // catches another book here, before the card expectations run into it.
    uxOptions["current-ab-name"] = "team";
    ASSERT_TRUE(pull());
    ASSERT_EQ(ab.currentName(), "team");
  }
  PeerCard& card(const PeerPtr& p, PeerTabIndex tab) {
    // The new card replaces and destroys the one of an earlier call, so a reference returned
    // before must not be used after calling this again.
    card_ = std::make_unique<PeerCard>(engine, models, p, tab, PeerUiType::list, window.get());
    card_->show();
    return *card_;
  }
  // The entries after the connection entries and the relay switch.
  static QStringList listEntries(PeerCard& c) {
    // The flag is raised after the test of each entry, so the relay switch itself is left out:
    // "Always connect via relay", "Rename" gives just "Rename". Without a relay switch in the menu
    // the result is empty.
    const QStringList all = openCardMenu(c);
    QStringList out;
    bool after = false;
    for (const QString& t : all) {
      if (after) out << t;
      after = after || t.endsWith("Always connect via relay");
    }
    return out;
  }
  void press(PeerCard& c, const QString& text) {
    ASSERT_TRUE(clickCardEntry(c, text)) << "no entry " << text.toStdString();
    settle();
  }
  HomeModels models{engine.platformFFI()};
  // Declared after `models`, so it is destroyed first: the card refers to `models` and is a child
  // of the fixture's window.
  std::unique_ptr<PeerCard> card_;
};

TEST_F(AbCardMenuTest, ABooksRightsDecideItsCardEntries) {
  struct Case {
    int rule;
    QStringList entries;
  } cases[] = {
      {1, {"Add to address book", "Exist in"}},
      {2, {"Rename", "Set shared password", "Edit Tag", "Edit note", "Add to address book", "Exist in", "Delete"}},
  };
  // Both rounds serve the same book, peers and tags, so the rule alone makes the difference
  // between the two lists.
  for (const Case& k : cases) {
    sharedBook(k.rule);
    EXPECT_EQ(listEntries(card(ab.find("1"), PeerTabIndex::ab)), k.entries) << k.rule;
  }
  // A stored shared password is changed, not set.
  auto withPassword = std::make_shared<Peer>(ab.find("1")->copy());
  // Set on a Peer of the test's own, not on the one the book holds.
  withPassword->password = "pw";
  EXPECT_TRUE(listEntries(card(withPassword, PeerTabIndex::ab)).contains("Change Password"));
}

TEST_F(AbCardMenuTest, BookCardEntriesOpenTheirDialogsAndEditTagSendsTheChosenTags) {
  sharedBook(2);
  PeerCard& c = card(ab.find("2"), PeerTabIndex::ab);
  struct Case {
    const char* entry;
    const char* dialog;
  } cases[] = {{"Set shared password", kSharedPasswordDialogTag},
               {"Edit note", kNoteDialogTag},
               {"Add to address book", kAddToAbDialogTag},
               {"Exist in", kExistInDialogTag}};
  for (const Case& k : cases) {
    press(c, k.entry);
    EXPECT_TRUE(dialogs->existing(k.dialog)) << k.entry;
    // Closed before the next round, so each existing() check can be met only by the dialog its own
    // entry opened.
    dialogs->dismissAll();
    settle();
  }
  press(c, "Edit Tag");
  ASSERT_TRUE(dialogs->existing(kEditTagDialogTag));
  // The book has the single tag "t1" and peer 2 has no tags, so one chip is offered and one tap
  // takes the list from [] to ["t1"], as the request body below shows.
  auto chips = dialogs->view(kEditTagDialogTag)->findChildren<AddressBookTag*>();
  ASSERT_EQ(chips.size(), 1);
  emit chips[0]->tapped();
  button(kEditTagDialogTag, "OK")->click();
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/ab/peer/update/g-s") == 1; }));
  EXPECT_EQ(server->bodies("/api/ab/peer/update/g-s")[0], R"({"id":"2","tags":["t1"]})");
}

TEST_F(AbCardMenuTest, GroupCardsOfferTheBooksOnlyToASignedInUser) {
  currentServer();
  ASSERT_TRUE(pull());
  auto p = std::make_shared<Peer>();
  p->id = "7";
  EXPECT_EQ(listEntries(card(p, PeerTabIndex::group)), QStringList{"Add to address book"});
  bool reset = false;
  user.reset(false, [&] { reset = true; });
  // The sign-out reports its end through the callback; the second card is built after that, so its
  // menu is made for a signed-out user.
  ASSERT_TRUE(waitUntil([&] { return reset; }));
  EXPECT_EQ(listEntries(card(p, PeerTabIndex::group)), QStringList{});
}

TEST_F(AbCardMenuTest, SelectionBarGivesTheSelectedPeersTheChosenTags) {
  sharedBook(2);
  PeerTabPage page(engine, models, window.get());
  page.resize(800, 500);
  page.show();
  page.handleTabSelection(3);
  // The view fills while the event loop runs; selecting before both cards exist would leave a peer
  // out.
  ASSERT_TRUE(waitUntil([&] { return page.view(3)->cards().size() == 2; }));
  models.peerTabModel.setCurrentTabCachedPeers(ab.peersModel().peers());
  models.peerTabModel.setMultiSelectionMode(true);
  for (PeerCard* c : page.view(3)->cards()) models.peerTabModel.select(c->peer());
  auto* edit = page.multiSelectionBar()->findChild<QToolButton*>("multi-edit-tags");
  ASSERT_TRUE(edit->isVisibleTo(&page));
  EXPECT_TRUE(page.multiSelectionBar()->findChild<QToolButton*>("multi-add-to-ab")->isVisibleTo(&page));
  edit->click();
  ASSERT_TRUE(dialogs->existing(kEditTagDialogTag));
  button(kEditTagDialogTag, "OK")->click();  // no tag chosen: both lose theirs
  // Leaving selection mode marks the end of the edit, so the requests and the toast are looked at
  // after it.
  ASSERT_TRUE(waitUntil([&] { return !models.peerTabModel.isMultiSelectionMode(); }));
  // At least one, since the test leaves open whether the two peers go in one request or in one
  // each.
  ASSERT_GE(server->count("/api/ab/peer/update/g-s"), 1u);
  EXPECT_TRUE(toasts().contains("Successful"));
  EXPECT_TRUE(core.wrongKindCalls.empty());
}

}  // namespace
}  // namespace veltrano::ui::testing
