// The peer tabs: the tab model's stored order, visibility and selection, the
// ID suggestion source, the lists with their online queries, and the cards
// with their menus, over a recording core, a manual clock and a fake address
// book.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <array>

#include "fake_ab_model.hpp"
#include "hostile_texts.hpp"
#include "ui/desktop/pages/peer_tab_page.hpp"
#include "ui/desktop/widgets/peers/refresh_widget.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/desktop/widgets/peers/peer_parts.hpp"
#include "ui/desktop/widgets/peers/peers_view.hpp"
#include "ui/models/all_peers_loader.hpp"
#include "ui/models/home_models.hpp"
#include "ui_fixture.hpp"
#include "tests/ui/gui_wait.hpp"

namespace veltrano::ui {
namespace {

using testing::FakeAbModel;
using testing::HostileText;
using testing::expectPlainLine;
using testing::expectPlainToolTip;
using testing::hostileTexts;
using testing::UiFixture;

// Drives the peer tabs from the stored options up to the painted cards. Stored values and core
// replies come from core.answer, core.answers or core.localOptions, and lists and online flags
// arrive as events through the engine's platformFFI. The models turn these into rows, which the
// views show as cards, and what the widgets write back is read from the calls the core recorded.
// Timers follow a manual clock, so debounce, spin and query times are exact. Replies must be in
// place before the model or page that reads them is built, and queued work has to run before its
// result is checked.
PeerPtr peer(const QString& id, bool online = false) {
  auto p = std::make_shared<Peer>();
  p->id = id;
  p->online = online;
  return p;
}

QStringList idsOf(const PeerList& l) {
  QStringList out;
  for (const auto& p : l) out << p->id;
  return out;
}

class TabModelTest : public UiFixture {
 protected:
  // Installs the stored option texts first and builds the model after, so the model reads them
  // when it starts. The texts are copied into the answer because core keeps it after this method
  // returns. An argument given as {} reads back as an empty option.
  std::unique_ptr<PeerTabModel> make(const QString& visible, const QString& order, const QString& index) {
    core.answer = [=](const QString& name, const QVariantList& a) -> QVariant {
      if (name != "get_local_ux_option") return {};
      const QString k = a.value(0).toString();
      return k == "peer-tab-visible" ? visible : k == "peer-tab-order" ? order : k == "peer-tab-index" ? index : QString();
    };
    return std::make_unique<PeerTabModel>(core);
  }
  // Goes through all recorded writes and keeps the last one for the key, so the result is what a
  // restart would read. It is a null string if the key was not written.
  QString stored(const QString& key) {
    QString last;
    for (const auto& a : core.argsOf("set_local_ux_option"))
      if (a.value(0).toString() == key) last = a.value(1).toString();
    return last;
  }
};

TEST_F(TabModelTest, StoredOrdersVisibilityAndIndex) {
  // An order is taken only if it holds the numbers 0 to 4 once each. A repeated 0, a missing 0,
  // the text "0" and 0.5 each bring back the default order as a whole, with no attempt at repair.
  struct Case {
    const char* order;
    QList<int> want;
  } orders[] = {{"[0,0,1,2,3]", {0, 1, 2, 3, 4}},
                {"[4,3,2,1]", {0, 1, 2, 3, 4}},
                {"[4,3,2,1,\"0\"]", {0, 1, 2, 3, 4}},
                {"[4,3,2,1,0]", {4, 3, 2, 1, 0}},
                {"[4,3,2,1,0.5]", {0, 1, 2, 3, 4}}};
  for (const auto& c : orders) {
    auto m = make({}, c.order, {});
    EXPECT_EQ(QList<int>(m->tabOrder().begin(), m->tabOrder().end()), c.want) << c.order;
  }
  // The number 1 in third place is not a boolean, and that tab still counts as visible; only the
  // plain false hides one.
  auto m = make("[false,true,1,true,true]", {}, "7");
  EXPECT_EQ(m->visibleEnabledOrderedIndexs(), QList<int>({1, 2, 3, 4}));
  EXPECT_EQ(m->currentTab(), 1);  // 7 gives 0, which is hidden
  EXPECT_EQ(make({}, {}, "7")->currentTab(), 0);
  EXPECT_EQ(make({}, {}, "x")->currentTab(), 0);
  EXPECT_EQ(make({}, {}, "3")->currentTab(), 3);
}

TEST_F(TabModelTest, ReorderWithLanHiddenAndHidingTheCurrentTab) {
  auto m = make("[true,true,false,true,true]", {}, {});
  // The positions count shown tabs. Those are [0,1,3,4], and moving place 0 to 3 gives [1,3,0,4],
  // because the target is counted before the moved tab is taken out. Hidden tab 2 keeps its place
  // between 1 and 3 in the stored order.
  m->reorder(0, 3);  // "recent" dropped after "ab"
  EXPECT_EQ(stored("peer-tab-order"), "[1,2,3,0,4]");
  const auto calls = core.argsOf("set_local_ux_option").size();
  // Four tabs are shown, so 7 and 9 are out of range as source and as target. Neither call may
  // write anything, which the unchanged call count shows.
  m->reorder(7, 0);
  m->reorder(0, 9);
  EXPECT_EQ(core.argsOf("set_local_ux_option").size(), calls);
  m->setCurrentTab(1);
  m->setTabVisible(1, false);
  EXPECT_EQ(m->currentTab(), 3);  // the first visible tab in display order [1,2,3,0,4], lan hidden
  EXPECT_EQ(stored("peer-tab-visible"), "[true,false,false,true,true]");
}

TEST_F(TabModelTest, ShiftClickSelectsTheRangeWithoutDuplicates) {
  auto m = make({}, {}, {});
  PeerList shown;
  for (int i = 0; i < 7; ++i) shown << peer(QString::number(i));
  m->setCurrentTabCachedPeers(shown);
  QCoreApplication::processEvents();
  m->setMultiSelectionMode(true);
  m->select(shown[5]);
  m->select(shown[3]);
  // The plain click on 3 just before this is the anchor. With Shift down a click covers the range
  // from the anchor to the clicked peer, and peers already selected are not added again.
  m->setShiftDown(true);
  m->select(shown[2]);  // from the anchor 3: only 2 is new
  EXPECT_EQ(idsOf(m->selectedPeers()), QStringList({"5", "3", "2"}));
  m->select(shown[3]);  // a Shift-click on a selected peer clears the range 2..3
  EXPECT_EQ(idsOf(m->selectedPeers()), QStringList({"5"}));
  // Shift-click from 5 to 2: anchor at 5 first.
  m->setMultiSelectionMode(false);
  m->setMultiSelectionMode(true);
  // Shift has to be up for the click on 5, so that it sets a new anchor instead of extending a
  // range. The click on 2 then covers 2 to 5.
  m->setShiftDown(false);
  m->select(shown[5]);
  m->setShiftDown(true);
  m->select(shown[2]);
  QStringList got = idsOf(m->selectedPeers());
  // Sorted because the test settles which peers are selected and leaves open the order in which a
  // range is added.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, QStringList({"2", "3", "4", "5"}));
}

TEST(AutocompletePeers, AddressBookCopyWinsAndOnlineFlagsAreOred) {
  auto ab = peer("1"), group = peer("1", true), lan = peer("2", true), recent = peer("2");
  ab->alias = "from ab";
  group->alias = "from group";
  // ID 1 comes from the address book, the group and the plain ID list, yet gives one row: the
  // alias is the address book's and the online flag comes from the group's copy. ID 3 is known by
  // its ID alone and still gets a row. The peer and the list entry with an empty ID are dropped.
  const PeerList merged = mergeAutocompletePeers({ab}, {group}, {lan, peer("")}, {recent}, {"3", "1", ""});
  ASSERT_EQ(idsOf(merged), QStringList({"1", "2", "3"}));
  EXPECT_EQ(merged[0]->alias, "from ab");
  EXPECT_TRUE(merged[0]->online);
  EXPECT_FALSE(ab->online);  // copies: the sources are untouched
  EXPECT_TRUE(merged[1]->online);
  PeerList many;
  // Each ID is added twice, which makes 50 entries. The limit of 20 counts distinct IDs, so the
  // last one is "19"; if repeats counted, it would be "9".
  for (int i = 0; i < 25; ++i) many << peer(QString::number(i)) << peer(QString::number(i));
  const QStringList ids = autocompleteOnlineQueryIds(many);
  EXPECT_EQ(ids.size(), 20);
  EXPECT_EQ(ids.last(), "19");
}

class HomeListsTest : public UiFixture {
 protected:
  // The constructor body runs once both ab and models exist. Since ab is declared first it is
  // destroyed last, so the pointer stored here stays valid for as long as models lives.
  HomeListsTest() { models.abModel = &ab; }
  // The peers travel as JSON text inside the event, not as a JSON array. An array in that place
  // would be read as a bad load and empty the list.
  void loadRecent(const QStringList& ids) {
    QJsonArray a;
    for (const auto& id : ids) a << QJsonObject{{"id", id}};
    engine.platformFFI().tryHandle(
        QJsonObject{{"name", "load_recent_peers"}, {"peers", QString(QJsonDocument(a).toJson())}});
  }
  // Counts the queries since the core's record began, so tests that start with some already sent
  // compare differences.
  int queries() const { return static_cast<int>(core.argsOf("query_onlines").size()); }
  FakeAbModel ab{engine.platformFFI()};
  HomeModels models{engine.platformFFI()};
};

TEST_F(HomeListsTest, TabBarShowsEnabledTabsAndClicksStoreTheIndex) {
  // The option is set before noLan is built, and the fixture's own models are left aside because
  // they were built without it. With the discovered tab gone, four remain, and bar positions no
  // longer equal tab indexes: the address book sits at position 2 but has index 3.
  core.localOptions["disable-discovery-panel"] = "Y";
  HomeModels noLan(engine.platformFFI());
  PeerTabPage page(engine, noLan, window.get());
  page.resize(700, 400);
  window->show();
  ASSERT_EQ(page.tabBar()->count(), 4);
  EXPECT_EQ(page.tabBar()->tabText(2), "Address book");
  EXPECT_TRUE(page.sortButton()->isHidden());  // the recent tab keeps the core's order
  QTest::mouseClick(page.tabBar(), Qt::LeftButton, {}, page.tabBar()->tabRect(1).center());
  // Taken once the bar's own press is done.
  EXPECT_TRUE(veltrano::ui::testing::guiUntil([&] { return noLan.peerTabModel.currentTab() == 1; }, 5000));
  EXPECT_EQ(core.argsOf("set_local_ux_option").back(), (QVariantList{"peer-tab-index", "1"}));
  EXPECT_FALSE(page.sortButton()->isHidden());
  // A right click anywhere on the bar's tabs is aimed here at position 0 and must open the menu
  // without switching tabs, so the current tab stays at 1.
  QTest::mouseClick(page.tabBar(), Qt::RightButton, {}, page.tabBar()->tabRect(0).center());
  ASSERT_NE(page.visibilityMenu(), nullptr);
  QStringList entries;
  for (auto* b : page.visibilityMenu()->findChildren<QPushButton*>()) entries << b->text();
  EXPECT_EQ(entries, QStringList({"☑ Recent sessions", "☑ Favorites", "☑ Address book", "☑ Accessible devices"}));
  QTest::mouseClick(page.visibilityMenu()->item(0), Qt::LeftButton);  // hide recent; the menu stays
  EXPECT_FALSE(noLan.peerTabModel.tabVisible()[0]);
  EXPECT_EQ(page.tabBar()->count(), 3);
  // The menu is asked for afresh in each poll and no pointer is kept from before the click, so the
  // check holds whether the menu is redrawn in place or replaced.
  ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return page.visibilityMenu() != nullptr && page.visibilityMenu()->item(0)->text() == "☐ Recent sessions"; }, 5000)) << "page.visibilityMenu() != nullptr && page.visibilityMenu()->item(0)->text() == \"☐ Recent sessions\"";
  page.visibilityMenu()->dismissAll();
  // The left Shift key held anywhere in the window is the range key.
  QTest::keyPress(page.tabBar(), Qt::Key_Shift);
  EXPECT_TRUE(noLan.peerTabModel.isShiftDown());
  QTest::keyRelease(page.tabBar(), Qt::Key_Shift);
  EXPECT_FALSE(noLan.peerTabModel.isShiftDown());
}

