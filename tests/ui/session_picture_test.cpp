// Under a private Xvfb: a sub-menu flipped to the left of its item touches
// the item's left edge (as the X server places the windows), and a toast over a white page shows the
// light theme's toast colour in its padding.
#include <QApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/qt_runtime_dir.hpp"
#include "ui/common/theme.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/support/manual_clock.hpp"
#include "tests/ui/support/recording_core.hpp"

namespace veltrano::ui::testing {
namespace {

bool near(QColor got, QColor want) {
  return std::abs(got.red() - want.red()) <= 2 && std::abs(got.green() - want.green()) <= 2 &&
         std::abs(got.blue() - want.blue()) <= 2;
}

TEST(SessionPicture, SubMenuEdgeAndToastColour) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1024x768x24", .randr = false});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "ui_session_dialog_picture_tests";
  char* argv[] = {name, nullptr};
  ::marivolte::testing::qt_runtime_dir();
  QApplication app(argc, argv);
  ManualClock clock;
  FakeHost host;
  UiEngine engine(std::make_shared<RecordingCore>(), host);
  engine.clock = &clock;
  MyTheme::changeDarkMode(engine, ThemeMode::light);

  QWidget page;
  page.setAutoFillBackground(true);
  QPalette white = page.palette();
  white.setColor(QPalette::Window, Qt::white);
  page.setPalette(white);
  page.setGeometry(0, 0, 800, 600);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

  // The toast's padding, left of its text.
  QLabel* toast = showToast(engine, &page, "Copied");
  ASSERT_NE(toast, nullptr);
  QApplication::processEvents();
  page.repaint();
  QImage shot = page.screen()->grabWindow(page.winId()).toImage();
  const QPoint inPadding(toast->x() + 12, toast->y() + toast->height() / 2);
  EXPECT_TRUE(near(shot.pixelColor(inPadding), QColor("#666666"))) << shot.pixelColor(inPadding).name().toStdString();

  // A menu at the right edge and its sub-menu, which must open to the left.
  MenuEntry inner;
  inner.text = "Inner entry";
  MenuEntry sub;
  sub.kind = MenuEntry::Kind::subMenu;
  sub.text = "More";
  sub.entries = {inner};
  auto* menu = new PopupMenu({sub}, &page);
  menu->popupAt({780, 100});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  menu->openSubMenu(0);
  ASSERT_NE(menu->subMenu(), nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu->subMenu()));
  QApplication::processEvents();
  // On the X server: the sub-menu's right edge at the item's left edge (±1).
  const QRect subOnScreen = menu->subMenu()->frameGeometry();
  const QRect menuOnScreen = menu->frameGeometry();
  EXPECT_LE(std::abs(subOnScreen.right() + 1 - menuOnScreen.left()), 1)
      << subOnScreen.right() << " " << menuOnScreen.left();
  menu->dismissAll();
  QApplication::processEvents();
}

}  // namespace
}  // namespace veltrano::ui::testing
