// The remote toolbar's monitor menu on a remote page, real widgets offscreen
// over the recording core: the display cycle, the layout picture, the screens
// in the sub-menu or in the toolbar's own row, and the main switch button.
#include "tests/ui/toolbar_menus_fixture.hpp"

namespace veltrano::ui::testing {
namespace {

TEST_F(ToolbarMenusTest, MonitorCycleLabelAndTurns) {
  struct Case {
    int total, current;
    std::optional<int> next;
    QString label;
  };
  for (const Case& c : {Case{3, 1, 2, "2"}, Case{3, 2, 0, "3"}, Case{3, -1, 0, "*"}, Case{3, 7, 0, "*"},
                        Case{1, 0, std::nullopt, "1"}}) {
    const MonitorCycle m{c.total, c.current};
    EXPECT_EQ(m.next(), c.next) << c.total << " " << c.current;
    EXPECT_EQ(m.label(), c.label);
  }
  EXPECT_EQ(monitorMenuQuarterTurns(ToolbarEdge::right), 3);
  EXPECT_EQ(monitorMenuQuarterTurns(ToolbarEdge::left), 1);
  EXPECT_EQ(monitorMenuQuarterTurns(ToolbarEdge::top), 0);
  EXPECT_EQ(monitorMenuQuarterTurns(ToolbarEdge::bottom), 0);
}

TEST_F(ToolbarMenusTest, MonitorPictureOfTwoDisplaysSideBySide) {
  const QColor fill(0x2C, 0x8C, 0xFF);
  const QImage img = monitorsPicture({display(0, 0, 1920, 1080), display(1920, 0, 1920, 1080)}, 1, fill);
  EXPECT_EQ(img.width(), 93);
  EXPECT_EQ(img.height(), 32);
  EXPECT_EQ(QColor(img.pixel(9, 7)), QColor(Qt::white));
  EXPECT_EQ(QColor(img.pixel(52, 7)), fill);
  EXPECT_TRUE(monitorsPicture({}, 0, fill).isNull());
  // A display at scale 2 counts at half its size.
  Display hi = display(0, 0, 2880, 1800);
  hi.scale = 2;
  EXPECT_EQ(monitorsPicture({hi}, 0, fill).size(), monitorsPicture({display(0, 0, 1440, 900)}, 0, fill).size());
}

// The monitor buttons of a menu or of the toolbar's row, by name.
QStringList monitorButtons(QWidget* in) {
  QStringList out;
  if (in == nullptr) return out;
  for (auto* b : in->findChildren<IconMenuButton*>())
    if (b->objectName().startsWith("monitor_")) out << b->objectName();
  return out;
}

TEST_F(ToolbarMenusTest, MonitorMenuOfScreenIconsSwitchesDisplaysAndOffersAllOnlyWithMultiUi) {
  openToolbar("Linux");
  peerDisplays({display(0, 0, 1920, 1080), display(1920, 0, 1920, 1080)}, "Linux", 0);
  PopupMenu* menu = openMenu("Select Monitor");
  ASSERT_NE(menu, nullptr);
  // The button's picture is the layout, 93 wide for two screens side by side.
  EXPECT_EQ(toolbar->root()->findChild<IconSubmenuButton*>("Select Monitor")->width(), 93 + 4);
  ASSERT_EQ(monitorButtons(menu), (QStringList{"monitor_1", "monitor_2"}));
  auto* first = menu->findChild<IconMenuButton*>("monitor_1");
  auto* second = menu->findChild<IconMenuButton*>("monitor_2");
  EXPECT_EQ(first->toolTip(), "#{1} monitor");
  EXPECT_EQ(second->toolTip(), "#{2} monitor");
  EXPECT_EQ(first->shownColor(), ToolbarTheme::active());  // the shown display
  EXPECT_EQ(second->shownColor(), ToolbarTheme::inactive());
  EXPECT_EQ(first->size(), QSize(32 + 12, 32 + 24));  // the menu form's margins
  const int sends = calls("session_send_mouse");
  QTest::mouseClick(second, Qt::LeftButton);
  settle();
  ASSERT_EQ(calls("session_switch_display"), 1);
  EXPECT_EQ(core.argsOf("session_switch_display")[0].value(2).toList(), (QVariantList{1}));
  EXPECT_EQ(shown<PopupMenu>(), 0);  // the menu closed first
  EXPECT_GT(calls("session_send_mouse"), sends);  // and the pointer position went again
  page->ffiModel().pi.isSupportMultiUiSession = true;
  menu = openMenu("Select Monitor");
  EXPECT_EQ(monitorButtons(menu), (QStringList{"monitor_1", "monitor_2", "monitor_all"}));
  EXPECT_EQ(menu->findChild<IconMenuButton*>("monitor_all")->toolTip(), "All monitors");
  EXPECT_EQ(menu->findChild<IconMenuButton*>("monitor_all")->width(), 93 + 12);
  EXPECT_EQ(texts(menu), (QStringList{"-", "-", "Show displays as individual windows"}));  // the row, a divider
  // With 16 displays (the peer cap) the menu draws 16 screens and the one for all.
  QList<Display> many;
  for (int i = 0; i < kMaxDisplays; ++i) many << display(i * 100, 0, 100, 100);
  peerDisplays(many, "Linux", 0);
  menu = openMenu("Select Monitor");
  EXPECT_EQ(monitorButtons(menu).size(), kMaxDisplays + 1);
}

TEST_F(ToolbarMenusTest, WithShowMonitorsToolbarTheScreensStandInTheToolbarWithoutTooltips) {
  bool rowForm = true;
  auto base = core.answer;
  core.answer = [&rowForm, base](const QString& name, const QVariantList& args) -> QVariant {
    if (name == "main_get_user_default_option" && args.value(0).toString() == "show_monitors_toolbar")
      return rowForm ? "Y" : "N";
    return base(name, args);
  };
  openToolbar("Linux");
  page->ffiModel().pi.isSupportMultiUiSession = true;
  peerDisplays({display(0, 0, 100, 100), display(100, 0, 100, 100), display(200, 0, 100, 100)}, "Linux", 1);
  toolbar->rebuild();
  settle();
  EXPECT_EQ(toolbar->root()->findChild<IconSubmenuButton*>("Select Monitor"), nullptr);
  QWidget* row = toolbar->root()->findChild<QWidget*>("monitor_row");
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(monitorButtons(row), (QStringList{"monitor_1", "monitor_2", "monitor_3", "monitor_all"}));
  for (auto* b : row->findChildren<IconMenuButton*>()) EXPECT_EQ(b->toolTip(), "") << b->objectName().toStdString();
  auto* first = row->findChild<IconMenuButton*>("monitor_1");
  EXPECT_EQ(row->findChild<IconMenuButton*>("monitor_2")->shownColor(), ToolbarTheme::active());
  EXPECT_EQ(first->shownColor(), ToolbarTheme::inactive());
  EXPECT_EQ(first->size(), QSize(32 + 4, 32 + 12));  // the buttons' own margins
  const int sends = calls("session_send_mouse");
  QTest::mouseClick(first, Qt::LeftButton);
  settle();
  ASSERT_EQ(calls("session_switch_display"), 1);
  EXPECT_EQ(core.argsOf("session_switch_display")[0].value(2).toList(), (QVariantList{0}));
  EXPECT_EQ(calls("session_send_mouse"), sends);  // the row form leaves the pointer alone
  rowForm = false;
  toolbar->rebuild();
  settle();
  EXPECT_EQ(toolbar->root()->findChild<QWidget*>("monitor_row"), nullptr);
  EXPECT_NE(toolbar->root()->findChild<IconSubmenuButton*>("Select Monitor"), nullptr);
}

// Docked at a side edge the toolbar runs downwards and the monitor menu
// stands across it: the sub-menu button is as tall as its picture is wide,
// and in the row form the screens stack, the first at the top after the
// left edge's turn and at the bottom after the right edge's.
TEST_F(ToolbarMenusTest, AtASideEdgeTheMonitorMenuStandsAcrossTheToolbar) {
  bool rowForm = false;
  auto base = core.answer;
  core.answer = [&rowForm, base](const QString& name, const QVariantList& args) -> QVariant {
    if (name == "main_get_user_default_option" && args.value(0).toString() == "show_monitors_toolbar")
      return rowForm ? "Y" : "N";
    return base(name, args);
  };
  core.localOptions["allow-multi-edge-toolbar-dock"] = "Y";
  openToolbar("Linux");
  peerDisplays({display(0, 0, 1920, 1080), display(1920, 0, 1920, 1080)}, "Linux", 0);
  toolbar->docking().sync(false);
  settle();
  struct Case {
    DockPoint dropAt;
    ToolbarEdge edge;
    bool firstOnTop;  // in the row form; unused on the top edge
  };
  for (const Case& c : {Case{{5, 300}, ToolbarEdge::left, true}, Case{{1195, 300}, ToolbarEdge::right, false},
                        Case{{600, 5}, ToolbarEdge::top, false}}) {
    SCOPED_TRACE(static_cast<int>(c.edge));
    toolbar->docking().dragStart({1200, 800});
    toolbar->docking().dragUpdate(c.dropAt, {1200, 800});
    toolbar->docking().dragEnd();
    rowForm = false;
    toolbar->rebuild();
    settle();
    ASSERT_EQ(toolbar->docking().edge(), c.edge);
    const bool side = c.edge != ToolbarEdge::top;
    auto* button = toolbar->root()->findChild<IconSubmenuButton*>("Select Monitor");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->size(), side ? QSize(44, 97) : QSize(97, 44));
    // The body is one button wide at a side edge, not the picture's width.
    if (side) {
      EXPECT_LT(toolbar->body()->width(), 97);
    }
    rowForm = true;
    toolbar->rebuild();
    settle();
    auto* first = toolbar->root()->findChild<IconMenuButton*>("monitor_1");
    auto* second = toolbar->root()->findChild<IconMenuButton*>("monitor_2");
    ASSERT_TRUE(first && second);
    const QPoint a = first->mapTo(toolbar->root(), QPoint()), b = second->mapTo(toolbar->root(), QPoint());
    if (!side) {
      EXPECT_EQ(first->size(), QSize(36, 44));
      EXPECT_EQ(a.y(), b.y());
      EXPECT_LT(a.x(), b.x());
      continue;
    }
    EXPECT_EQ(first->size(), QSize(44, 36));
    EXPECT_EQ(a.x(), b.x());
    EXPECT_EQ(a.y() < b.y(), c.firstOnTop);
    EXPECT_LT(toolbar->body()->width(), toolbar->body()->height());
  }
}

TEST_F(ToolbarMenusTest, MainSwitchButtonCyclesToTheNextDisplay) {
  core.localOptions["allow-monitor-switch-main-toolbar"] = "Y";
  openToolbar("Linux");
  peerDisplays({display(0, 0, 100, 100), display(100, 0, 100, 100), display(200, 0, 100, 100)}, "Linux", -1);
  toolbar->rebuild();
  IconMenuButton* main = nullptr;
  for (auto* b : toolbar->root()->findChildren<IconMenuButton*>())
    if (b->objectName().startsWith("Switch display")) main = b;
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->objectName(), "Switch display (*/3)");
  QTest::mouseClick(main, Qt::LeftButton);
  settle();
  ASSERT_EQ(calls("session_switch_display"), 1);
  EXPECT_EQ(core.argsOf("session_switch_display")[0].value(2).toList(), (QVariantList{0}));
}

}  // namespace
}  // namespace veltrano::ui::testing