class PeerHeaderTest : public HomeListsTest {
 protected:
  // Builds the page on first use, so a test can set options, answers or peers beforehand.
  // Resetting page_ makes the next call build a new page that reads them again.
  PeerTabPage& page() {
    if (!page_) {
      page_ = std::make_unique<PeerTabPage>(engine, models, window.get());
      page_->resize(700, 400);
      window->show();
      settle();
    }
    return *page_;
  }
  // Finds the tab by its shown text, because positions shift when tabs are hidden. A text that is
  // not on the bar clicks nothing, and the checks after the call then fail.
  void clickTab(const QString& text) {
    QTabBar* bar = page().tabBar();
    for (int i = 0; i < bar->count(); ++i)
      if (bar->tabText(i) == text) QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
    settle();
  }
  QString stored(const QString& key) {
    QString last = "<none>";
    for (const auto& a : core.argsOf("set_local_ux_option"))
      if (a.value(0).toString() == key) last = a.value(1).toString();
    return last;
  }
  // A menu entry counts as disabled by the grey in its style sheet, not by the widget's enabled
  // state. A missing button gives false.
  static bool disabled(QPushButton* b) { return b != nullptr && b->styleSheet().contains("grey"); }
  static bool marked(PopupMenu* m, int i) { return m->item(i)->text().startsWith(QStringLiteral("\u2713")); }
  // As a member of the derived fixture, the page is destroyed before the models, the engine and
  // its parent window, all of which belong to the base fixtures.
  std::unique_ptr<PeerTabPage> page_;
};

