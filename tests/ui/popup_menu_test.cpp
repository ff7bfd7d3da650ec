// Popup menus on real widgets: the width of the widest entry or the box
// width, the placement in the overlay and on the screen, the sub-menu flipped
// at the screen's edge, its hover and press rules on the instance's clock,
// Escape, switches, scrolling, and buttons that close the menu with or
// without their action. Pointer and keys go through the window system's
// path, as a person's do, so the topmost popup takes them.
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"

namespace veltrano::ui::testing {
namespace {

// The offscreen screen is 800x600 at the origin.
constexpr int kScreenWidth = 800;

QPoint centreIn(QWidget* top, QWidget* w) { return w->mapTo(top, w->rect().center()); }

class PopupTest : public UiFixture {
 protected:
  PopupTest() {
    window->setGeometry(0, 0, 800, 600);
    window->show();
  }
  MenuEntry button(const QString& text, bool enabled = true) {
    MenuEntry e;
    e.text = text;
    e.enabled = enabled;
    e.action = [this, text] { ran << text; };
    e.dismissCallback = [this, text] { dismissed << text; };
    return e;
  }
  static MenuEntry subMenu(const QString& text, std::vector<MenuEntry> entries, bool enabled = true) {
    MenuEntry e;
    e.kind = MenuEntry::Kind::subMenu;
    e.text = text;
    e.enabled = enabled;
    e.dismissOnClicked = false;
    e.entries = std::move(entries);
    return e;
  }
  PopupMenu* open(std::vector<MenuEntry> entries, QPointF at = {100, 100}, MenuConfig config = {}) {
    auto* menu = new PopupMenu(std::move(entries), window.get(), nullptr, config);
    menu->setClock(clock);
    menu->popupAt(at);
    return menu;
  }
  // A person's pointer over a widget of a menu (the topmost popup takes it).
  static void hover(PopupMenu* m, QWidget* w) { QTest::mouseMove(m->windowHandle(), centreIn(m, w)); }
  static void pressAt(PopupMenu* m, QWidget* w) {
    QTest::mousePress(m->windowHandle(), Qt::LeftButton, {}, centreIn(m, w));
    QTest::mouseRelease(m->windowHandle(), Qt::LeftButton, {}, centreIn(m, w));
  }
  QStringList ran, dismissed;
};

TEST_F(PopupTest, ButtonsCloseTheMenuAndOnlyEnabledOnesAct) {
  for (bool enabled : {true, false}) {
    ran.clear();
    dismissed.clear();
    QPointer<PopupMenu> menu = open({button("Copy", enabled), button("Other")});
    QTest::mouseClick(menu->item(0), Qt::LeftButton);
    settle();
    EXPECT_TRUE(menu.isNull() || !menu->isVisible()) << enabled;
    EXPECT_EQ(ran, enabled ? QStringList{"Copy"} : QStringList{}) << enabled;
    EXPECT_EQ(dismissed, enabled ? QStringList{"Copy"} : QStringList{}) << enabled;
  }
}

TEST_F(PopupTest, AMenuNearTheRightEdgeEndsThereAndItsSubMenuOpensToTheLeft) {
  QPointer<PopupMenu> menu = open({button("A long entry of the menu"), subMenu("More", {button("Inner")})}, {780, 100});
  EXPECT_EQ(menu->item(0)->width(), menu->width());  // items as wide as the widest
  EXPECT_EQ(menu->frameGeometry().right() + 1, kScreenWidth);  // the window's frame leaves less than 800 inside it
  EXPECT_EQ(menu->overlayPos().y(), 100);
  EXPECT_EQ(menu->height(), 2 * kMenuItemHeight + 2 * kMenuVerticalInset);
  menu->openSubMenu(1);
  ASSERT_NE(menu->subMenu(), nullptr);
  const int itemLeft = menu->overlayPos().x();
  EXPECT_EQ(menu->subMenu()->overlayPos().x() + menu->subMenu()->width(), itemLeft);
  EXPECT_EQ(menu->subMenu()->overlayPos().y(), menu->overlayPos().y() + menu->item(1)->y());
  QTest::mouseClick(menu->subMenu()->item(0), Qt::LeftButton);  // closes the whole menu
  settle();
  EXPECT_EQ(ran, QStringList{"Inner"});
  EXPECT_TRUE(menu.isNull() || !menu->isVisible());
}

// A window reaching past the screen's edge: the menu and its sub-menu stay on
// the screen, the sub-menu on the side of its item that has room.
TEST_F(PopupTest, SubMenusStayOnTheScreenAtEitherEdge) {
  struct Case {
    const char* what;
    QRect window;
    QPointF anchor;
    bool subLeft;
  } cases[] = {{"window past the right edge", {0, 0, 1200, 600}, {780, 100}, true},
               {"window past the left edge", {-300, 0, 900, 600}, {310, 100}, false}};
  for (const Case& c : cases) {
    window->setGeometry(c.window);
    QPointer<PopupMenu> menu = open({button("A long entry of the menu"), subMenu("More", {button("Inner entry")})}, c.anchor);
    const QRect m = menu->frameGeometry();
    EXPECT_GE(m.left(), 0) << c.what;
    EXPECT_LE(m.right(), kScreenWidth - 1) << c.what;
    pressAt(menu, menu->item(1));  // a press opens it at once
    PopupMenu* sub = menu->subMenu();
    ASSERT_NE(sub, nullptr) << c.what;
    const QRect s = sub->frameGeometry();
    EXPECT_GE(s.left(), 0) << c.what;
    EXPECT_LE(s.right(), kScreenWidth - 1) << c.what;
    if (c.subLeft) EXPECT_EQ(s.right() + 1, m.left()) << c.what;
    else EXPECT_EQ(s.left(), m.right() + 1) << c.what;
    menu->dismissAll();
    settle();
  }
}

// Each case is a run of steps on a menu of "Other", "More" (a sub-menu of
// one entry), an empty sub-menu and a disabled one: "hover:i" rests the
// pointer on entry i, "panel" on the open sub-menu, "press:i" presses and
// releases on entry i, "wait:ms" moves the clock, "open"/"closed" checks the
// sub-menu of "More".
TEST_F(PopupTest, SubMenuOpensAndClosesByTheHoverAndPressRules) {
  struct Case {
    const char* what;
    QStringList steps;
  } cases[] = {
      {"opens after 200 ms of hover, not before", {"hover:1", "wait:199", "closed", "wait:1", "open"}},
      {"leaving before 200 ms cancels the open", {"hover:1", "wait:150", "hover:0", "wait:500", "closed"}},
      {"a press opens it at once", {"press:1", "open"}},
      {"a 400 ms rest on another entry closes it", {"press:1", "hover:0", "wait:399", "open", "wait:1", "closed"}},
      {"back on its item before 400 ms keeps it", {"press:1", "hover:0", "wait:300", "hover:1", "wait:500", "open"}},
      {"the pointer in the sub-menu keeps it", {"press:1", "hover:0", "wait:300", "panel", "wait:500", "open"}},
      {"a press elsewhere in the parent closes it at once", {"press:1", "press:0", "closed"}},
      {"a press on its own item keeps it", {"press:1", "press:1", "open"}},
      {"a sub-menu without entries never opens", {"hover:2", "wait:1000", "closed", "press:2", "closed"}},
      {"a disabled sub-menu never opens", {"hover:3", "wait:1000", "press:3", "closed"}},
  };
  for (const Case& c : cases) {
    ran.clear();
    QPointer<PopupMenu> menu = open({button("Other"), subMenu("More", {button("Inner")}), subMenu("Empty", {}),
                                     subMenu("Off", {button("Hidden")}, false)});
    QTest::mouseMove(menu->windowHandle(), QPoint(menu->width() / 2, 2));  // the pointer starts in the inset
    for (const QString& step : c.steps) {
      const QString arg = step.section(':', 1);
      if (step.startsWith("hover")) hover(menu, menu->item(arg.toInt()));
      else if (step.startsWith("press")) pressAt(menu, menu->item(arg.toInt()));
      else if (step.startsWith("wait")) clock.advance(arg.toInt());
      else if (step == "panel") hover(menu->subMenu(), menu->subMenu()->item(0));
      else {
        EXPECT_EQ(menu->subMenu() != nullptr, step == "open") << c.what << " at " << step.toStdString();
        // Its row stays highlighted while the sub-menu shows.
        EXPECT_EQ(menu->item(1)->styleSheet().contains("background"), step == "open") << c.what;
      }
      ASSERT_FALSE(menu.isNull()) << c.what << " at " << step.toStdString();
    }
    EXPECT_TRUE(menu->isVisible()) << c.what;  // none of these closes the menu itself
    EXPECT_TRUE(ran.isEmpty()) << c.what;
    menu->dismissAll();
    settle();
  }
}

TEST_F(PopupTest, EscapeInASubMenuClosesTheWholeMenu) {
  QPointer<PopupMenu> menu = open({button("Other"), subMenu("More", {button("Inner")})});
  pressAt(menu, menu->item(1));
  QPointer<PopupMenu> sub = menu->subMenu();
  ASSERT_FALSE(sub.isNull());
  QTest::keyClick(sub->windowHandle(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(sub.isNull() || !sub->isVisible());
  EXPECT_TRUE(menu.isNull() || !menu->isVisible());
  EXPECT_TRUE(ran.isEmpty());
}

// What a row shows at its left inset, where no label is drawn.
QRgb rowShade(PopupMenu* m, int index) {
  QPushButton* b = m->item(index);
  return m->grab().toImage().pixel(b->mapTo(m, QPoint(4, b->height() / 2)));
}

// The row under the pointer or reached by the keys is highlighted (a
// disabled sub-menu's never), and the keys press it or open its sub-menu.
TEST_F(PopupTest, TheRowUnderThePointerOrTheKeysIsHighlightedAndTheKeysPressIt) {
  const auto entries = [this] {
    MenuEntry line;
    line.kind = MenuEntry::Kind::divider;
    return std::vector<MenuEntry>{button("Copy"), line, button("Paste"), subMenu("More", {button("Inner")}),
                                  subMenu("Off", {button("Hidden")}, false)};
  };
  QPointer<PopupMenu> menu = open(entries());
  QTest::mouseMove(menu->windowHandle(), QPoint(menu->width() / 2, 2));
  const QRgb plain = rowShade(menu, 0);
  EXPECT_EQ(rowShade(menu, 2), plain);
  hover(menu, menu->item(2));
  EXPECT_NE(rowShade(menu, 2), plain);
  EXPECT_EQ(rowShade(menu, 0), plain);
  hover(menu, menu->item(4));
  EXPECT_EQ(rowShade(menu, 4), plain);
  EXPECT_EQ(rowShade(menu, 2), plain);
  menu->dismissAll();
  settle();

  struct Case {
    QList<Qt::Key> keys;
    QStringList ran;
    bool stillOpen;
  } cases[] = {
      {{Qt::Key_Down, Qt::Key_Return}, {"Copy"}, false},
      {{Qt::Key_Down, Qt::Key_Down, Qt::Key_Space}, {"Paste"}, false},  // past the divider
      {{Qt::Key_Up, Qt::Key_Up, Qt::Key_Enter}, {"Paste"}, false},      // round the end, past "Off"
      {{Qt::Key_Up, Qt::Key_Right, Qt::Key_Return}, {"Inner"}, false},
      {{Qt::Key_Up, Qt::Key_Return, Qt::Key_Left, Qt::Key_Up, Qt::Key_Return}, {"Paste"}, false},
      {{Qt::Key_Return, Qt::Key_Right, Qt::Key_Left}, {}, true},  // nothing current: nothing pressed
  };
  for (const Case& c : cases) {
    ran.clear();
    QPointer<PopupMenu> m = open(entries());
    for (Qt::Key k : c.keys) {
      QWidget* top = QApplication::activePopupWidget();
      ASSERT_NE(top, nullptr) << c.ran.join(",").toStdString();
      QTest::keyClick(top->windowHandle(), k);
    }
    settle();
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(!m.isNull() && m->isVisible(), c.stillOpen) << c.ran.join(",").toStdString();
    if (!m.isNull()) m->dismissAll();
    settle();
  }
  // A row the keys reach shows it, as a hovered one does.
  QPointer<PopupMenu> keyed = open(entries());
  QTest::keyClick(keyed->windowHandle(), Qt::Key_Down);
  EXPECT_NE(rowShade(keyed, 0), rowShade(keyed, 2));
}

TEST_F(PopupTest, EveryRowTakesTheBoxWidthAndATallMenuScrolls) {
  QPointer<PopupMenu> fixed = open({button("A"), button("A much longer entry")}, {10, 10}, MenuConfig{.boxWidth = 240, .inset = {}, .border = {}});
  EXPECT_EQ(fixed->item(0)->width(), 240);
  EXPECT_EQ(fixed->item(1)->width(), 240);
  EXPECT_EQ(fixed->width(), 240);
  fixed->dismissAll();
  settle();

  std::vector<MenuEntry> many;
  for (int i = 0; i < 60; ++i) many.push_back(button(QString("Entry %1").arg(i)));  // 1200 px of rows
  QPointer<PopupMenu> tall = open(std::move(many), {10, 10});
  const QRect onScreen = QRect(window->mapToGlobal(QPoint(0, 0)), window->size()) & window->screen()->availableGeometry();
  EXPECT_EQ(tall->height(), onScreen.height());
  EXPECT_EQ(tall->frameGeometry().top(), onScreen.top());
  QScrollBar* bar = tall->scrollArea()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  tall->scrollArea()->ensureWidgetVisible(tall->item(59));
  const QPoint last = tall->item(59)->mapTo(tall, QPoint(0, 0));
  EXPECT_GE(last.y(), 0);
  EXPECT_LE(last.y() + kMenuItemHeight, tall->height());
  QTest::mouseClick(tall->item(59), Qt::LeftButton);
  EXPECT_EQ(ran, QStringList{"Entry 59"});
}

// A switch's getter answers later, as the core does; its setter may be
// refused, and then the switch shows what the getter reads back.
TEST_F(PopupTest, SwitchesShowTheirValueAtTheRowsEndAndFollowTheGetter) {
  bool stored = true;
  bool refuse = false;
  std::vector<std::function<void()>> pending;  // the getter's and setter's answers, not yet given
  QList<bool> set;
  const auto toggle = [&](const QString& text, bool enabled) {
    MenuEntry e;
    e.kind = MenuEntry::Kind::toggle;
    e.text = text;
    e.enabled = enabled;
    e.dismissOnClicked = false;
    e.getter = [&](std::function<void(bool)> done) { pending.push_back([&, done] { done(stored); }); };
    e.setter = [&](bool v, std::function<void()> done) {
      set << v;
      pending.push_back([&, v, done] {
        if (!refuse) stored = v;
        done();
      });
    };
    return e;
  };
  const auto answer = [&] {
    while (!pending.empty()) {
      auto next = std::move(pending.front());
      pending.erase(pending.begin());
      next();
    }
  };
  QPointer<PopupMenu> menu = open({toggle("Always connect via relay", true), toggle("Fixed option", false)});
  QCheckBox* box = menu->toggleBox(0);
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isChecked());  // until the getter answers
  answer();
  EXPECT_TRUE(box->isChecked());
  EXPECT_TRUE(menu->toggleBox(1)->isChecked());
  // At the row's end, after the label.
  QPushButton* row = menu->item(0);
  EXPECT_GT(box->x(), row->fontMetrics().horizontalAdvance(row->text()) + 16);
  EXPECT_LE(box->geometry().right(), row->width() - 1);

  QTest::mouseClick(box, Qt::LeftButton);
  EXPECT_TRUE(box->isChecked());  // the click asks; the switch holds the value until the answer
  answer();
  EXPECT_FALSE(box->isChecked());
  refuse = true;
  QTest::mouseClick(row, Qt::LeftButton);
  answer();
  EXPECT_EQ(set, (QList<bool>{false, true}));
  EXPECT_FALSE(box->isChecked());  // refused: the getter still reads false
  EXPECT_TRUE(menu->isVisible());  // these switches keep the menu open

  // A disabled switch keeps its label's style; its row only closes the menu.
  QPushButton* fixedRow = menu->item(1);
  EXPECT_EQ(fixedRow->styleSheet(), row->styleSheet());
  EXPECT_FALSE(menu->toggleBox(1)->isEnabled());
  QTest::mouseClick(fixedRow, Qt::LeftButton);
  settle();
  EXPECT_TRUE(menu.isNull() || !menu->isVisible());
  EXPECT_EQ(set.size(), 2);
}

}  // namespace
}  // namespace veltrano::ui::testing
