// The card menus opened on real cards: the relay switch, rename, forget
// password, delete by tab and "Exist in", and the selection bar's delete,
// over a recording core and a fake address book.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "fake_ab_model.hpp"
#include "tests/ui/card_menu_driver.hpp"
#include "ui/desktop/widgets/peers/ab_dialogs.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/desktop/pages/peer_tab_page.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/desktop/widgets/peers/peers_view.hpp"
#include "ui/models/home_models.hpp"
#include "ui_fixture.hpp"

namespace veltrano::ui {
namespace {

using testing::FakeAbModel;
using testing::UiFixture;

// Shared ground of the menu tests: it scripts the core's answers from plain members, holds one
// card at a time and reads back the toasts and the recorded calls.
class PeerMenusTest : public UiFixture {
 protected:
  PeerMenusTest() {
    models.abModel = &ab;
    // The members are read at the moment of each call, so a test may change peerOptions, favs or
    // customClient midway and the next query sees it. Names not listed get an empty answer.
    core.answer = [this](const QString& name, const QVariantList& a) -> QVariant {
      // The option's key is the second argument; the peer id before it is ignored, so all peers
      // share one set of options.
      if (name == "main_get_peer_option") return peerOptions.value(a.value(1).toString());
      if (name == "main_peer_has_password") return hasPassword;
      if (name == "main_get_fav") return favs;
      if (name == "main_store_fav") {
        // The stored list is written back, so a later main_get_fav gives the changed favourites.
        favs = a.value(0).toStringList();
        return {};
      }
      if (name == "is_custom_client") return customClient;
      return {};
    };
  }
  PeerPtr makePeer(const QString& id, const QString& alias = {}) {
    auto p = std::make_shared<Peer>();
    p->id = id;
    p->alias = alias;
    return p;
  }
  PeerCard& card(const PeerPtr& p, PeerTabIndex tab) {
    // Replaces the card before it, so a reference from an earlier call is dead after this line.
    // The window is the card's parent too, but card_ deletes it first, and a deleted QWidget takes
    // itself off its parent.
    card_ = std::make_unique<PeerCard>(engine, models, p, tab, PeerUiType::list, window.get());
    card_->show();
    return *card_;
  }
  static QStringList open(PeerCard& c) { return testing::openCardMenu(c); }
  void press(PeerCard& c, const QString& text) {
    // A failed ASSERT leaves only this helper and not the test that called it, which is why
    // callers check for the dialog afterwards.
    ASSERT_TRUE(testing::clickCardEntry(c, text)) << "no entry " << text.toStdString();
    settle();
  }
  QStringList toasts() {
    QStringList out;
    // Finds each toast that still exists in the window, including those of earlier steps; a test
    // that needs fresh ones has to delete the old ones first.
    for (auto* l : window->findChildren<QLabel*>("toast")) out << l->text();
    return out;
  }
  // Gives the names of the watched calls in the order they were made, repeats included. The index
  // `from` is the size of core.calls before the action and loses its meaning once that list is
  // cleared.
  QStringList callsSince(size_t from, const QStringList& names) {
    QStringList out;
    const auto& all = core.calls;
    for (size_t i = from; i < all.size(); ++i)
      if (names.contains(all[i].name)) out << all[i].name;
    return out;
  }