// A favourite added from a recent card shows once the favourites tab opens: each plain tab asks
// the core for its list again whenever it is shown, and only then.
TEST_F(PeerHeaderTest, APlainTabAsksForItsListEachTimeItIsShown) {
  QStringList favs;
  // favs is captured by reference, so the ID appended later is in the reply to the next load.
  // Other calls, including option reads, get an empty answer.
  core.answer = [&](const QString& name, const QVariantList&) -> QVariant {
    if (name != "main_load_fav_peers") return {};
    QJsonArray a;
    for (const auto& id : favs) a << QJsonObject{{"id", id}};
    const QJsonObject event{{"name", "load_fav_peers"}, {"peers", QString(QJsonDocument(a).toJson())}};
    // The event is queued and not handled at once, so the list arrives after the load call has
    // returned. That is why clickTab settles before the cards are counted.
    QMetaObject::invokeMethod(window.get(), [this, event] { engine.platformFFI().tryHandle(event); }, Qt::QueuedConnection);
    return {};
  };
  auto loads = [this](const char* name) { return core.argsOf(name).size(); };
  page();
  // The counts are taken after the page is built, so whatever it loads while starting does not
  // enter the differences below.
  const size_t fav = loads("main_load_fav_peers"), recent = loads("main_load_recent_peers");
  const size_t lan = loads("main_load_lan_peers");
  favs << "123456789";
  clickTab("Favorites");
  EXPECT_EQ(loads("main_load_fav_peers"), fav + 1);
  ASSERT_EQ(page().view(1)->cards().size(), 1);
  clickTab("Favorites");  // already shown: no new load
  EXPECT_EQ(loads("main_load_fav_peers"), fav + 1);
  clickTab("Discovered");
  EXPECT_EQ(loads("main_load_lan_peers"), lan + 1);
  clickTab("Recent sessions");
  EXPECT_EQ(loads("main_load_recent_peers"), recent + 1);
  EXPECT_EQ(loads("main_load_fav_peers"), fav + 1);
}

TEST_F(PeerHeaderTest, StoredLookAndSortAreReadBackAndAnUnknownSortBecomesRemoteId) {
  struct Case {
    QString look, sort;
    int wantLook;
    QString wantSort, storedSort, glyph;
  };
  for (const Case& c : {Case{"1", "Remote Nonsense", 1, "Remote ID", "Remote ID", "☷"},
                        Case{"2", "Username", 2, "Username", "<none>", "☰"},
                        Case{"7", "", 2, "Remote ID", "Remote ID", "☰"},
                        Case{"x", "Status", 0, "Status", "<none>", "▦"}}) {
    // Drops the writes of the previous pass. Without this, stored() could return the "Remote ID"
    // written for the first case when the second one writes nothing.
    core.calls.clear();
    // The case is captured by value because core keeps the answer after this pass of the loop has
    // ended.
    core.answer = [c](const QString& name, const QVariantList& a) -> QVariant {
      if (name != "get_local_ux_option") return {};
      const QString k = a.value(0).toString();
      return k == "peer-card-ui-type" ? c.look : k == "peer-sorting" ? c.sort : QString();
    };
    HomeModels fresh(engine.platformFFI());
    PeerTabPage p(engine, fresh, window.get());
    EXPECT_EQ(fresh.listSettings.cardUiType, c.wantLook) << c.look.toStdString();
    EXPECT_EQ(fresh.listSettings.sort, c.wantSort) << c.sort.toStdString();
    EXPECT_EQ(stored("peer-sorting"), c.storedSort) << c.sort.toStdString();
    EXPECT_EQ(p.viewButton()->text(), c.glyph);
  }
}

TEST_F(PeerHeaderTest, RefreshToolsPullForcedAndSpinWhileTheBookLoads) {
  EXPECT_TRUE(page().abRefreshButton()->isHidden());
  EXPECT_TRUE(page().groupRefreshButton()->isHidden());
  EXPECT_TRUE(page().toggleTagsButton()->isHidden());
  clickTab("Address book");
  EXPECT_EQ(ab.edits, QStringList{"pull 0 1"});  // the tab's unforced load
  RefreshWidget* r = page().abRefreshButton();
  ASSERT_FALSE(r->isHidden());
  EXPECT_EQ(r->toolTip(), "Refresh");
  EXPECT_TRUE(page().groupRefreshButton()->isHidden());
  EXPECT_FALSE(page().toggleTagsButton()->isHidden());
  EXPECT_TRUE(page().webConsoleButton()->isHidden());  // no signed-in account behind this book
  QTest::mouseClick(r, Qt::LeftButton);
  // The first number is 1 for a pull by the button, where the tab's own load had 0.
  EXPECT_EQ(ab.edits.last(), "pull 1 0");
  EXPECT_EQ(r->turns(), 1);
  // turns() rises as soon as a turn begins, while shownTurns() follows the clock: half a turn's
  // time gives 0.5, and the full time gives 1.
  clock.advance(kRefreshTurnMs / 2);
  EXPECT_DOUBLE_EQ(r->shownTurns(), 0.5);
  clock.advance(kRefreshTurnMs / 2);
  EXPECT_DOUBLE_EQ(r->shownTurns(), 1);
  // The book starts loading: one turn, then one more after every turn while it lasts.
  ab.loading = true;
  emit ab.changed();
  EXPECT_EQ(r->turns(), 2);
  emit ab.changed();  // still loading: no extra turn
  EXPECT_EQ(r->turns(), 2);
  // Turn 2 began with the loading. As turns 2, 3 and 4 end while the book still loads, each starts
  // the next, so after three turn lengths the count is 5 and turn 5 has just begun.
  clock.advance(kRefreshTurnMs * 3);
  EXPECT_EQ(r->turns(), 5);
  ab.loading = false;
  emit ab.changed();
  // Turn 5 may finish once loading stops, so the icon comes to rest on a whole turn. The extra
  // time proves that no sixth one starts.
  clock.advance(kRefreshTurnMs * 3);  // the turn in progress ends, no more
  EXPECT_EQ(r->turns(), 5);
  EXPECT_DOUBLE_EQ(r->shownTurns(), 5);
  // Switching to the recent tab hides the ab tools again.
  clickTab("Recent sessions");
  EXPECT_TRUE(r->isHidden());
  EXPECT_TRUE(page().toggleTagsButton()->isHidden());
}

