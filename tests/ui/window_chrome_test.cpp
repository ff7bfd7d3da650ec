// The frameless windows' own controls as a Linux desktop has them: the
// minimise, maximise/restore and close buttons at the title bar's right end
// of the home window and a session window, and the resize by edges and
// corners.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QLayout>
#include <QStackedWidget>
#include <QToolButton>

#include "shell_fixture.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/resize_edges.hpp"
#include "ui/common/window_controls.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/common/state_global.hpp"
#include "tests/ui/support/fake_host.hpp"

namespace veltrano::ui {
namespace {

using testing::Shell;
using testing::waitFor;

TEST(WindowChrome, PointsNearTheFrameResizeTheirEdgesOrCorner) {
  const QSize s(400, 300);
  struct Case {
    QPoint at;
    Qt::Edges want;
  };
  const Qt::Edges none;
  for (const Case& c : {Case{{200, 150}, none}, {{5, 150}, none}, {{4, 150}, Qt::LeftEdge}, {{0, 150}, Qt::LeftEdge},
                        {{395, 150}, Qt::RightEdge}, {{394, 150}, none}, {{200, 0}, Qt::TopEdge},
                        {{200, 299}, Qt::BottomEdge}, {{0, 0}, Qt::TopEdge | Qt::LeftEdge},
                        {{11, 2}, Qt::TopEdge | Qt::LeftEdge}, {{12, 2}, Qt::TopEdge},
                        {{2, 11}, Qt::TopEdge | Qt::LeftEdge}, {{399, 0}, Qt::TopEdge | Qt::RightEdge},
                        {{390, 299}, Qt::BottomEdge | Qt::RightEdge}, {{3, 290}, Qt::BottomEdge | Qt::LeftEdge},
                        {{-1, 150}, none}, {{400, 150}, none}, {{200, 300}, none}}) {
    EXPECT_EQ(resizeEdgesAt(s, c.at, 5), c.want) << c.at.x() << "," << c.at.y();
  }
  EXPECT_EQ(resizeEdgesAt(s, {0, 0}, 0), none);  // maximised or full screen: no margin
  EXPECT_EQ(resizeCursor(Qt::LeftEdge), Qt::SizeHorCursor);
  EXPECT_EQ(resizeCursor(Qt::BottomEdge), Qt::SizeVerCursor);
  EXPECT_EQ(resizeCursor(Qt::TopEdge | Qt::LeftEdge), Qt::SizeFDiagCursor);
  EXPECT_EQ(resizeCursor(Qt::BottomEdge | Qt::LeftEdge), Qt::SizeBDiagCursor);
}

struct Buttons {
  QToolButton *min = nullptr, *zoom = nullptr, *close = nullptr;
};
Buttons buttonsOf(QWidget* w) {
  return {w->findChild<QToolButton*>("windowMinimize"), w->findChild<QToolButton*>("windowZoom"),
          w->findChild<QToolButton*>("windowClose")};
}

// The home window and a terminal window as the production start builds them.
TEST(WindowChrome, TheButtonsSitAtTheRightEndAndDoWhatTheySay) {
  for (const bool session : {false, true}) {
    Shell s;
    UiEngine& e = session ? s.openWindow(R"({"type":3,"id":"7"})") : s.start({});
    QWidget* w = e.window();
    ASSERT_NE(w, nullptr);
    w->resize(900, 600);
    w->showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    const Buttons b = buttonsOf(w);
    ASSERT_TRUE(b.min && b.zoom && b.close) << session;
    const int margin = static_cast<int>(e.stateGlobal().resizeEdgeSize());
    EXPECT_EQ(margin, 5);
    auto right = [&](QWidget* x) { return x->mapTo(w, QPoint(x->width(), 0)).x(); };
    EXPECT_EQ(right(b.close), w->width() - margin) << session;
    EXPECT_LT(right(b.zoom), right(b.close));
    EXPECT_LT(right(b.min), right(b.zoom));
    EXPECT_TRUE(b.min->isVisible() && b.zoom->isVisible() && b.close->isVisible());
    EXPECT_EQ(b.min->accessibleName(), "Minimize");
    EXPECT_EQ(b.zoom->toolTip(), "Maximize");
    EXPECT_EQ(b.close->accessibleName(), "Close");

    QTest::mouseClick(b.zoom, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return w->isMaximized(); })) << session;
    EXPECT_EQ(b.zoom->toolTip(), "Restore");
    EXPECT_EQ(w->layout()->contentsMargins(), QMargins());  // a maximised window has no resize margin
    QTest::mouseClick(b.zoom, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !w->isMaximized(); })) << session;
    EXPECT_EQ(w->layout()->contentsMargins(), QMargins(5, 5, 5, 5));
    QTest::mouseClick(b.min, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return w->isMinimized(); })) << session;
    w->showNormal();
    QTest::mouseClick(b.close, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !w->isVisible(); })) << session;
  }
}