  // Declared before models, whose abModel points to it, and so destroyed after them. card_ stands
  // last because the card uses both and has to go first.
  FakeAbModel ab{engine.platformFFI()};
  HomeModels models{engine.platformFFI()};
  QMap<QString, QString> peerOptions;
  bool hasPassword = false, customClient = false;
  QStringList favs;
  std::unique_ptr<PeerCard> card_;
};

TEST_F(PeerMenusTest, RecentCardRenamesForgetsTheSavedPasswordAndDeletes) {
  // The rename dialog of a recent card takes its text from this stored option; hasPassword brings
  // "Forget Password" into the menu.
  peerOptions["alias"] = "desk";
  hasPassword = true;
  PeerCard& c = card(makePeer("123", "desk"), PeerTabIndex::recent);
  const QStringList texts = open(c);
  ASSERT_GE(texts.size(), 5);
  // Only the last five entries are compared; what stands before them in the menu is left open.
  EXPECT_EQ(texts.mid(texts.size() - 5),
            QStringList({"Always connect via relay", "Rename", "Forget Password", "Add to Favorites", "Delete"}));
  c.menu()->dismissAll();

  press(c, "Rename");
  ASSERT_TRUE(dialogs->existing(kRenameDialogTag));
  auto* field = dialogs->view(kRenameDialogTag)->findChild<QLineEdit*>("rename-field");
  EXPECT_EQ(field->text(), "desk");
  field->setText("  desk ");  // the same name after trimming changes nothing
  button(kRenameDialogTag, "OK")->click();
  settle();
  EXPECT_TRUE(core.argsOf("main_set_peer_alias").empty());
  press(c, "Rename");
  dialogs->view(kRenameDialogTag)->findChild<QLineEdit*>("rename-field")->setText(" office ");
  // Taken just before the click, so that loads of the recent list made earlier do not count.
  size_t from = core.calls.size();
  button(kRenameDialogTag, "OK")->click();
  ASSERT_TRUE(waitUntil([&] { return toasts().contains("Successful"); }));
  // The alias is trimmed before it is sent: " office " arrives as "office".
  EXPECT_EQ(core.argsOf("main_set_peer_alias").back(), QVariantList({"123", "office"}));
  // The order matters: a list loaded before the alias is stored would still carry the old name.
  EXPECT_EQ(callsSince(from, {"main_set_peer_alias", "main_load_recent_peers"}),
            QStringList({"main_set_peer_alias", "main_load_recent_peers"}));

  press(c, "Forget Password");
  ASSERT_TRUE(waitUntil([&] { return !core.argsOf("main_forget_password").empty(); }));
  EXPECT_EQ(core.argsOf("main_forget_password")[0], QVariantList({"123"}));
  // Forgetting also empties the hash held in the address book, besides the core's own password.
  EXPECT_TRUE(ab.edits.contains("hash 123="));

  press(c, "Delete");
  ASSERT_TRUE(dialogs->existing(kDeleteConfirmDialogTag));
  // The title still says "desk", because the recording core sends no new list after the rename and
  // the card keeps its peer as it was made. The full title is read from the tooltip.
  EXPECT_EQ(dialogs->view(kDeleteConfirmDialogTag)->findChild<QLabel*>("title-text")->toolTip(), plainToolTip("Delete \"desk\"?"));
  auto* bin = dialogs->view(kDeleteConfirmDialogTag)->findChild<QLabel*>("title-icon");
  ASSERT_NE(bin, nullptr);
  EXPECT_TRUE(bin->text().isEmpty());  // a picture, not a glyph some fonts lack
  EXPECT_FALSE(bin->pixmap().isNull());
  from = core.calls.size();
  button(kDeleteConfirmDialogTag, "OK")->click();
  ASSERT_TRUE(waitUntil([&] { return !dialogs->existing(kDeleteConfirmDialogTag); }));
  // The peer is removed by its id, although the question named it by its alias.
  EXPECT_EQ(core.argsOf("main_remove_peer").back(), QVariantList({"123"}));
  EXPECT_EQ(callsSince(from, {"main_remove_peer", "main_load_recent_peers"}),
            QStringList({"main_remove_peer", "main_load_recent_peers"}));
  EXPECT_TRUE(core.wrongKindCalls.empty());
}

// The favourites entries end in a star (outlined to add, filled to remove);
// "Delete" and its bin are red.
TEST_F(PeerMenusTest, FavouriteEntriesCarryStarsAndDeleteIsRedWithABin) {
  // Looks an entry up by its exact text and gives null when there is none.
  auto entry = [](PeerCard& c, const QString& text) -> QPushButton* {
    for (auto* b : c.menu()->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  };
  // Passes a missing entry on as null, so the ASSERT_NE that follows reports it instead of the
  // test crashing.
  auto trailing = [](QPushButton* b) { return b ? b->findChild<QLabel*>("trailing") : nullptr; };
  struct Case {
    QStringList favs;
    PeerTabIndex tab;
    const char* entry;
    QString star;
  };
  // The entry depends on whether the id is among the favourites and not on the tab alone: the
  // recent tab offers both, by the list in the row.
  const std::vector<Case> cases{{{}, PeerTabIndex::recent, "Add to Favorites", QStringLiteral("\u2606")},
                                {{"123"}, PeerTabIndex::recent, "Remove from Favorites", QStringLiteral("\u2605")},
                                {{"123"}, PeerTabIndex::fav, "Remove from Favorites", QStringLiteral("\u2605")}};
  for (const Case& k : cases) {
    favs = k.favs;
    PeerCard& c = card(makePeer("123"), k.tab);
    open(c);
    ASSERT_TRUE(c.menu());
    QLabel* star = trailing(entry(c, k.entry));
    ASSERT_NE(star, nullptr) << k.entry;
    EXPECT_EQ(star->text(), k.star);
    QPushButton* del = entry(c, "Delete");
    ASSERT_NE(del, nullptr);
    EXPECT_TRUE(del->styleSheet().contains("color: #f44336"));
    // The bin is a red picture: no font needs to carry its glyph.
    ASSERT_NE(trailing(del), nullptr);
    EXPECT_TRUE(trailing(del)->text().isEmpty());
    const QImage bin = trailing(del)->pixmap().toImage();
    ASSERT_FALSE(bin.isNull());
    int red = 0;
    for (int y = 0; y < bin.height(); ++y)
      for (int x = 0; x < bin.width(); ++x)
        if (bin.pixelColor(x, y).alpha() > 200 && bin.pixelColor(x, y).rgb() == QColor(0xf44336).rgb()) ++red;
    // More than an eighth of the picture has to be solid red: at 16 by 16 that is over 32 of 256
    // pixels. Soft edges do not count, as their alpha is 200 or less or their colour differs.
    EXPECT_GT(red, bin.width() * bin.height() / 8);
    // "Rename" is the counter-check: an ordinary entry has neither a trailing picture nor the red
    // colour.
    EXPECT_EQ(trailing(entry(c, "Rename")), nullptr);
    EXPECT_FALSE(entry(c, "Rename")->styleSheet().contains("#f44336"));
    c.menu()->dismissAll();
    // Lets the closed menu finish its pending work before the next round replaces the card it
    // belongs to.
    settle();
  }
}

// The switch reads the stored state when the menu opens and stores its
// opposite when its row is pressed.
TEST_F(PeerMenusTest, RelaySwitchShowsTheStoredStateAndStoresItsOpposite) {
  struct Case {
    const char* stored;
    bool custom;
    bool shown;
    const char* sent;
  } cases[] = {{"", false, false, "Y"}, {"N", false, false, "Y"}, {"Y", false, true, ""}, {"Y", true, true, "N"}};
  // One card serves all rows, so each opening has to read the option anew instead of keeping what
  // the last one showed.
  PeerCard& c = card(makePeer("123"), PeerTabIndex::recent);
  for (const Case& k : cases) {
    peerOptions["force-always-relay"] = k.stored;
    customClient = k.custom;
    ASSERT_TRUE(open(c).contains("Always connect via relay")) << k.stored;
    // toggleBox() takes a row number, so the row is searched by its text. Rows may have no item,
    // hence the null check, and the assertion above makes sure that the search ends on a real row.
    int row = 0;
    while (row < c.menu()->itemCount() && !(c.menu()->item(row) && c.menu()->item(row)->text() == "Always connect via relay")) ++row;
    QCheckBox* box = c.menu()->toggleBox(row);
    ASSERT_NE(box, nullptr) << k.stored;
    // The box may be set only after the menu is open, since the stored state is asked from the
    // core.
    EXPECT_TRUE(waitUntil([&] { return box->isChecked() == k.shown; })) << k.stored;
    QTest::mouseClick(c.menu()->item(row), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !core.argsOf("main_set_peer_option").empty(); }));
    // Turning on sends "Y". Turning off sends "" in an ordinary client but an explicit "N" in a
    // custom one, as the last two rows show.
    EXPECT_EQ(core.argsOf("main_set_peer_option").back(), QVariantList({"123", "force-always-relay", k.sent})) << k.stored;
    EXPECT_TRUE(waitUntil([&] { return toasts().contains("Successful"); })) << k.stored;
    // Without this the wait for main_set_peer_option in the next round would end at once on this
    // round's call.
    core.calls.clear();
    settle();
  }
}

TEST_F(PeerMenusTest, DeleteRemovesFromEachTabsOwnList) {
  // A row names the tab, the exact core calls its delete makes, in order, and whether "Successful"
  // is shown.
  struct Case {
    PeerTabIndex tab;
    QStringList calls;
    bool toast;
  } cases[] = {
      {PeerTabIndex::recent, {"main_remove_peer", "main_load_recent_peers"}, true},
      {PeerTabIndex::fav, {"main_get_fav", "main_store_fav", "main_load_fav_peers"}, true},
      {PeerTabIndex::lan, {"main_remove_discovered", "main_load_lan_peers"}, true},
      {PeerTabIndex::ab, {}, false},
  };
  // The calls of all tabs are watched in each round, so an extra call on another tab's list fails
  // the comparison too. For the address book the expected list is empty.
  const QStringList watched{"main_remove_peer", "main_load_recent_peers", "main_get_fav", "main_store_fav",
                            "main_load_fav_peers", "main_remove_discovered", "main_load_lan_peers"};
  for (const Case& k : cases) {
    // The favourites, the book and its edits are set afresh, because a round before may have
    // changed them.
    favs = {"9", "123"};
    ab.current = {makePeer("123")};
    ab.edits.clear();
    // A toast left from the round before would make the address book's check for no toast fail.
    // findChildren returns a list of its own, so deleting while walking through it does not
    // disturb the loop.
    for (auto* l : window->findChildren<QLabel*>("toast")) delete l;
    PeerCard& c = card(makePeer("123"), k.tab);
    press(c, "Delete");
    ASSERT_TRUE(dialogs->existing(kDeleteConfirmDialogTag));
    // This peer has no alias, so the question names its id.
    EXPECT_EQ(dialogs->view(kDeleteConfirmDialogTag)->findChild<QLabel*>("title-text")->toolTip(), plainToolTip("Delete \"123\"?"));
    const size_t from = core.calls.size();
    button(kDeleteConfirmDialogTag, "OK")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialogs->existing(kDeleteConfirmDialogTag); }));
    settle();
    EXPECT_EQ(callsSince(from, watched), k.calls) << static_cast<int>(k.tab);
    EXPECT_EQ(toasts().contains("Successful"), k.toast) << static_cast<int>(k.tab);
    if (k.tab == PeerTabIndex::fav) {
      // Only the deleted id leaves the stored list; the other favourite stays.
      EXPECT_EQ(favs, QStringList{"9"});
    }
    if (k.tab == PeerTabIndex::ab) {
      EXPECT_EQ(ab.edits, QStringList{"delete 123"});
    }
  }
}