TEST_F(PeerHeaderTest, ToggleTagsStoresYThenEmptyOrNForACustomClient) {
  struct Case {
    QString before;
    bool custom;
    QString stored;
    bool hiddenAfter;
  };
  // Hiding the panel stores "Y". Showing it again stores an empty text for an ordinary client but
  // an explicit "N" for a custom one.
  for (const Case& c : {Case{"", false, "Y", true}, Case{"Y", false, "", false}, Case{"Y", true, "N", false}}) {
    // The old page goes before the options change, so clickTab builds a new one that reads both
    // values of this case.
    page_.reset();
    core.localOptions["hideAbTagsPanel"] = c.before;
    engine.customClient = c.custom;
    clickTab("Address book");
    QToolButton* t = page().toggleTagsButton();
    EXPECT_EQ(t->toolTip(), "Toggle Tags");
    EXPECT_EQ(t->isChecked(), c.before != "Y");  // highlighted while the panel shows
    QTest::mouseClick(t, Qt::LeftButton);
    settle();
    EXPECT_EQ(core.localOptions.value("hideAbTagsPanel"), c.stored) << c.before.toStdString() << c.custom;
    EXPECT_EQ(page().hideAbTagsPanel(), c.hiddenAfter);
    EXPECT_EQ(t->isChecked(), !c.hiddenAfter);
  }
}

TEST_F(PeerHeaderTest, SearchFieldSelectsOnFocusShowsItsHintOnlyUnfocusedAndCloseClearsIt) {
  QLineEdit* field = page().searchField();
  window->activateWindow();
  // Keyboard focus is given only in an active window, so the test stops here if the window does
  // not become active; the focus checks below would mean nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_FALSE(field->isVisible());
  QTest::mouseClick(page().searchButton(), Qt::LeftButton);
  settle();
  ASSERT_TRUE(field->isVisible());
  EXPECT_TRUE(page().searchButton()->isHidden());
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(field->placeholderText(), "");
  QTest::keyClicks(field, "12");
  EXPECT_EQ(models.listSettings.searchText, "12");
  // Focus is moved to another widget on purpose. The hint is set on losing focus even though the
  // field still holds "12", and that text must survive for the selection check that follows.
  page().viewButton()->setFocus();
  settle();
  EXPECT_EQ(field->placeholderText(), "Search ID");
  QTest::mouseClick(field, Qt::LeftButton);  // the click's caret does not undo the selection
  settle();
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(field->selectedText(), "12");
  EXPECT_EQ(page().searchCloseButton()->toolTip(), "Close");
  QTest::mouseClick(page().searchCloseButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(field->text(), "");
  EXPECT_EQ(models.listSettings.searchText, "");
  EXPECT_FALSE(field->isVisible());
  EXPECT_FALSE(page().searchButton()->isHidden());
}

TEST_F(PeerHeaderTest, ViewMenuStoresTheLookAndClosesSortMenuStoresTheKeyAndStays) {
  // The sort button is hidden on the recent tab, so the test needs a tab that has one.
  clickTab("Favorites");
  QTest::mouseClick(page().viewButton(), Qt::LeftButton, {}, QPoint(5, 7));
  settle();
  PopupMenu* view = page().viewMenu();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->overlayPos(), page().viewButton()->mapTo(window.get(), QPoint(5, 7)));  // where the press went down
  // A title and three looks. The title takes place 0, so item n stands for look n - 1: clicking
  // item 3 stores "2".
  ASSERT_EQ(view->itemCount(), 4);
  EXPECT_EQ(view->item(2)->toolTip(), "Small tiles");
  EXPECT_EQ(view->item(0)->objectName(), "Change view");
  EXPECT_TRUE(disabled(view->item(0)));
  EXPECT_EQ(QStringList({view->item(1)->objectName(), view->item(2)->objectName(), view->item(3)->objectName()}),
            QStringList({"Big tiles", "Small tiles", "List"}));
  EXPECT_TRUE(marked(view, 1));
  EXPECT_FALSE(disabled(view->item(3)));
  QTest::mouseClick(view->item(3), Qt::LeftButton);
  settle();
  EXPECT_EQ(stored("peer-card-ui-type"), "2");
  EXPECT_EQ(models.listSettings.cardUiType, 2);
  EXPECT_EQ(page().viewButton()->text(), "☰");
  EXPECT_EQ(page().viewMenu(), nullptr);
  // A fixed look: the choices are greyed, the title stays as it is.
  core.answer = [](const QString& name, const QVariantList& a) -> QVariant {
    // Reports just the look as fixed. The sort key stays free, which the second half of the test
    // depends on.
    if (name == "main_is_option_fixed") return a.value(0).toString() == "peer-card-ui-type";
    return {};
  };
  QTest::mouseClick(page().viewButton(), Qt::LeftButton);
  settle();
  ASSERT_NE(page().viewMenu(), nullptr);
  EXPECT_TRUE(marked(page().viewMenu(), 3));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(disabled(page().viewMenu()->item(i))) << i;
  page().viewMenu()->dismissAll();
  settle();

  QTest::mouseClick(page().sortButton(), Qt::LeftButton);
  settle();
  PopupMenu* sort = page().sortMenu();
  ASSERT_NE(sort, nullptr);
  ASSERT_EQ(sort->itemCount(), 5);
  EXPECT_EQ(sort->item(0)->objectName(), "Sort by");
  EXPECT_TRUE(disabled(sort->item(0)));
  EXPECT_TRUE(marked(sort, 1));  // "Remote ID", the order a list stores when none was
  QTest::mouseClick(sort->item(3), Qt::LeftButton);
  settle();
  EXPECT_EQ(stored("peer-sorting"), "Username");
  EXPECT_EQ(models.listSettings.sort, "Username");
  // The menu is asked for again after the click and not read through the earlier pointer, so the
  // check does not depend on the same object surviving a change of the mark.
  ASSERT_NE(page().sortMenu(), nullptr);  // still open, the mark moved
  EXPECT_TRUE(page().sortMenu()->isVisible());
  EXPECT_TRUE(marked(page().sortMenu(), 3));
  EXPECT_FALSE(marked(page().sortMenu(), 1));
  QTest::mouseClick(page().sortMenu()->item(4), Qt::LeftButton);
  settle();
  EXPECT_EQ(stored("peer-sorting"), "Status");
  ASSERT_NE(page().sortMenu(), nullptr);
  QTest::mouseClick(page().sortMenu()->item(0), Qt::LeftButton);  // the title closes it and stores nothing
  settle();
  EXPECT_EQ(page().sortMenu(), nullptr);
  EXPECT_EQ(stored("peer-sorting"), "Status");
}

