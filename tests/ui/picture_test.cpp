// One screenshot per theme under a private Xvfb: a file-transfer window with
// two tabs and a message box open over its page, checked at named places.
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/qt_runtime_dir.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/theme.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "tests/ui/support/manual_clock.hpp"
#include "tests/ui/support/recording_core.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/ui_engine.hpp"
#include "tests/ui/support/fake_host.hpp"

namespace veltrano::ui::testing {
namespace {

bool near(QColor got, QColor want) {
  return std::abs(got.red() - want.red()) <= 2 && std::abs(got.green() - want.green()) <= 2 &&
         std::abs(got.blue() - want.blue()) <= 2;
}

// Whether any pixel of rect holds the colour.
bool holds(const QImage& image, QRect rect, QColor want) {
  rect = rect.intersected(image.rect());
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (near(image.pixelColor(x, y), want)) return true;
  return false;
}

QRect inWindow(QWidget* w) { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

QIcon squareIcon() {
  QPixmap pm(18, 18);
  pm.fill(Qt::white);
  return QIcon(pm);
}

struct Expect {
  ThemeMode mode;
  QColor cancel, page, unselectedLabel, selectedLabel;
};

TEST(UiPicture, MessageBoxOverATabbedWindowInBothThemes) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1024x768x24", .randr = false});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "ui_shell2_picture_tests";
  char* argv[] = {name, nullptr};
  ::marivolte::testing::qt_runtime_dir();
  QApplication app(argc, argv);

  for (const Expect& e : {Expect{ThemeMode::light, QColor("#EFEFF2"), QColor("#E0E0E0"), QColor("#707070"), QColor("#000000")},
                          Expect{ThemeMode::dark, QColor("#24252B"), QColor("#0D0E10"), QColor("#C0C0C0"), QColor("#FFFFFF")}}) {
    ManualClock clock;
    FakeHost host;
    UiEngine engine(std::make_shared<RecordingCore>(), host);
    engine.clock = &clock;
    engine.currentWindowType = WindowType::FileTransfer;
    engine.currentWindowId = 1;
    engine.currentDesktopType = DesktopType::fileTransfer;
    MyTheme::changeDarkMode(engine, e.mode);

    DesktopTabController tabs(engine, DesktopTabType::fileTransfer);
    putInstance(engine, tabControllerKey(DesktopTabType::fileTransfer), &tabs);
    auto* pageA = new QWidget();
    auto* pageB = new QWidget();
    for (auto [key, page] : {std::pair{"111222333", pageA}, {"444555666", pageB}})
      tabs.add({.key = key, .label = key, .selectedIcon = squareIcon(), .unselectedIcon = squareIcon(),
                .closable = true, .onClose = {}, .onTap = {}, .page = page});
    tabs.jumpTo(0);
    DesktopTab window(engine, tabs, {.showMaximize = true, .tail = nullptr, .onWindowCloseButton = {},
                                     .labelGetter = {}, .maxLabelWidth = 200,
                                     .selectedBorderColor = QColor("#0071FF"), .tabMenuBuilder = {}, .tooltip = {}, .labelLeading = {}, .labelTrailing = {}});
    clock.advance(100);
    window.resize(800, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    OverlayDialogManager dialogs(engine);
    dialogs.setOverlayHost(pageA);  // a session's dialogs cover only its page
    msgBox(engine, "s1", "info", "Are you sure to close the connection?", "The session ends.", "", dialogs);
    QApplication::processEvents();
    const QString tag = msgBoxTag("s1", "info", "Are you sure to close the connection?", "The session ends.", "");
    QWidget* view = dialogs.view(tag);
    ASSERT_NE(view, nullptr);
    auto* ok = view->findChild<QPushButton*>("OK");
    auto* cancel = view->findChild<QPushButton*>("Cancel");
    ASSERT_TRUE(ok && cancel);
    QApplication::processEvents();  // lays out and paints what was added
    window.repaint();

    const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
    ASSERT_EQ(shot.size(), window.size());
    const QRect okRect = inWindow(ok);
    const QRect cancelRect = inWindow(cancel);
    const QRect pageRect = inWindow(pageA);
    EXPECT_TRUE(near(shot.pixelColor(okRect.left() + 5, okRect.center().y()), QColor("#0071FF")))
        << shot.pixelColor(okRect.left() + 5, okRect.center().y()).name().toStdString();
    EXPECT_TRUE(near(shot.pixelColor(cancelRect.left() + 5, cancelRect.center().y()), e.cancel))
        << shot.pixelColor(cancelRect.left() + 5, cancelRect.center().y()).name().toStdString();
    const QPoint underMask(pageRect.left() + 10, pageRect.bottom() - 10);
    EXPECT_TRUE(near(shot.pixelColor(underMask), e.page)) << shot.pixelColor(underMask).name().toStdString();

    const auto icons = window.findChildren<QLabel*>("tabIcon");
    const auto labels = window.findChildren<QLabel*>("tabLabel");
    ASSERT_EQ(icons.size(), 2);
    ASSERT_EQ(labels.size(), 2);
    EXPECT_TRUE(holds(shot, inWindow(icons[0]), QColor("#0071FF")));
    EXPECT_TRUE(holds(shot, inWindow(labels[1]), e.unselectedLabel));
    EXPECT_TRUE(holds(shot, inWindow(labels[0]), e.selectedLabel));
    dialogs.dismissAll();
  }
}

}  // namespace
}  // namespace veltrano::ui::testing
