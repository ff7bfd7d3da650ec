/*
 * Drives a tab controller and the tab bar drawn over it with simulated clicks, wheel turns and
 * window events, then checks selection, callbacks, pages and window calls. A typical test fills a
 * controller, builds a DesktopTab that refers to it, and reads either the widgets found by object
 * name or the records kept by the fixture's fakes. The controller is declared before the bar, so
 * it is destroyed after it. Delays are crossed by advancing the fixture's clock, which lets a test
 * stand one millisecond before a limit and then on it.
 */
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QWheelEvent>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/widgets/small_controls.hpp"
#include "ui/desktop/widgets/tabbar/close_confirm_dialog.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"

namespace veltrano::ui::testing {
namespace {

// The label equals the key, so one string names the tab in callbacks, labels and drop-down
// entries. With onClose empty, a press on the tab's close button removes the tab through the
// controller; tests that need an own close handler build their TabInfo by hand.
TabInfo tab(const QString& key, QWidget* page = nullptr) {
  return {.key = key, .label = key, .selectedIcon = {}, .unselectedIcon = {}, .closable = true, .onClose = {},
          .onTap = {}, .page = page};
}

// Turns the controller's callbacks into strings in one list, so a single comparison checks their
// number, order and arguments.
class TabTest : public UiFixture {
 protected:
  // Returns a controller already filled with the keys in order. Adding a new tab selects it, so
  // the last key is the selected one afterwards; tests that need another tab jump to it first.
  std::unique_ptr<DesktopTabController> controller(DesktopTabType type, const QStringList& keys = {}) {
    auto c = std::make_unique<DesktopTabController>(engine, type);
    c->onRemoved = [this](int i, const QString& k) { callbacks << QString("removed %1 %2").arg(i).arg(k); };
    c->onSelected = [this](const QString& k) { callbacks << "selected " + k; };
    for (const auto& k : keys) c->add(tab(k));
    // Drops whatever the filling reported, so that a test sees just the callbacks it caused
    // itself.
    callbacks.clear();
    return c;
  }
  QStringList callbacks;
};

TEST_F(TabTest, AddingAnExistingKeySelectsItCallingOnSelectedOnlyInOneSidedBuilds) {
  for (auto [incoming, outgoing] : {std::pair{false, false}, {true, false}, {false, true}}) {
    core.incomingOnly = incoming;
    core.outgoingOnly = outgoing;
    auto c = controller(DesktopTabType::remoteScreen, {"A", "B"});
    // B, at index 1, was added last and is selected. Adding A again must not make a third tab but
    // move the selection to index 0; the callback is expected when either flag is set.
    c->add(tab("A"));
    EXPECT_EQ(c->length(), 2);
    EXPECT_EQ(c->selected(), 0);
    EXPECT_EQ(callbacks, (incoming || outgoing) ? QStringList{"selected A"} : QStringList{}) << incoming << outgoing;
  }
}

TEST_F(TabTest, RemovingKeepsOrMovesTheSelection) {
  // The tabs are A, B, C, D at 0 to 3. Removing a tab before the selected one shifts the index
  // with it: with B selected at 1, removing A leaves B at 0. Removing the selected tab moves to
  // its left neighbour, as from D to C, except for the first, where the right neighbour B takes
  // over.
  struct Case {
    int selected;
    QString removed;
    QString expected;
  } cases[] = {
      {1, "C", "B"}, {1, "D", "B"}, {1, "B", "A"}, {1, "A", "B"}, {3, "D", "C"}, {0, "A", "B"},
  };
  for (const auto& c : cases) {
    auto ctl = controller(DesktopTabType::remoteScreen, {"A", "B", "C", "D"});
    ctl->jumpTo(c.selected, false);
    ctl->closeBy(c.removed);
    ASSERT_EQ(ctl->length(), 3);
    // Compared by key and not by index, since the same index names another tab once something
    // before it is gone.
    EXPECT_EQ(ctl->tabs()[static_cast<size_t>(ctl->selected())].key, c.expected)
        << "selected " << c.selected << " removed " << c.removed.toStdString();
  }
}

TEST_F(TabTest, EdgesOfJumpRemoveAndClear) {
  auto c = controller(DesktopTabType::remoteScreen, {"A", "B"});
  // The accepted range includes the length itself: with two tabs, -1 is refused and 2 is taken. No
  // tab stands at 2, so the selection changes without a callback. Code that indexes tabs() with
  // selected() has to allow for this.
  EXPECT_FALSE(c->jumpTo(-1));
  EXPECT_TRUE(c->jumpTo(c->length()));
  EXPECT_EQ(c->selected(), 2);
  EXPECT_TRUE(callbacks.isEmpty());
  c->remove(-1);
  c->remove(c->length());
  // clear() empties the list without reporting the tabs as removed, and it leaves the selected
  // index as it was, here 2 with no tabs left.
  c->clear();
  EXPECT_EQ(c->length(), 0);
  EXPECT_EQ(c->selected(), 2);
  EXPECT_TRUE(callbacks.isEmpty());
  c->closeBy();
  EXPECT_TRUE(callbacks.isEmpty());
  c->add(tab("only"));
  c->remove(0);
  // Removing the last remaining tab reports the removal alone; there is no tab left to report as
  // selected.
  EXPECT_EQ(callbacks, QStringList{"removed 0 only"});
}

TEST_F(TabTest, TapsOnTheBarWithinTheDoubleClickTimeMaximise) {
  // The two clicks must be less than 500 ms apart: 499 counts as a double-click, 500 does not. The
  // third case is well within the time, but its window does not offer maximising.
  for (auto [type, gap, maximises] : {std::tuple{DesktopTabType::remoteScreen, 499, true},
                                      {DesktopTabType::remoteScreen, 500, false},
                                      {DesktopTabType::cm, 100, false}}) {
    auto c = controller(type, {"A"});
    DesktopTab bar(engine, *c, {.showMaximize = type != DesktopTabType::cm, .tail = nullptr, .onWindowCloseButton = {},
                                .labelGetter = {}, .maxLabelWidth = 200, .selectedBorderColor = {},
                                .tabMenuBuilder = {}, .tooltip = {}, .labelLeading = {}, .labelTrailing = {}});
    // The fakes live in the fixture and are shared by the three cases. The first case leaves the
    // window maximised, which would spoil the next one without this reset.
    controls.maximized = false;
    state.setMaximized(false);
    bar.resize(800, 400);
    QWidget* empty = bar.findChild<QWidget*>("tabStripContent");
    // Five pixels from the right end is past the one short tab, so the click meets the empty part
    // of the strip.
    QTest::mouseClick(empty, Qt::LeftButton, {}, QPoint(empty->width() - 5, 10));
    clock.advance(gap);
    QTest::mouseClick(empty, Qt::LeftButton, {}, QPoint(empty->width() - 5, 10));
    // Both sides are checked: the call that reached the window and the state the UI keeps about
    // it.
    EXPECT_EQ(controls.maximized, maximises) << gap;
    EXPECT_EQ(state.isMaximized(), maximises) << gap;
  }
}

TEST_F(TabTest, MinimiseMaximiseAndCloseSitAtTheRightEndWithGlyphsTooltipsAndNames) {
  // The close button sends this id to window 0 in its hide message, which is checked near the end
  // of the test.
  engine.currentWindowId = 5;
  auto c = controller(DesktopTabType::viewCamera, {"A"});
  auto* add = makeAddButton(engine);
  DesktopTabOptions options;
  options.tail = add;
  DesktopTab bar(engine, *c, options);
  EXPECT_TRUE(bar.windowFlags().testFlag(Qt::FramelessWindowHint));
  bar.resize(900, 500);
  // Showing the bar makes Qt lay it out; the positions measured below and the later isVisible()
  // checks depend on it.
  bar.show();
  QWidget* panel = bar.findChild<QWidget*>("windowButtons");
  ASSERT_NE(panel, nullptr);
  auto* minB = panel->findChild<QToolButton*>("windowMinimize");
  auto* zoomB = panel->findChild<QToolButton*>("windowZoom");
  auto* closeB = panel->findChild<QToolButton*>("windowClose");
  ASSERT_TRUE(minB && zoomB && closeB);
  // In that order, at the bar's right end, after the tail.
  auto right = [&](QWidget* w) { return w->mapTo(&bar, QPoint(w->width(), 0)).x(); };
  EXPECT_EQ(right(closeB), bar.width());
  EXPECT_LT(right(zoomB), right(closeB));
  EXPECT_LT(right(minB), right(zoomB));
  // mapTo() needs the bar to be an ancestor of the widget, so this also relies on the bar having
  // taken the tail as its child.
  EXPECT_LT(right(add), right(minB));
  for (auto [b, name] : {std::pair{minB, "Minimize"}, {zoomB, "Maximize"}, {closeB, "Close"}}) {
    EXPECT_EQ(b->toolTip(), name);
    EXPECT_EQ(b->accessibleName(), name);
    EXPECT_GE(b->width(), 24) << name;
  }
  QTest::mouseClick(minB, Qt::LeftButton);
  QTest::mouseClick(zoomB, Qt::LeftButton);
  EXPECT_TRUE(state.isMaximized());
  // The button's texts follow the window state: it offers Restore while maximised and Maximize
  // again after the second click.
  EXPECT_EQ(zoomB->toolTip(), "Restore");
  EXPECT_EQ(zoomB->accessibleName(), "Restore");
  QTest::mouseClick(zoomB, Qt::LeftButton);
  EXPECT_FALSE(state.isMaximized());
  EXPECT_EQ(zoomB->toolTip(), "Maximize");
  QTest::mouseClick(closeB, Qt::LeftButton);
  // Four clicks, four calls: the zoom button gives maximize and then unmaximize, and closing hides
  // the window.
  EXPECT_EQ(controls.calls, (QStringList{"minimize", "maximize", "unmaximize", "hide"}));
  // A window that does not maximise shows no maximise button.
  auto cm = controller(DesktopTabType::cm, {"A"});
  DesktopTabOptions noMaximize;
  noMaximize.showMaximize = false;
  DesktopTab cmBar(engine, *cm, noMaximize);
  // This bar is never shown, so isVisible() would be false for whatever it contains. isHidden()
  // tells a widget hidden on purpose from one that merely waits for its parent.
  EXPECT_TRUE(cmBar.findChild<QWidget*>("windowZoom")->isHidden());
  // Full screen shows the page without the bar.
  QWidget* strip = bar.findChild<QWidget*>("tabBar");
  EXPECT_TRUE(strip->isVisible());
  state.setFullscreen(true);
  EXPECT_FALSE(strip->isVisible());
  state.setFullscreen(false);
  EXPECT_TRUE(strip->isVisible());
  EXPECT_EQ(add->toolTip(), "New Connection");
  QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_EQ(hostWindow.calls, (QStringList{"0 hide {id=5}", "0 main_window_on_top {}"}));
  ActionIcon idle(engine, "Idle", QIcon(), {}, 12, 27);
  EXPECT_FALSE(idle.isEnabled());
}

TEST_F(TabTest, WheelOverAnOverflowingStripScrollsOnceAfterTheBurst) {
  QStringList keys;
  // Twelve long labels cannot fit into the 500 pixels given to the bar below, so the strip has
  // something to scroll.
  for (int i = 0; i < 12; ++i) keys << QString("peer-%1-with-a-long-id").arg(i);
  auto c = controller(DesktopTabType::remoteScreen, keys);
  c->jumpTo(0, false);
  DesktopTab bar(engine, *c);
  bar.resize(500, 300);
  bar.show();
  settle();
  clock.advance(100);  // the selection's own scroll into view is done
  auto* strip = bar.findChild<QScrollArea*>("tabStrip");
  auto* scroll = strip->horizontalScrollBar();
  // With no room to scroll, the value would stay 0 and the checks on waiting would prove nothing.
  ASSERT_GT(scroll->maximum(), 0);
  for (int i = 0; i < 3; ++i) {
    // Qt counts wheel turns in eighths of a degree, so -120 is one notch of 15 degrees downwards,
    // turned here into a scroll to the right.
    QWheelEvent wheel(QPointF(10, 10), strip->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(strip->viewport(), &wheel);
    clock.advance(20);
  }
  // This is 60 ms after the first event and 20 ms after the last, and the strip has not moved yet.
  // It has moved after 50 ms more.
  EXPECT_EQ(scroll->value(), 0);
  clock.advance(50);
  // 2.5 x 15 is 37.5, cut to 37. Adding up the three notches would give about 112, so the burst
  // counts as one notch. The minimum covers a strip with less than 37 pixels to scroll.
  EXPECT_EQ(scroll->value(), std::min(scroll->maximum(), 37));  // 2.5 x 15 degrees, once
}

TEST_F(TabTest, SessionTabLabelsUseThePeersAlias) {
  // The option name is built from the peer's id. Peer 456 has no such entry, so its label falls
  // back to the id.
  core.options["peer:123:alias"] = "office";
  EXPECT_EQ(tablabelGetter(engine, "123"), "office");
  EXPECT_EQ(tablabelGetter(engine, "456"), "456");
}

TEST_F(TabTest, InAnIncomingOnlyBuildTapsOnTheHomeTabDoNothing) {
  core.incomingOnly = true;
  auto c = controller(DesktopTabType::main, {"Home", "Settings"});
  c->jumpTo(0, false);
  DesktopTab bar(engine, *c);
  // Two taps 100 ms apart would maximise on another tab. The second half repeats the same pair
  // with Settings selected, so the selected tab is what makes the difference.
  for (int i = 0; i < 2; ++i) {
    bar.tapBar();
    clock.advance(100);
  }
  EXPECT_FALSE(controls.maximized);
  c->jumpTo(1, false);
  bar.tapBar();
  clock.advance(100);
  bar.tapBar();
  EXPECT_TRUE(controls.maximized);
}

TEST_F(TabTest, DraggingTheEmptyBarMovesTheWindowButDraggingATabDoesNot) {
  auto c = controller(DesktopTabType::remoteScreen, {"A"});
  DesktopTab bar(engine, *c);
  bar.resize(600, 300);
  bar.show();
  settle();
  // The pointer travels 55 pixels sideways between press and release, well beyond the distance Qt
  // by default needs to tell a drag from a click.
  auto drag = [](QWidget* w) {
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseMove(w, QPoint(60, 8));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(60, 8));
  };
  // The tab goes first, while the record of calls is still empty; the exact list checked
  // afterwards therefore belongs to the drag on the empty bar alone.
  drag(bar.findChild<QWidget*>("tabItem"));
  EXPECT_TRUE(controls.calls.isEmpty());
  drag(bar.findChild<QWidget*>("tabStripContent"));
  EXPECT_EQ(controls.calls, (QStringList{"startDragging", "not movable"}));
  EXPECT_FALSE(controls.maximized);  // a drag is no tap
}

// A click on the empty bar reaches the strip and then, unhandled, its
// viewport: counted twice it was a double-click, and one click maximised.
TEST_F(TabTest, OneClickOnTheEmptyBarIsOneTapAndTwoQuickOnesMaximise) {
  auto c = controller(DesktopTabType::remoteScreen, {"A"});
  DesktopTab bar(engine, *c);
  bar.resize(600, 300);
  bar.show();
  settle();
  QWidget* empty = bar.findChild<QWidget*>("tabStripContent");
  const QPoint at(empty->width() - 5, 5);
  QTest::mouseClick(empty, Qt::LeftButton, {}, at);
  EXPECT_FALSE(controls.maximized);
  clock.advance(600);
  QTest::mouseClick(empty, Qt::LeftButton, {}, at);
  EXPECT_FALSE(controls.maximized) << "two clicks further apart than the double-click time";
  // Puts the previous click out of reach, so that the double-click below has to maximise by its
  // own two presses.
  clock.advance(600);
  // A double-click as the window system delivers it: its second press comes
  // as a double-click event.
  QTest::mouseClick(empty, Qt::LeftButton, {}, at);
  QMouseEvent second(QEvent::MouseButtonDblClick, QPointF(at), empty->mapToGlobal(QPointF(at)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(empty, &second);
  QTest::mouseRelease(empty, Qt::LeftButton, {}, at);
  EXPECT_TRUE(controls.maximized);
}

TEST_F(TabTest, TabMenusOnlyWithABuilderOneAtATimeFor300Seconds) {
  auto plain = controller(DesktopTabType::remoteScreen, {"A"});
  DesktopTab noMenu(engine, *plain);
  QTest::mouseClick(noMenu.findChild<QWidget*>("tabItem"), Qt::RightButton);
  EXPECT_EQ(noMenu.rightMenu(), nullptr);

  auto c = controller(DesktopTabType::terminal, {"A_1", "A_2"});
  QStringList built;
  DesktopTabOptions options;
  // The bar disposes of the menu the builder returns: the guarded pointers below turn null without
  // the test deleting anything.
  options.tabMenuBuilder = [&](const QString& key) {
    built << key;
    auto* m = new QMenu();
    m->addAction("Rename");
    return m;
  };
  DesktopTab bar(engine, *c, options);
  const auto items = bar.findChildren<QWidget*>("tabItem");
  QTest::mouseClick(items[0], Qt::RightButton);
  QPointer<QMenu> first = bar.rightMenu();
  ASSERT_NE(first, nullptr);
  QTest::mouseClick(items[1], Qt::RightButton);
  // The replaced menu may still exist until the event loop has run, so the check for its
  // destruction comes after this.
  settle();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(built, (QStringList{"A_1", "A_2"}));
  QPointer<QMenu> second = bar.rightMenu();
  // 300 seconds in milliseconds. A menu left open that long is closed and destroyed by the bar.
  clock.advance(300'000);
  settle();
  EXPECT_TRUE(second.isNull());
}

TEST_F(TabTest, JumpToByKeyAndDisplayNeedsTheShownDisplay) {
  auto c = controller(DesktopTabType::remoteScreen, {"A", "B"});
  QLabel pageB("b");
  c->add(tab("C", &pageB));
  c->jumpTo(0, false);
  callbacks.clear();
  // Stands in for asking a page which display it shows: C's page answers 1 for the plain view and
  // nothing for the camera view or for another page.
  c->currentDisplayOf = [&](QWidget* page, bool camera) -> std::optional<int> {
    if (page != &pageB || camera) return std::nullopt;
    return 1;
  };
  // Three refusals that must leave the selection alone: another display than the shown one, a
  // camera view that gives no answer, and a key without a tab.
  EXPECT_FALSE(c->jumpToByKeyAndDisplay("C", 0));
  EXPECT_FALSE(c->jumpToByKeyAndDisplay("C", 1, true));
  EXPECT_FALSE(c->jumpToByKeyAndDisplay("nobody", 1));
  EXPECT_EQ(c->selected(), 0);
  EXPECT_TRUE(c->jumpToByKeyAndDisplay("C", 1));
  EXPECT_EQ(c->selected(), 2);
  EXPECT_EQ(callbacks, QStringList{"selected C"});
  // The page is a local declared after the controller and so is destroyed before it. Clearing now
  // keeps the controller from holding a pointer to a page that is gone.
  c->clear();
}

TEST_F(TabTest, DropDownListsPartlyHiddenTabsOnlyInSessionAndCmWindows) {
  // The first five rows overflow alike, so the window type alone decides there. The last row has a
  // suitable type but a single tab.
  for (auto [type, count, shown] : {std::tuple{DesktopTabType::remoteScreen, 12, true},
                                    {DesktopTabType::cm, 12, true},
                                    {DesktopTabType::main, 12, false},
                                    {DesktopTabType::terminal, 12, false},
                                    {DesktopTabType::install, 12, false},
                                    {DesktopTabType::remoteScreen, 1, false}}) {
    QStringList keys;
    for (int i = 0; i < count; ++i) keys << QString("peer-%1-with-a-long-id").arg(i);
    auto c = controller(type, keys);
    c->jumpTo(0, false);
    DesktopTab bar(engine, *c);
    bar.resize(count == 1 ? 200 : 500, 300);
    bar.show();
    settle();
    // Which tabs are cut off depends on the widths after layout, so the bar is rebuilt once the
    // window has its real size.
    bar.rebuild();
    settle();
    EXPECT_EQ(bar.dropDownShown(), shown) << static_cast<int>(type) << " " << count;
    if (!shown) continue;
    const QStringList entries = bar.dropDownEntries();
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_FALSE(entries.contains("1. peer-0-with-a-long-id"));  // fully visible
    // Entries are numbered from 1, so the tab at index 11 is listed as 12. It is also the last
    // row, which the click below uses to select index 11.
    EXPECT_TRUE(entries.contains("12. peer-11-with-a-long-id"));
    QWidget* arrow = bar.findChild<QWidget*>("tabDropDown");
    QTest::mouseClick(arrow, Qt::LeftButton, {}, QPoint(4, 5));
    QMenu* menu = bar.dropDownMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->y(), arrow->mapToGlobal(QPoint(4, 5)).y());  // it opens where the press was
    const auto rows = menu->findChildren<QWidget*>("dropDownEntry");
    ASSERT_EQ(rows.size(), entries.size());
    EXPECT_TRUE(menu->findChildren<QWidget*>("dropDownClose").isEmpty());  // no tab has its own close
    QTest::mouseClick(rows.back(), Qt::LeftButton);
    EXPECT_EQ(c->selected(), 11);
    c->closeBy(QString("peer-11-with-a-long-id"));
    // Checked straight after the close, with no rebuild in between: a key still listed for the
    // closed tab would have no index and fail here.
    for (const auto& key : bar.invisibleTabKeys()) EXPECT_GE(c->indexOf(key), 0) << key.toStdString();
  }
}

TEST_F(TabTest, DropDownEntryOfATabWithItsOwnCloseShowsACloseIcon) {
  QStringList keys;
  for (int i = 0; i < 11; ++i) keys << QString("peer-%1-with-a-long-id").arg(i);
  auto c = controller(DesktopTabType::fileTransfer, keys);
  int closes = 0;
  // The twelfth tab alone carries an onClose, so exactly one close icon is expected among the
  // drop-down rows.
  c->add({.key = "last-peer-with-a-long-id", .label = "last-peer-with-a-long-id", .selectedIcon = {},
          .unselectedIcon = {}, .closable = true, .onClose = [&] { ++closes; }, .onTap = {}, .page = nullptr});
  c->jumpTo(0, false);
  DesktopTab bar(engine, *c);
  bar.resize(500, 300);
  bar.show();
  settle();
  ASSERT_TRUE(bar.dropDownShown());
  QTest::mouseClick(bar.findChild<QWidget*>("tabDropDown"), Qt::LeftButton);
  QPointer<QMenu> menu = bar.dropDownMenu();
  ASSERT_NE(menu, nullptr);
  const auto closeIcons = menu->findChildren<QToolButton*>("dropDownClose");
  ASSERT_EQ(closeIcons.size(), 1);
  QTest::mouseClick(closeIcons[0], Qt::LeftButton);
  settle();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(menu.isNull());
  // Pressing the icon runs the tab's handler and closes the menu but does not count as a press on
  // the row, which would have selected index 11.
  EXPECT_EQ(c->selected(), 0);
}

TEST_F(TabTest, LabelsArePlainTextAndTheMainWindowHidesASingleTab) {
  auto c = controller(DesktopTabType::remoteScreen, {"<img src=x>", "<b>b</b>"});
  DesktopTab bar(engine, *c);
  const auto labels = bar.findChildren<QLabel*>("tabLabel");
  ASSERT_EQ(labels.size(), 2);
  for (auto* l : labels) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(labels[0]->text(), "<img src=x>");
  // Qt tooltips switch to rich text when a string looks like markup, and unlike a label they have
  // no text format to set. The key must therefore arrive escaped.
  EXPECT_TRUE(labels[0]->toolTip().contains("&lt;img"));
  EXPECT_FALSE(labels[0]->toolTip().contains("<img"));

  auto home = controller(DesktopTabType::main, {"Home"});
  DesktopTab main(engine, *home);
  EXPECT_TRUE(main.findChildren<QWidget*>("tabItem").isEmpty());
  home->add(tab("Settings"));
  settle();
  // One tab gives no tab item at all in this window, so the second tab makes both appear at once:
  // two items, not one.
  EXPECT_EQ(main.findChildren<QWidget*>("tabItem").size(), 2);
}

TEST_F(TabTest, DividersAndCloseButtons) {
  auto c = controller(DesktopTabType::remoteScreen, {"A", "B", "C", "D", "E"});
  c->add({.key = "F", .label = "F", .selectedIcon = {}, .unselectedIcon = {}, .closable = false, .onClose = {},
          .onTap = {}, .page = nullptr});
  c->jumpTo(2, false);
  DesktopTab bar(engine, *c);
  bar.move(300, 300);  // the first tab away from the pointer
  bar.show();
  settle();
  const auto items = bar.findChildren<QWidget*>("tabItem");
  ASSERT_EQ(items.size(), 6);
  QList<bool> dividers;
  for (auto* item : items) dividers << item->findChild<QWidget*>("tabDivider")->isVisibleTo(item);
  // C, at index 2, is selected. Its own divider and that of B before it are hidden, so no line
  // touches either side of the selected tab.
  EXPECT_EQ(dividers, (QList<bool>{true, false, false, true, true, true}));
  for (int i : {0, 5}) {
    // The close widget exists in each of the two tabs, also in F, where it stays hidden.
    // Visibility is asked relative to the item, so the strip's scroll position does not matter.
    auto* close = items[i]->findChild<QWidget*>("tabClose");
    EXPECT_FALSE(close->isVisibleTo(items[i]));
    QEnterEvent in(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(items[i], &in);
    EXPECT_EQ(close->isVisibleTo(items[i]), i == 0);  // F is not closable
  }
  QTest::mouseClick(items[0]->findChild<QWidget*>("tabClose"), Qt::LeftButton);
  EXPECT_EQ(callbacks, (QStringList{"selected C", "removed 0 A"}));  // C keeps the selection at its new index
}

TEST_F(TabTest, StartUpAsksWhetherTheWindowIsMaximised) {
  auto c = controller(DesktopTabType::remoteScreen, {"A"});
  // Set before the bar is built. The bar does not read it at once: the state still says not
  // maximised at 499 ms and is right at 500.
  controls.maximized = true;
  DesktopTab bar(engine, *c);
  clock.advance(499);
  EXPECT_FALSE(state.isMaximized());
  clock.advance(1);
  EXPECT_TRUE(state.isMaximized());
}

TEST_F(TabTest, PagesAreCachedByKeyAndFollowTheSelection) {
  auto c = controller(DesktopTabType::remoteScreen);
  DesktopTab bar(engine, *c);
  // Guarded pointers, because the pages are deleted along with their tabs and the test has to
  // notice that.
  QPointer<QWidget> a = new QLabel("a"), b = new QLabel("b"), d = new QLabel("d");
  c->add(tab("A", a));
  c->add(tab("B", b));
  clock.advance(100);
  // The cast is unchecked and holds only while the page area is a QStackedWidget.
  auto* pages = static_cast<QStackedWidget*>(bar.pageArea());
  EXPECT_EQ(pages->currentWidget(), b.data());
  c->remove(0);  // same count after the next add: the cache must not be reused by count
  c->add(tab("D", d));
  clock.advance(100);
  settle();
  EXPECT_TRUE(a.isNull());
  EXPECT_EQ(pages->count(), 2);
  // With A gone, B moves to page 0 and D becomes page 1, the same order as the tabs.
  EXPECT_EQ(pages->indexOf(d), 1);
  EXPECT_EQ(pages->currentWidget(), d.data());
  c->jumpToByKey("B");
  EXPECT_EQ(pages->currentWidget(), d.data());  // the page follows 100 ms later
  clock.advance(100);
  EXPECT_EQ(pages->currentWidget(), b.data());
}

TEST_F(TabTest, ClosingTheMainWindowHidesIt) {
  auto c = controller(DesktopTabType::main, {"Home"});
  DesktopTab bar(engine, *c);
  // Closing the main window takes window 0 off the active list and writes its frame at once, but
  // the Home tab stays in the controller.
  bar.handleWindowEvent("close");
  EXPECT_TRUE(controls.hidden);
  EXPECT_EQ(engine.manager().activeWindows().contains(0), false);
  EXPECT_EQ(flushedFrames(), QStringList{windowFrameKey(WindowType::Main)});
  EXPECT_EQ(c->length(), 1);
}

TEST_F(TabTest, FromFullScreenTheMainWindowHides700MsAfterFullScreenEnds) {
  // The window is asked every 30 ms whether it is still full screen. After two answers of yes the
  // third, at 90 ms, says no, and the hide follows at 790 ms. When the answer stays yes, the
  // asking ends after 30 tries, so the hide comes at 900 + 700 = 1600 ms.
  for (auto [stillFull, expectedHideAt] : {std::pair{2, 3 * 30 + 700}, {100, 30 * 30 + 700}}) {
    auto c = controller(DesktopTabType::main, {"Home"});
    DesktopTab bar(engine, *c);
    controls = FakeWindowControls();
    controls.fullScreen = true;
    controls.fullScreenQueriesLeft = stillFull;  // answers after leaving full screen that still say full screen
    const qint64 start = clock.nowMs();
    bar.handleWindowEvent("close");
    EXPECT_TRUE(controls.calls.contains("fullscreen off"));
    clock.advance(expectedHideAt - 1);
    EXPECT_FALSE(controls.hidden) << stillFull;
    clock.advance(1);
    EXPECT_TRUE(controls.hidden) << stillFull;
    EXPECT_EQ(clock.nowMs() - start, expectedHideAt);
  }
}

TEST_F(TabTest, ASessionWindowRefusedByItsPageStaysOpen) {
  engine.currentWindowId = 3;
  engine.currentWindowType = WindowType::RemoteDesktop;
  auto c = controller(DesktopTabType::remoteScreen, {"A", "B"});
  DesktopTab bar(engine, *c, {.showMaximize = true, .tail = nullptr,
                              .onWindowCloseButton = [](auto answer) { answer(false); }, .labelGetter = {},
                              .maxLabelWidth = 200, .selectedBorderColor = {}, .tabMenuBuilder = {}, .tooltip = {}, .labelLeading = {}, .labelTrailing = {}});
  for (bool full : {false, true}) {
    controls.fullScreen = full;
    bar.handleWindowEvent("close");
    // Longer than the 1600 ms a full-screen close can take in the main window, so a hide that was
    // merely delayed would show up too.
    clock.advance(2000);
    EXPECT_FALSE(controls.hidden);
    EXPECT_EQ(c->length(), 2);
    EXPECT_TRUE(hostWindow.calls.isEmpty());
  }
}

TEST_F(TabTest, ClosingASessionWindowWithTabsClearsThemHidesAndTellsTheMainWindow) {
  engine.currentWindowId = 3;
  engine.currentWindowType = WindowType::RemoteDesktop;
  window->show();  // a hidden session window has no frame to save
  auto c = controller(DesktopTabType::remoteScreen, {"A", "B"});
  DesktopTab bar(engine, *c);
  // Static because the message handler is a plain function pointer: its lambda cannot capture, yet
  // it may use a static local.
  static QStringList logged;
  logged.clear();
  auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { logged << m; });
  bar.handleWindowEvent("close");
  // The handler is global to the process, so it is put back before the checks, whose own messages
  // should not land in the list.
  qInstallMessageHandler(previous);
  EXPECT_TRUE(logged.contains("close not empty multiwindow from taskbar"));
  EXPECT_EQ(c->length(), 0);
  // The tabs go by way of clear(), so they are not reported one by one as removed.
  EXPECT_TRUE(callbacks.isEmpty());
  EXPECT_TRUE(controls.hidden);
  EXPECT_EQ(hostWindow.calls.filter(" hide "), QStringList{"0 hide {id=3}"});  // the frame asks its window too
  EXPECT_EQ(flushedFrames(), QStringList{windowFrameKey(WindowType::RemoteDesktop)});
}

TEST_F(TabTest, CloseConfirmDialog) {
  window->show();
  // Empty until the callback runs, which keeps "not answered yet" apart from "answered no".
  std::optional<bool> answer;
  closeConfirmDialog(engine, [&](bool ok) { answer = ok; });
  ASSERT_EQ(dialogs->tags().size(), 1);
  QTest::mouseClick(button(dialogs->tags()[0], "Cancel"), Qt::LeftButton);
  EXPECT_EQ(answer, false);
  EXPECT_TRUE(core.changes().isEmpty());

  core.localOptions["enable-confirm-closing-tabs"] = "";
  closeConfirmDialog(engine, [&](bool ok) { answer = ok; });
  QWidget* view = dialogs->view(dialogs->tags()[0]);
  // Unticking the box stores nothing by itself; after OK the one recorded change is the option set
  // to N. Cancel above wrote nothing.
  view->findChild<QCheckBox*>("confirmCheck")->setChecked(false);
  QTest::mouseClick(view->findChild<QPushButton*>("OK"), Qt::LeftButton);
  EXPECT_EQ(answer, true);
  EXPECT_EQ(core.changes(), QStringList{"main_set_local_option enable-confirm-closing-tabs=N"});
}

TEST_F(TabTest, WindowEventsKeepTheWindowStateAndSaveTheFrame) {
  engine.currentWindowId = 2;
  engine.currentWindowType = WindowType::FileTransfer;
  window->show();
  auto c = controller(DesktopTabType::fileTransfer, {"A"});
  DesktopTab bar(engine, *c);
  bar.handleWindowEvent("maximize");
  EXPECT_TRUE(state.isMaximized());
  bar.handleWindowEvent("minimize");
  EXPECT_TRUE(state.isMinimized);
  // Minimising also ends the maximised state that the event before had set.
  EXPECT_FALSE(state.isMaximized());
  bar.handleWindowEvent("moved");
  EXPECT_TRUE(engine.frameSave.active());  // saved later, not flushed
  EXPECT_TRUE(flushedFrames().isEmpty());

  auto cm = controller(DesktopTabType::cm, {"7"});
  DesktopTab cmBar(engine, *cm);
  // The move above left a save waiting; without cancelling it, the check after the next events
  // would see that one.
  engine.frameSave.cancel();
  cmBar.handleWindowEvent("resized");
  // The window type in the engine is still FileTransfer, so it is the controller's cm type that
  // keeps the frame from being saved or scheduled.
  cmBar.handleWindowEvent("close");
  EXPECT_FALSE(engine.frameSave.active());
  EXPECT_TRUE(flushedFrames().isEmpty());
}

TEST_F(TabTest, TypeToFindBuffer) {
  TimeoutStringBuffer buffer(clock);
  // Letters are lower-cased and joined while typing goes on: B after 1400 ms makes "ab", but a
  // pause of 1600 or 2000 ms starts afresh. Repeating the single letter in the buffer asks for the
  // next match and leaves the text at "a" instead of "aa".
  struct Step {
    qint64 afterMs;
    const char* ch;
    ListSearchAction action;
    const char* text;
  } steps[] = {{0, "a", ListSearchAction::search, "a"},    {1400, "B", ListSearchAction::search, "ab"},
               {2000, "a", ListSearchAction::search, "a"}, {100, "a", ListSearchAction::next, "a"},
               {1600, "b", ListSearchAction::search, "b"}};
  clock.advance(2000);
  for (const auto& s : steps) {
    clock.advance(s.afterMs);
    EXPECT_EQ(buffer.input(s.ch), s.action) << s.ch;
    EXPECT_EQ(buffer.text(), s.text);
  }
  QLabel list("files");
  QStringList found;
  ListSearchActionListener listener(&list, buffer, [&](const QString& t) { found << "next " + t; },
                                    [&](const QString& t) { found << "search " + t; });
  // The listener shares the buffer, which still holds "b". Without this pause, x would be searched
  // as "bx".
  clock.advance(2000);
  // Tab, Return and Escape must neither search nor enter the buffer, so the x that follows starts
  // a clean search.
  QTest::keyClick(&list, Qt::Key_Tab);
  QTest::keyClick(&list, Qt::Key_Return);
  QTest::keyClick(&list, Qt::Key_Escape);
  QTest::keyClick(&list, Qt::Key_X);
  EXPECT_EQ(found, QStringList{"search x"});
}

TEST_F(TabTest, SidePanelWidths) {
  // Stored widths are held between 150 and 300: 400 becomes 300, 80 becomes 150 and 220 is kept.
  // Text that is no number gives the default of 200 passed below.
  for (auto [stored, width] : {std::pair{"400", 300}, {"80", 150}, {"abc", 200}, {"", 200}, {"220", 220}}) {
    core.localOptions["ab-tags-panel-width"] = stored;
    ResizableSidePanel panel(engine, "ab-tags-panel-width", 200, new QLabel("tags"));
    EXPECT_EQ(panel.panelWidth(), width) << stored;
  }
  // The expected limits fit the row width less 132, held between 0 and 150: 250 leaves 118, 394
  // would leave 262 and is cut to 150, and 100 would go below zero and gives 0.
  for (auto [row, limit] : {std::pair{394.0, 150}, {250.0, 118}, {132.0, 0}, {100.0, 0}}) EXPECT_EQ(sidePanelLimit(row), limit) << row;
}

}  // namespace
}  // namespace veltrano::ui::testing