// Switching the look rebuilds every tab's list: the empty ones behind must not make the shown
// tab look empty (its select button stays), and a list row spans the list's width.
TEST_F(PeerHeaderTest, ListRowsSpanTheWidthAndHiddenTabsLeaveTheShownTabsPeers) {
  // Loaded before the page exists, so the first cards come from rows already in the model.
  loadRecent({"111222333", "444555666"});
  page();
  ASSERT_EQ(page().view(0)->cards().size(), 2);
  EXPECT_FALSE(page().selectButton()->isHidden());
  QTest::mouseClick(page().viewButton(), Qt::LeftButton);
  settle();
  ASSERT_NE(page().viewMenu(), nullptr);
  QTest::mouseClick(page().viewMenu()->item(3), Qt::LeftButton);  // "List"
  settle();
  EXPECT_EQ(models.peerTabModel.currentTabCachedPeers().size(), 2);
  EXPECT_FALSE(page().selectButton()->isHidden());
  QWidget* viewport = page().view(0)->findChild<QScrollArea*>()->viewport();
  for (PeerCard* c : page().view(0)->cards()) {
    // The 20 pixels are slack, so that the row has to span the viewport without matching its width
    // exactly.
    EXPECT_GE(c->width(), viewport->width() - 20);
    EXPECT_EQ(c->height(), 45);
  }
  // Back to big tiles: 220 wide again.
  QTest::mouseClick(page().viewButton(), Qt::LeftButton);
  settle();
  QTest::mouseClick(page().viewMenu()->item(1), Qt::LeftButton);
  settle();
  for (PeerCard* c : page().view(0)->cards()) EXPECT_EQ(c->width(), 220);
  // A tab shown again reports its own list: empty favourites hide the select button.
  clickTab("Favorites");
  EXPECT_TRUE(models.peerTabModel.currentTabCachedPeers().isEmpty());
  EXPECT_TRUE(page().selectButton()->isHidden());
  clickTab("Recent sessions");
  EXPECT_EQ(models.peerTabModel.currentTabCachedPeers().size(), 2);
  EXPECT_FALSE(page().selectButton()->isHidden());
}

TEST_F(HomeListsTest, SuggestionQueriesAreDebouncedAndAnsweredDotsTurn) {
  // One of the four sources is null. The loader has to skip it and still give the two recent
  // peers.
  AllPeersLoader loader(engine.platformFFI(), clock, {&models.recentPeersModel, &models.lanPeersModel, &ab, nullptr});
  loader.init({});
  loadRecent({"111", "112"});
  ASSERT_EQ(loader.peers().size(), 2);
  loader.queryOnlines({loader.peers()[0]});
  clock.advance(200);
  // The first request would be due at 300 ms. This one, at 200 ms, moves that to 500 ms, so
  // nothing is sent at 499 and one query goes out at 500. It carries the later list with both IDs,
  // not the earlier one with 111 alone.
  loader.queryOnlines(loader.peers());  // another keystroke restarts the wait
  clock.advance(299);
  EXPECT_EQ(queries(), 0);
  clock.advance(1);
  ASSERT_EQ(queries(), 1);
  EXPECT_EQ(core.argsOf("query_onlines")[0][0].toStringList(), QStringList({"111", "112"}));
  QCoreApplication::processEvents();  // the answer of the query
  loader.queryOnlines(loader.peers());
  clock.advance(4000);
  EXPECT_EQ(queries(), 1);  // the same set within 5 s
  clock.advance(2000);
  // By now 6 s have passed since the first query, so the same set may be asked again. It still
  // waits the 300 ms of the debounce before it goes out.
  loader.queryOnlines(loader.peers());
  clock.advance(300);
  EXPECT_EQ(queries(), 2);
  // The answer: 111 online, then offline.
  engine.platformFFI().tryHandle(QJsonObject{{"name", "callback_query_onlines"}, {"onlines", "111"}, {"offlines", ""}});
  EXPECT_TRUE(loader.peers()[0]->online);
  // The dot is read from a tile built after the answer, here and again below, so the test covers
  // the colour at construction and not the repainting of an existing tile.
  AutocompletePeerTile tile(engine, loader.peers()[0], &ab, {});
  EXPECT_EQ(tile.dot()->color(), kOnlineColor);
  engine.platformFFI().tryHandle(QJsonObject{{"name", "callback_query_onlines"}, {"onlines", ""}, {"offlines", "111"}});
  EXPECT_FALSE(loader.peers()[0]->online);
  AutocompletePeerTile again(engine, loader.peers()[0], &ab, {});
  EXPECT_EQ(again.dot()->color(), kOfflineColor);
  // After clear() the loader still holds its peers but no longer follows online answers, so 111
  // stays offline although the next event names it online.
  loader.clear();
  engine.platformFFI().tryHandle(QJsonObject{{"name", "callback_query_onlines"}, {"onlines", "111"}});
  EXPECT_FALSE(loader.peers()[0]->online);
}

TEST_F(HomeListsTest, RecentKeepsTheCoresOrderAndAtMost1000CardsShow) {
  QStringList ids;
  // Counts down from 1500, an order that an ascending sort by ID would break. The first two cards
  // therefore show that the list is left as it was sent.
  for (int i = 1500; i > 0; --i) ids << QString::number(i);
  loadRecent(ids);
  PeersView recent(engine, models, models.recentPeersModel, PeerTabIndex::recent);
  ASSERT_EQ(recent.cards().size(), kMaxPeerCards);
  EXPECT_EQ(recent.cards()[0]->peer()->id, "1500");
  EXPECT_EQ(recent.cards()[1]->peer()->id, "1499");
  // Another list sorts by "Remote ID" (and stores it when none was stored).
  engine.platformFFI().tryHandle(QJsonObject{
      {"name", "load_fav_peers"}, {"peers", R"([{"id":"9"},{"id":"3","alias":"zed"},{"id":"5"}])"}});
  PeersView fav(engine, models, models.favoritePeersModel, PeerTabIndex::fav);
  QStringList order;
  for (auto* c : fav.cards()) order << c->peer()->id;
  // "Remote ID" sorts by the shown name, not the bare ID: peer 3 has the alias "zed", which comes
  // after "5" and "9".
  EXPECT_EQ(order, QStringList({"5", "9", "3"}));
  EXPECT_EQ(models.listSettings.sort, "Remote ID");
}

// The recent list as the core sends it: [id, alias] pairs.
class PeerRowsTest : public PeerHeaderTest {
 protected:
  void send(const QJsonArray& peers) {
    engine.platformFFI().tryHandle(
        QJsonObject{{"name", "load_recent_peers"}, {"peers", QString(QJsonDocument(peers).toJson())}});
    settle();
  }
  // Takes pairs of ID and alias and hands them to the array form above, which also settles, so
  // cards can be read straight after.
  void send(const QList<std::pair<QString, QString>>& list) {
    QJsonArray a;
    for (const auto& [id, alias] : list) a << QJsonObject{{"id", id}, {"alias", alias}};
    send(a);
  }
  QList<PeerCard*> cards() { return page().view(0)->cards(); }
  static QString title(PeerCard* c) { return c->findChild<ElidedLabel*>("card-title")->fullText(); }
  // Signals of the model since the last call: removed, inserted, changed, moved, reset.
  std::array<qsizetype, 5> told() {
    std::array<qsizetype, 5> out{removed.count(), inserted.count(), changed.count(), moved.count(), reset.count()};
    // Clearing makes every call report just the signals since the call before. The checks
    // therefore depend on told() being called after each step.
    for (QSignalSpy* s : {&removed, &inserted, &changed, &moved, &reset}) s->clear();
    return out;
  }
  using Told = std::array<qsizetype, 5>;
  Peers& rows = models.recentPeersModel;
  // The spies attach while the fixture is built, before any list is sent. The model they watch
  // belongs to a base fixture, so it exists already and outlives them.
  QSignalSpy removed{&rows, &QAbstractItemModel::rowsRemoved}, inserted{&rows, &QAbstractItemModel::rowsInserted},
      changed{&rows, &QAbstractItemModel::dataChanged}, moved{&rows, &QAbstractItemModel::layoutChanged},
      reset{&rows, &QAbstractItemModel::modelReset};
};