TEST_F(PeerMenusTest, BookCardRenamesInTheBookAndShowsWhereThePeerIs) {
  auto p = makePeer("123", "desk");
  // hasPassword is false here, so it is the hash in the book that makes "Forget Password" appear
  // in this menu.
  p->hash = "h";
  ab.current = {p};
  PeerCard& c = card(p, PeerTabIndex::ab);
  const QStringList texts = open(c);
  // A book card has "Exist in" where the recent card has its favourites entry.
  EXPECT_EQ(texts.mid(texts.indexOf("Always connect via relay")),
            QStringList({"Always connect via relay", "Rename", "Forget Password", "Exist in", "Delete"}));
  c.menu()->dismissAll();

  press(c, "Rename");
  ASSERT_TRUE(dialogs->existing(kRenameDialogTag));
  auto* field = dialogs->view(kRenameDialogTag)->findChild<QLineEdit*>("rename-field");
  EXPECT_EQ(field->text(), "desk");  // the book's alias, not the peer option
  field->setText("office");
  button(kRenameDialogTag, "OK")->click();
  ASSERT_TRUE(waitUntil([&] { return !core.argsOf("main_set_peer_alias").empty(); }));
  // The rename makes exactly one edit in the book, and the core is given the same alias as well.
  EXPECT_EQ(ab.edits, QStringList{"alias 123=office"});
  EXPECT_EQ(core.argsOf("main_set_peer_alias")[0], QVariantList({"123", "office"}));

  // The name holds markup on purpose: the label has to show the tags as text rather than a bold
  // word.
  ab.name = "<b>team</b>";
  press(c, "Exist in");
  ASSERT_TRUE(dialogs->existing(kExistInDialogTag));
  auto* books = dialogs->view(kExistInDialogTag)->findChild<QLabel*>("exist-in-books");
  EXPECT_EQ(books->text(), "<b>team</b>");
  EXPECT_EQ(books->textFormat(), Qt::PlainText);
  button(kExistInDialogTag, "OK")->click();
  settle();
  EXPECT_FALSE(dialogs->existing(kExistInDialogTag));
}