// The main tab bar ends with the gear that opens the Settings tab, except in
// a build that only accepts connections or keeps its settings closed.
TEST(WindowChrome, TheMainTabBarsGearOpensTheSettingsUnlessTheBuildHasNone) {
  struct Case {
    const char* what;
    bool incomingOnly, disableSettings, shown;
  };
  for (const Case& c : {Case{"normal", false, false, true}, Case{"incoming only", true, false, false},
                        Case{"settings disabled", false, true, false}}) {
    SCOPED_TRACE(c.what);
    Shell s;
    s.core->incomingOnly = c.incomingOnly;
    s.core->answers["is_disable_settings"] = c.disableSettings;
    UiEngine& e = s.start({});
    QWidget* w = e.window();
    ASSERT_NE(w, nullptr);
    auto* gear = w->findChild<QToolButton*>("tabbar-settings");
    EXPECT_EQ(gear != nullptr, c.shown);
    if (gear == nullptr) continue;
    EXPECT_EQ(gear->toolTip(), "Settings");
    auto* tabs = findInstance<DesktopTabController>(e, tabControllerKey(DesktopTabType::main));
    ASSERT_NE(tabs, nullptr);
    gear->click();
    EXPECT_TRUE(waitFor([&] { return tabs->indexOf("Settings") > 0 && tabs->selected() == tabs->indexOf("Settings"); }));
    const auto shownPage = [&]() -> QWidget* {
      const auto areas = w->findChildren<QStackedWidget*>("pageArea");
      return areas.size() == 1 ? areas[0]->currentWidget() : nullptr;
    };
    const QWidget* settingsPage = tabs->tabs()[static_cast<size_t>(tabs->indexOf("Settings"))].page;
    ASSERT_NE(settingsPage, nullptr);
    ASSERT_TRUE(waitFor([&] { return shownPage() == settingsPage; }));
    e.reloadCurrentWindow();  // a rebuilt tab bar has its own gear, and still shows the settings
    EXPECT_TRUE(waitFor([&] { return w->findChild<QToolButton*>("tabbar-settings") != nullptr; }));
    QTest::qWait(0);  // the old bar goes
    EXPECT_EQ(shownPage(), settingsPage);
  }
}

// The relay hint's "Connect via relay" is green, drawn through the style the
// program gives every window: filled for "relay-hint2", outlined (green text
// and border) for "relay-hint", where Retry stays the plain filled button.
TEST(WindowChrome, TheRelayHintsConnectViaRelayIsGreen) {
  const auto green = [](QColor c) {
    return std::abs(c.red() - 0x4C) <= 8 && std::abs(c.green() - 0xAF) <= 8 && std::abs(c.blue() - 0x50) <= 8;
  };
  const auto greenPixels = [&](const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += green(img.pixelColor(x, y));
    return n;
  };
  struct Case {
    const char* type;
    bool filled;
  };
  for (const Case& c : {Case{"relay-hint2", true}, Case{"relay-hint", false}}) {
    SCOPED_TRACE(c.type);
    Shell s;
    UiEngine& e = s.openWindow(R"({"type":1,"id":"7"})");
    QWidget* w = e.window();
    ASSERT_NE(w, nullptr);
    w->resize(900, 600);
    w->showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    const auto events = s.core->streams["session_start"];
    ASSERT_TRUE(events);
    const QJsonObject box{{"name", "msgbox"}, {"type", c.type}, {"title", "Connection Error"}, {"text", "Timeout"}};
    events(QVariantList{0, QString::fromUtf8(QJsonDocument(box).toJson(QJsonDocument::Compact))});
    QPushButton* relay = nullptr;
    ASSERT_TRUE(waitFor([&] { return (relay = w->findChild<QPushButton*>("relay")) && relay->isVisible(); }));
    QCoreApplication::processEvents();
    const QImage img = relay->grab().toImage();
    const int all = img.width() * img.height();
    if (c.filled) {
      EXPECT_GT(greenPixels(img), all / 2);
    } else {
      const QPoint inside(img.width() / 2, 3);  // above the label, inside the border
      EXPECT_FALSE(green(img.pixelColor(inside))) << img.pixelColor(inside).name().toStdString();
      EXPECT_GT(greenPixels(img), img.width());  // the border and the label
      auto* retry = w->findChild<QPushButton*>("retry");
      ASSERT_NE(retry, nullptr);
      EXPECT_EQ(greenPixels(retry->grab().toImage()), 0);
    }
  }
}