TEST_F(PeerRowsTest, AReloadTellsTheRowsThatChangedAndTheOtherCardsStay) {
  send({{"1", "one"}, {"2", "two"}, {"3", "same"}, {"4", "same"}});
  ASSERT_EQ(cards().size(), 4);  // the same alias on two ids is two rows
  // Discards the signals of the first load, so that the next count covers the reload alone.
  told();
  // Keeps the card pointers themselves. Equal pointers later prove that the same widget stayed,
  // where equal texts could also come from a rebuilt card.
  const QList<PeerCard*> before = cards();
  send({{"1", "one"}, {"2", "renamed"}, {"3", "same"}, {"4", "same"}});
  EXPECT_EQ(told(), (Told{0, 0, 1, 0, 0}));
  ASSERT_EQ(cards().size(), 4);
  EXPECT_EQ(title(cards()[1]), "renamed");
  EXPECT_EQ(cards()[0], before[0]);
  EXPECT_EQ(cards()[2], before[2]);
  EXPECT_EQ(cards()[3], before[3]);
  // An online answer turns one dot on the same card.
  engine.platformFFI().tryHandle(QJsonObject{{"name", "callback_query_onlines"}, {"onlines", "3"}, {"offlines", ""}});
  EXPECT_EQ(told(), (Told{0, 0, 1, 0, 0}));
  EXPECT_EQ(cards()[2], before[2]);
  EXPECT_EQ(cards()[2]->dot()->color(), kOnlineColor);
  // Taken again because the test does not promise that the renamed row kept its card. Peers 1, 3
  // and 4 are at places 0, 2 and 3 here.
  const QList<PeerCard*> kept = cards();
  send({{"1", "one"}, {"3", "same"}, {"4", "same"}});
  EXPECT_EQ(told(), (Told{1, 0, 0, 0, 0}));
  EXPECT_EQ(cards(), QList<PeerCard*>({kept[0], kept[2], kept[3]}));
  EXPECT_EQ(cards()[1]->dot()->color(), kOnlineColor);  // the flag survives the reload
  // A new id sent twice is one row; the core's new order moves the cards.
  send({{"4", "same"}, {"5", "five"}, {"1", "one"}, {"5", "five again"}, {"3", "same"}});
  // Peer 5 is one insertion, and going from 1, 3, 4 to 4, 5, 1, 3 is one layout change. No card is
  // removed, and of the two entries for 5 the first one sets the title.
  EXPECT_EQ(told(), (Told{0, 1, 0, 1, 0}));
  ASSERT_EQ(cards().size(), 4);
  EXPECT_EQ(cards()[0], kept[3]);
  EXPECT_EQ(title(cards()[1]), "five");
  EXPECT_EQ(cards()[2], kept[0]);
  EXPECT_EQ(cards()[3], kept[2]);
  // The same rows as before, without the repeated entry, so there is no difference to tell and no
  // signal is sent.
  send({{"4", "same"}, {"5", "five"}, {"1", "one"}, {"3", "same"}});
  EXPECT_EQ(told(), (Told{0, 0, 0, 0, 0}));
}

TEST_F(PeerRowsTest, AHostileListStaysCappedKeyedAndWithoutIdlessRows) {
  QJsonArray huge;
  // The remainder gives kMaxPeerRows + 10 distinct IDs, and the last 40 entries repeat 0 to 39.
  // The list must stop at kMaxPeerRows, so the ten IDs from kMaxPeerRows upwards have no row and
  // rowOf gives -1 for them.
  for (int i = 0; i < kMaxPeerRows + 50; ++i) huge << QJsonObject{{"id", QString::number(i % (kMaxPeerRows + 10))}};
  send(huge);
  EXPECT_EQ(rows.rowCount(), kMaxPeerRows);
  EXPECT_EQ(cards().size(), kMaxPeerCards);
  EXPECT_EQ(rows.rowOf(QString::number(kMaxPeerRows - 1)), kMaxPeerRows - 1);
  EXPECT_EQ(rows.rowOf(QString::number(kMaxPeerRows)), -1);
  told();
  // Of these five entries one row remains: three have no ID or an empty one, and the second 7
  // repeats the first. An alias or a hostname does not make up for a missing ID.
  send(QJsonArray{QJsonObject{}, QJsonObject{{"alias", "no id"}}, QJsonObject{{"id", "7"}}, QJsonObject{{"id", "7"}},
                  QJsonObject{{"id", ""}, {"hostname", "h"}}});
  ASSERT_EQ(rows.rowCount(), 1);
  EXPECT_EQ(rows.data(rows.index(0), Peers::IdRole).toString(), "7");
  ASSERT_EQ(cards().size(), 1);
  // Without an alias the title falls back to the ID.
  EXPECT_EQ(title(cards()[0]), "7");
  EXPECT_EQ(told()[4], 0);  // rows went, never a reset
}

// Query times in ms from `from`, over two minutes of 300 ms ticks.
std::vector<qint64> queryTimes(testing::ManualClock& clock, const testing::RecordingCore& core, qint64 from) {
  std::vector<qint64> at;
  for (int i = 0; i < 400; ++i) {
    const auto before = core.argsOf("query_onlines").size();
    // A query is dated by the end of the tick in which it was sent, so the times are multiples of
    // 300 ms counted from a start on a tick. Two queries within one tick would give one entry.
    clock.advance(kOnlineLoopTickMs);
    if (core.argsOf("query_onlines").size() > before) at.push_back(clock.nowMs() - from);
  }
  return at;
}

