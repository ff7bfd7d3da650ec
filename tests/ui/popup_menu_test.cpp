// Popup menus on real widgets: the width of the widest entry, the placement
// in the overlay, the sub-menu flipped at the right edge, and buttons that
// close the menu with or without their action.
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"

namespace veltrano::ui::testing {
namespace {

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
  QStringList ran, dismissed;
};

TEST_F(PopupTest, ButtonsCloseTheMenuAndOnlyEnabledOnesAct) {
  for (bool enabled : {true, false}) {
    ran.clear();
    dismissed.clear();
    QPointer<PopupMenu> menu = new PopupMenu({button("Copy", enabled), button("Other")}, window.get());
    menu->popupAt({100, 100});
    QTest::mouseClick(menu->item(0), Qt::LeftButton);
    settle();
    EXPECT_TRUE(menu.isNull() || !menu->isVisible()) << enabled;
    EXPECT_EQ(ran, enabled ? QStringList{"Copy"} : QStringList{}) << enabled;
    EXPECT_EQ(dismissed, enabled ? QStringList{"Copy"} : QStringList{}) << enabled;
  }
}

TEST_F(PopupTest, AMenuNearTheRightEdgeEndsThereAndItsSubMenuOpensToTheLeft) {
  MenuEntry sub;
  sub.kind = MenuEntry::Kind::subMenu;
  sub.text = "More";
  sub.entries = {button("Inner")};
  QPointer<PopupMenu> menu = new PopupMenu({button("A long entry of the menu"), sub}, window.get());
  menu->popupAt({780, 100});
  EXPECT_EQ(menu->item(0)->width(), menu->width());  // items as wide as the widest
  EXPECT_EQ(menu->overlayPos(), QPoint(800 - menu->width(), 100));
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

}  // namespace
}  // namespace veltrano::ui::testing