// A tab asked for on a given screen (a display of the peer opened in a
// window of its own) takes that screen in full screen, also in a window
// that already holds a tab.
TEST(WindowChrome, ANewTabForAGivenScreenTakesThatScreenInFullScreen) {
  Shell s;
  UiEngine& e = s.openWindow(R"({"type":1,"id":"7"})");
  QWidget* w = e.window();
  ASSERT_NE(w, nullptr);
  w->resize(700, 500);
  w->showNormal();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  ASSERT_FALSE(e.stateGlobal().isFullscreen());
  const QRect screen = w->screen()->geometry();
  const QJsonObject rect{{"l", screen.left()}, {"t", screen.top()}, {"r", screen.right()}, {"b", screen.bottom()}};
  const QJsonObject args{{"id", "8"}, {"display", 1}, {"screen_rect", rect}};
  s.host.invokeMethod(e.ownWindowId(), "new_remote_desktop",
                      QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)), 0);
  EXPECT_TRUE(waitFor([&] { return e.stateGlobal().isFullscreen(); }));
  EXPECT_TRUE(screen.contains(w->geometry().topLeft()));
}

// A press on the frame's margin hands the resize to the window manager; one
// on the content does not.
TEST(WindowChrome, APressOnAnEdgeStartsTheWindowManagersResize) {
  Shell s;
  UiEngine& e = s.start({});
  QWidget* w = e.window();
  ASSERT_NE(w, nullptr);
  w->resize(900, 600);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  testing::FakeWindowControls controls;
  putInstance<WindowControls>(e, kWindowControlsKey, &controls);
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(2, 300));
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(2, 300));
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(897, 598));
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(897, 598));
  QTest::mouseMove(w, QPoint(450, 2));
  EXPECT_EQ(w->cursor().shape(), Qt::SizeVerCursor);
  QWidget* content = w->childAt(450, 300);
  ASSERT_NE(content, nullptr);
  QTest::mouseMove(w, QPoint(450, 300));
  EXPECT_TRUE(waitFor([&] { return content->cursor().shape() == Qt::ArrowCursor; }))
      << content->cursor().shape();  // the content does not keep the resize cursor
  EXPECT_EQ(controls.calls, (QStringList{QString("startResizing %1").arg(Qt::Edges(Qt::LeftEdge).toInt()),
                                         QString("startResizing %1")
                                             .arg(Qt::Edges(Qt::RightEdge | Qt::BottomEdge).toInt())}));
  putInstance<WindowControls>(e, kWindowControlsKey, std::shared_ptr<WindowControls>());
}

// Every widget a rebuild of the bar makes is inside the window before it is
// shown: one shown without a parent is a window of its own, which the window
// manager maps and focuses for a moment, taking the pointer's next click.
TEST(WindowChrome, RebuildingTheTabsShowsNoWindowOfItsOwn) {
  struct Shown final : QObject {
    QStringList windows;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Show && o->isWidgetType()) {
        auto* w = static_cast<QWidget*>(o);
        if (w->windowType() == Qt::Window) windows << w->metaObject()->className() + QString(":") + w->objectName();
      }
      return false;
    }
  } shown;
  Shell s;
  UiEngine& e = s.start({});
  QWidget* w = e.window();
  ASSERT_NE(w, nullptr);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  qApp->installEventFilter(&shown);
  auto* tabs = findInstance<DesktopTabController>(e, tabControllerKey(DesktopTabType::main));
  ASSERT_NE(tabs, nullptr);
  for (const auto& key : {QStringLiteral("Settings"), QStringLiteral("Second"), QStringLiteral("Third")})
    tabs->add({.key = key, .label = key, .selectedIcon = {}, .unselectedIcon = {}, .closable = true, .onClose = {},
               .onTap = {}, .page = nullptr});
  tabs->jumpTo(1, false);
  QCoreApplication::processEvents();
  qApp->removeEventFilter(&shown);
  EXPECT_EQ(shown.windows, QStringList{});
}

}  // namespace
}  // namespace veltrano::ui