TEST_F(HomeListsTest, OnThePublicServerASettledVisibleSetIsQueriedThenThreeTimesMore) {
  // Set before the view is built. This reply is what separates the test from the one below, where
  // the queries do not run out.
  core.answers["main_is_using_public_server"] = true;
  QStringList ids;
  for (int i = 10; i < 60; ++i) ids << QString::number(i);
  loadRecent(ids);
  models.listSettings.cardUiType = static_cast<int>(PeerUiType::list);
  PeersView view(engine, models, models.recentPeersModel, PeerTabIndex::recent, {}, window.get());
  view.resize(400, 200);
  window->show();
  QCoreApplication::processEvents();
  EXPECT_EQ(queries(), 1);  // the load: every shown peer
  // Narrows the current peers from the fifty loaded to the cards in the small viewport. The change
  // of set starts the settling time, so the clock is read right after it.
  view.updateVisible();
  ASSERT_LT(view.curPeers().size(), 50);  // only the cards on screen
  const qint64 changed = clock.nowMs();
  const auto at = queryTimes(clock, core, changed);
  // Settled after a second; the periodic rule is due at the next tick, then 20 s and 40 s later.
  ASSERT_EQ(at.size(), 4u);
  // The second has passed at 1000 ms, but the loop acts on its ticks, and the first tick after
  // that is at 1200.
  EXPECT_EQ(at[0], 1200);
  EXPECT_EQ(at[1], 1500);
  EXPECT_EQ(at[2], 21600);  // the first tick at least 20 s later
  // Twenty seconds after 21600 is 41600, which falls between two ticks, so the query goes out at
  // 41700.
  EXPECT_EQ(at[3], 41700);
  // The periodic query asks for the cards on screen and not for the whole list.
  EXPECT_EQ(core.argsOf("query_onlines").back()[0].toStringList().size(), view.curPeers().size());
  // Without focus nothing periodic; focus brings it back.
  view.onWindowBlur();
  // Two minutes of ticks pass without a query, although the visible set is still the same and the
  // window is still shown.
  EXPECT_TRUE(queryTimes(clock, core, clock.nowMs()).empty());
  view.onWindowFocus();
  // Focus gives the three periodic queries again but not a fourth: the visible set has not
  // changed, so there is no settled query this time.
  EXPECT_EQ(queryTimes(clock, core, clock.nowMs()).size(), 3u);
}

TEST_F(HomeListsTest, OnAnOwnServerTheQueriesGoOnEverySixSeconds) {
  core.answers["main_is_using_public_server"] = false;
  loadRecent({"1"});
  PeersView view(engine, models, models.recentPeersModel, PeerTabIndex::recent);
  QCoreApplication::processEvents();
  const int start = queries();
  clock.advance(60000);
  // One query in 6 s makes ten in a minute. Nine is allowed as well, because the time of the first
  // one is not fixed here. Either number is well above the few queries sent on the public server.
  EXPECT_GE(queries() - start, 9);
  EXPECT_LE(queries() - start, 10);
}

class CardsTest : public HomeListsTest {
 protected:
  // Flattens a menu into texts that can be compared in one go. A divider becomes "-", and a
  // submenu becomes its title with its own entries in brackets, joined by "|" and built by the
  // same method.
  QStringList menuTexts(std::vector<MenuEntry> entries) {
    QStringList out;
    for (const auto& e : entries) {
      if (e.kind == MenuEntry::Kind::divider) out << "-";
      else if (e.kind == MenuEntry::Kind::subMenu) out << e.text + "[" + menuTexts(e.entries).join("|") + "]";
      else out << e.text;
    }
    return out;
  }
};

TEST_F(CardsTest, ThirtyTagsGiveTwentyFiveDotsAndAllInTheTooltip) {
  auto p = peer("42");
  for (int i = 0; i < 30; ++i) p->tags << QString("t%1").arg(i);
  PeerCard card(engine, models, p, PeerTabIndex::ab, PeerUiType::grid);
  ASSERT_NE(card.tagDots(), nullptr);
  EXPECT_EQ(card.tagDots()->count(), 25);
  // The dots stop at 25, but the tool tip lists the tags to the last one, t29. The closing tag at
  // the end shows that the tip is rich text, so the tags inside it have to be escaped.
  EXPECT_TRUE(card.toolTip().endsWith("t28, t29</p>"));
  EXPECT_TRUE(card.toolTip().contains(">Tags: t0, "));
}

TEST_F(CardsTest, HostileNamesShowAsCappedPlainText) {
  auto p = peer("42");
  // The alias is 5011 characters long, well over the limit, so the title must be cut to exactly
  // kMaxPeerTextLength. The markup at its front stays visible as text because the label's format
  // is plain.
  p->alias = "<img src=x>" + QString(5000, 'a');
  p->username = "<b>u</b>";
  p->hostname = "h\nost";
  PeerCard card(engine, models, p, PeerTabIndex::recent, PeerUiType::list);
  auto* title = card.findChild<ElidedLabel*>("card-title");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->fullText().size(), kMaxPeerTextLength);
  // The line break in the hostname becomes a space, which keeps the line single, while the angle
  // brackets of the username stay as typed.
  EXPECT_EQ(card.findChild<ElidedLabel*>("card-second-line")->fullText(), "<b>u</b>@h ost");
}

// Every text of a peer on its card, and each tool tip, passes the filter of
// foreign texts; "Office-PC \u202Etxt.exe" reads as stored.
TEST_F(CardsTest, HostilePeerTextsShowOnOneLineInStoredOrderWithPlainToolTips) {
  for (const HostileText& h : hostileTexts()) {
    auto p = peer("42");
    // The same text goes into every field the card shows, so one card per text covers the title,
    // the second line, the note and the tool tips.
    p->alias = p->hostname = p->note = p->platform = h.text;
    p->username = h.text;
    p->tags = QStringList{h.text};
    PeerCard card(engine, models, p, PeerTabIndex::ab, PeerUiType::list);
    const QString title = card.findChild<ElidedLabel*>("card-title")->fullText();
    expectPlainLine(title, kMaxPeerTextLength, h);
    // An empty shown means that the sample names no exact result; such a text gets the general
    // checks alone.
    if (!h.shown.isEmpty()) {
      EXPECT_EQ(title, h.shown) << h.why;
    }
    for (const char* name : {"card-second-line", "card-note"}) {
      auto* l = card.findChild<ElidedLabel*>(name);
      ASSERT_NE(l, nullptr) << name;
      expectPlainLine(l->fullText(), kMaxPeerTextLength, h);
      expectPlainToolTip(l->toolTip(), h);
    }
    expectPlainToolTip(card.toolTip(), h);
    for (auto* w : card.findChildren<QWidget*>("platform-block")) expectPlainToolTip(w->toolTip(), h);
  }
}