TEST_F(PeerMenusTest, SelectionBarDeletesTheSelectedRecentPeersOneByOne) {
  QJsonArray a;
  for (const char* id : {"1", "2", "3"}) a << QJsonObject{{"id", id}};
  PeerTabPage page(engine, models, window.get());
  page.resize(800, 500);
  page.show();
  page.handleTabSelection(0);
  // The list arrives as an event of the core, whose "peers" field is JSON text inside the outer
  // object and not a nested array.
  engine.platformFFI().tryHandle(QJsonObject{{"name", "load_recent_peers"}, {"peers", QString(QJsonDocument(a).toJson())}});
  settle();
  ASSERT_TRUE(waitUntil([&] { return page.view(0)->cards().size() == 3; }));
  // The selection works on the peers of the current tab, so they are handed to the tab model
  // before selection mode starts and cards are picked.
  models.peerTabModel.setCurrentTabCachedPeers(models.recentPeersModel.peers());
  models.peerTabModel.setMultiSelectionMode(true);
  // The third card is picked before the first, so the removals "3" then "1" below show that the
  // order of selection is kept, not that of the list.
  models.peerTabModel.select(page.view(0)->cards()[2]->peer());
  models.peerTabModel.select(page.view(0)->cards()[0]->peer());
  auto* del = page.multiSelectionBar()->findChild<QToolButton*>("multi-delete");
  ASSERT_TRUE(del->isVisibleTo(&page));
  EXPECT_FALSE(page.multiSelectionBar()->findChild<QToolButton*>("multi-add-to-ab")->isVisibleTo(&page));  // logged out
  del->click();
  ASSERT_TRUE(dialogs->existing(kDeleteConfirmDialogTag));
  const size_t from = core.calls.size();
  button(kDeleteConfirmDialogTag, "OK")->click();
  // Selection mode ends after the confirmed delete, which serves here as the sign that the
  // removals may be read.
  ASSERT_TRUE(waitUntil([&] { return !models.peerTabModel.isMultiSelectionMode(); }));
  QStringList removed;
  for (const auto& r : core.argsOf("main_remove_peer")) removed << r.value(0).toString();
  EXPECT_EQ(removed, QStringList({"3", "1"}));
  // The list is loaded once after both removals, not after each one.
  EXPECT_EQ(callsSince(from, {"main_remove_peer", "main_load_recent_peers"}),
            QStringList({"main_remove_peer", "main_remove_peer", "main_load_recent_peers"}));
  EXPECT_TRUE(waitUntil([&] { return toasts().contains("Successful"); }));
}

}  // namespace
}  // namespace veltrano::ui