// A big tile's user and host line sits centred under the picture, drawn
// lighter than the block it is on (white over the block's colour).
TEST_F(CardsTest, ABigTileCentresItsSecondLineInWhiteOnTheBlock) {
  auto p = peer("42");
  p->username = "user";
  p->hostname = "host";
  PeerCard card(engine, models, p, PeerTabIndex::recent, PeerUiType::grid);
  card.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
  auto* second = card.findChild<ElidedLabel*>("card-second-line");
  auto* block = card.findChild<QWidget*>("platform-block");
  ASSERT_TRUE(second && block);
  const QImage shot = card.grab().toImage();
  // The label's place is translated into the card's coordinates, because the picture was taken of
  // the whole card.
  const QRect line(second->mapTo(&card, QPoint(0, 0)), second->size());
  // The block's colour is sampled one pixel inside the corner of the label, where the centred text
  // does not reach. Every pixel that differs from it then counts as text.
  const QColor ground = shot.pixelColor(line.left() + 1, line.top() + 1);
  // left starts past the right edge and right before the left one. If no text pixel is found they
  // stay crossed, and the check after the loop reports that nothing was drawn.
  int left = shot.width(), right = -1, darkest = 255;
  for (int y = line.top(); y <= line.bottom(); ++y) {
    for (int x = line.left(); x <= line.right(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c == ground) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      darkest = std::min(darkest, qGray(c.rgb()));
    }
  }
  ASSERT_GE(right, left) << "no text drawn";
  // White text blended into the block at its edges gives shades between the two, so nothing should
  // be darker than the block. Eight grey levels are allowed for rounding.
  EXPECT_GE(darkest, qGray(ground.rgb()) - 8) << "the text is darker than the block";
  // Compares the middle of the drawn pixels, not of the label, with the middle of the block. A
  // label that is centred but holds left-aligned text would fail.
  EXPECT_LE(std::abs((left + right) / 2 - block->mapTo(&card, block->rect().center()).x()), 3)
      << left << ".." << right;
}

// In the small tile and the list row the host line under the title is dimmed.
TEST_F(CardsTest, SmallTilesAndListRowsDimTheirHostLineUnderTheTitle) {
  // Returns the lowest grey value inside the label's rectangle, which for dark text on a light
  // card is the text colour at its strongest.
  const auto darkest = [](const QImage& shot, const QWidget* card, const QWidget* label) {
    const QRect r(label->mapTo(card, QPoint(0, 0)), label->size());
    int least = 255;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) least = std::min(least, qGray(shot.pixel(x, y)));
    return least;
  };
  for (const PeerUiType look : {PeerUiType::tile, PeerUiType::list}) {
    auto p = peer("42");
    p->username = "user";
    p->hostname = "host";
    PeerCard card(engine, models, p, PeerTabIndex::recent, look);
    card.resize(300, card.height());
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    const QImage shot = card.grab().toImage();
    const int title = darkest(shot, &card, card.findChild<ElidedLabel*>("card-title"));
    const int second = darkest(shot, &card, card.findChild<ElidedLabel*>("card-second-line"));
    // The host line has to be more than 40 grey levels lighter than the title. With a title at 30,
    // for example, it must be above 70.
    EXPECT_GT(second, title + 40) << static_cast<int>(look) << ": " << title << " vs " << second;
  }
}

// The coloured block shows the platform's picture in every look, no letter.
TEST_F(CardsTest, EveryLookShowsThePlatformsPicture) {
  struct Case {
    const char* platform;
    const char* asset;
  };
  for (const PeerUiType look : {PeerUiType::grid, PeerUiType::tile, PeerUiType::list}) {
    for (const Case& c : {Case{"Linux", "assets/linux.svg"}, Case{"Mac OS", "assets/mac.svg"},
                          Case{"Windows", "assets/win.svg"}, Case{"Android", "assets/android.svg"}}) {
      auto p = peer("42");
      p->platform = c.platform;
      PeerCard card(engine, models, p, PeerTabIndex::recent, look);
      auto* image = card.findChild<QLabel*>("platformImage");
      ASSERT_NE(image, nullptr) << c.platform;
      // The asset property names the file behind the picture, so the test can tell the platforms
      // apart without comparing pixels. The pixmap check after it shows that the file was really
      // loaded.
      EXPECT_EQ(image->property("asset").toString(), c.asset);
      EXPECT_FALSE(image->pixmap().isNull());
      const int side = look == PeerUiType::grid ? 60 : 30;
      EXPECT_EQ(image->size(), QSize(side, side));
      for (auto* l : card.findChildren<QLabel*>()) EXPECT_NE(l->text(), QString(c.platform).left(1)) << c.platform;
    }
  }
}

TEST_F(CardsTest, ConnectionEntriesByAliasAndPlatform) {
  auto p = peer("123");
  p->alias = "desk";
  p->platform = "Windows";
  // With an alias set, the first entry adds the ID, since the card's title no longer shows it.
  // Windows also gets the administrator terminal and TCP tunneling. The submenu repeats the
  // entries above the divider, with a plain "Connect".
  EXPECT_EQ(menuTexts(peerConnectionMenuEntries(engine, models, p, PeerTabIndex::recent)),
            QStringList({"Connect 123", "Transfer file", "View camera", "Terminal (beta)",
                         "Terminal (Run as administrator) (beta)", "TCP tunneling", "-",
                         "Request approval[Connect|Transfer file|View camera|Terminal (beta)|Terminal (Run as "
                         "administrator) (beta)|TCP tunneling]"}));
  // Without an alias the first entry is just "Connect". Android loses the administrator terminal
  // and the tunneling entry, both in the main list and in the submenu.
  p->alias.clear();
  p->platform = "Android";
  EXPECT_EQ(menuTexts(peerConnectionMenuEntries(engine, models, p, PeerTabIndex::recent)),
            QStringList({"Connect", "Transfer file", "View camera", "Terminal (beta)", "-",
                         "Request approval[Connect|Transfer file|View camera|Terminal (beta)]"}));
}

TEST_F(CardsTest, SharedBooksPassTheirDefaultPasswordThePersonalBookNone) {
  engine.currentDesktopType = DesktopType::main;
  auto p = peer("555");
  p->password = "own";
  ab.name = kMyAddressBook;
  connectInPeerTab(engine, models, *p, PeerTabIndex::ab);
  settle();  // the session opens on the core's answer about the ID
  ab.name = "team";
  ab.defaultPassword = "shared-default";
  // The peer's own password is removed, so the one found in the second session can only be the
  // book's default.
  p->password.clear();
  connectInPeerTab(engine, models, *p, PeerTabIndex::ab);
  settle();
  // Each connect was settled before the next, so the personal session is entry 0 and the shared
  // one entry 1.
  ASSERT_EQ(hostWindow.created.size(), 2);
  const QJsonObject personal = QJsonDocument::fromJson(hostWindow.created[0].toUtf8()).object();
  // Accepts a password that is absent, null or empty, since all three mean that none was passed.
  // The peer's own "own" must not turn up here.
  EXPECT_FALSE(personal.value("password").isString() && !personal.value("password").toString().isEmpty());
  EXPECT_FALSE(personal.value("isSharedPassword").toBool());
  const QJsonObject shared = QJsonDocument::fromJson(hostWindow.created[1].toUtf8()).object();
  EXPECT_EQ(shared.value("password").toString(), "shared-default");
  EXPECT_TRUE(shared.value("isSharedPassword").toBool());
}

}  // namespace
}  // namespace veltrano::ui
