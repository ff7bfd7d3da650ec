// The window host's events reach the tab bar of the window they belong to,
// in the home window and a remote window as the program composes them over
// the real host: a move or a resize stores the frame a second later on the
// instance's clock, a maximise or restore by the window manager moves the
// window state and the zoom button, a minimised session window comes up for
// a chat message, and a tab that is not shown counts the peer's messages in
// its badge. An incoming-only build's window takes its size from its tab and,
// on Home, from its pane as measured.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "shell_fixture.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/window_controls.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/widgets/online_status.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/support/manual_clock.hpp"

namespace veltrano::ui {
namespace {

using testing::Shell;
using testing::waitFor;

std::optional<LastWindowPosition> lastSaved(const testing::RecordingCore& core) {
  const auto frames = testing::savedFrames(core);
  if (frames.empty()) return std::nullopt;
  return LastWindowPosition::loadFromString(frames.back().value(1).toString());
}

TEST(WindowEvents, TheHomeWindowStoresItsFrameAndFollowsTheWindowManagersZoomAndMinimise) {
  testing::ManualClock clock;  // outlives the window's timers
  Shell s;
  s.app.clock = &clock;
  UiEngine& e = s.start({});
  QWidget* w = e.window();
  ASSERT_NE(w, nullptr);
  w->showNormal();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QCoreApplication::processEvents();
  clock.advance(5000);  // whatever the start placed is stored
  const size_t before = testing::savedFrames(*s.core).size();

  struct Step {
    const char* what;
    QRect to;
  };
  const QRect start = w->geometry();
  for (const Step& step : {Step{"move", start.translated(40, 30)},
                           Step{"resize", QRect(start.topLeft() + QPoint(40, 30), start.size() - QSize(100, 50))}}) {
    SCOPED_TRACE(step.what);
    const size_t saved = testing::savedFrames(*s.core).size();
    w->setGeometry(step.to);
    ASSERT_TRUE(waitFor([&] { return w->geometry() == step.to; }));
    QCoreApplication::processEvents();  // the host's report of it
    clock.advance(999);
    EXPECT_EQ(testing::savedFrames(*s.core).size(), saved);
    clock.advance(1);
    ASSERT_EQ(testing::savedFrames(*s.core).size(), saved + 1);
    const auto last = lastSaved(*s.core);
    ASSERT_TRUE(last);
    EXPECT_EQ(QRect(*last->offsetWidth, *last->offsetHeight, *last->width, *last->height), w->geometry());
  }
  EXPECT_EQ(testing::savedFrames(*s.core).size(), before + 2);

  auto* zoom = w->findChild<QToolButton*>("windowZoom");
  ASSERT_NE(zoom, nullptr);
  w->setWindowState(Qt::WindowMaximized);  // as the window manager reports its maximise
  ASSERT_TRUE(waitFor([&] { return e.stateGlobal().isMaximized(); }));
  EXPECT_EQ(zoom->toolTip(), "Restore");
  clock.advance(1000);
  ASSERT_TRUE(lastSaved(*s.core));
  EXPECT_TRUE(lastSaved(*s.core)->isMaximized);
  w->setWindowState(Qt::WindowNoState);
  ASSERT_TRUE(waitFor([&] { return !e.stateGlobal().isMaximized(); }));
  EXPECT_EQ(zoom->toolTip(), "Maximize");
  w->setWindowState(Qt::WindowMinimized);
  EXPECT_TRUE(waitFor([&] { return e.stateGlobal().isMinimized; }));
  w->setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(waitFor([&] { return !e.stateGlobal().isMinimized; }));
}

TEST(WindowEvents, AMinimisedRemoteWindowComesUpForAChatMessageAndAHiddenTabCountsThem) {
  Shell s;
  s.start({});
  UiEngine& e = s.openWindow(R"({"type":1,"id":"7"})");
  QWidget* w = e.window();
  ASSERT_NE(w, nullptr);
  w->showNormal();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  const auto seven = s.core->streams["session_start"];  // the session of tab 7
  ASSERT_TRUE(seven);
  s.host.invokeMethod(e.ownWindowId(), "new_remote_desktop", QString(R"({"id":"8"})"), 0);
  auto* tabs = findInstance<DesktopTabController>(e, tabControllerKey(DesktopTabType::remoteScreen));
  ASSERT_NE(tabs, nullptr);
  ASSERT_TRUE(waitFor([&] { return tabs->length() == 2; }));
  tabs->jumpToByKey("8");
  const auto chat = [&](const char* text) {
    const QJsonObject ev{{"name", "chat_client_mode"}, {"text", text}};
    seven(QVariantList{0, QString::fromUtf8(QJsonDocument(ev).toJson(QJsonDocument::Compact))});
  };
  const auto badge = [&]() -> QLabel* {
    for (QWidget* item : w->findChildren<QWidget*>("tabItem"))
      if (item->property("tabKey").toString() == "7") return item->findChild<QLabel*>("unreadBadge");
    return nullptr;
  };
  const auto shows = [&](const char* n) {
    QLabel* b = badge();
    return b != nullptr && b->isVisible() && b->text() == n;
  };
  ASSERT_NE(badge(), nullptr);
  EXPECT_FALSE(badge()->isVisible());
  chat("one");
  EXPECT_TRUE(waitFor([&] { return shows("1"); }));
  chat("two");
  EXPECT_TRUE(waitFor([&] { return shows("2"); }));
  tabs->jumpToByKey("7");  // read: the count goes
  EXPECT_TRUE(waitFor([&] { return badge() != nullptr && !badge()->isVisible(); }));
  tabs->jumpToByKey("8");

  w->showMinimized();
  ASSERT_TRUE(waitFor([&] { return e.stateGlobal().isMinimized; }));
  chat("three");
  EXPECT_TRUE(waitFor([&] { return !w->isMinimized() && w->isVisible(); })) << "the window stays minimised";
  EXPECT_EQ(tabs->selected(), tabs->indexOf("7"));
}

// An incoming-only build's window fits its Home pane as measured and cannot
// be resized there: a help card that makes the pane taller grows it 300 ms
// later; on any other tab it is larger and resizable.
TEST(WindowEvents, AnIncomingOnlyWindowFitsItsMeasuredHomePaneAndIsResizableOnTheOtherTabs) {
  testing::ManualClock clock;  // outlives the window's timers
  Shell s;
  s.app.clock = &clock;
  s.core->incomingOnly = true;
  UiEngine& e = s.start({});
  QWidget* w = e.window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  QCoreApplication::processEvents();  // the first frame's measure
  testing::FakeWindowControls controls;
  putInstance<WindowControls>(e, kWindowControlsKey, &controls);
  auto* pane = w->findChild<QScrollArea*>("home-left-pane");
  ASSERT_NE(pane, nullptr);
  const auto fixedAt = [&](QSize size) { return w->size() == size && w->minimumSize() == size && w->maximumSize() == size; };
  // The whole column shows: the pane needs no scrolling, and the window is
  // the column plus the frame and the tab bar.
  const auto fitsPane = [&] {
    QCoreApplication::processEvents();
    return fixedAt(w->size()) && w->width() == pane->width() + 2 && pane->verticalScrollBar()->maximum() == 0 &&
           w->height() == pane->widget()->heightForWidth(pane->width()) + 38;
  };
  EXPECT_TRUE(fitsPane()) << w->size().width() << "x" << w->size().height();
  EXPECT_EQ(w->width(), 282);
  const int before = w->height();

  s.core->answers["main_get_error"] = QString("The service could not start. ").repeated(8);
  clock.advance(1000);  // the tick reads the error and shows its card
  QCoreApplication::processEvents();
  ASSERT_NE(w->findChild<QWidget*>("help-card"), nullptr);
  QCoreApplication::processEvents();  // the card is shown
  clock.advance(299);
  EXPECT_EQ(w->height(), before);
  clock.advance(1);
  EXPECT_TRUE(waitFor(fitsPane)) << w->size().width() << "x" << w->size().height();
  EXPECT_GT(w->height(), before);
  const QSize home = w->size();

  const auto pressEdge = [&] {
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(2, w->height() / 2));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(2, w->height() / 2));
  };
  pressEdge();
  EXPECT_EQ(controls.calls.filter("startResizing"), QStringList{});
  auto* tabs = findInstance<DesktopTabController>(e, tabControllerKey(DesktopTabType::main));
  ASSERT_NE(tabs, nullptr);
  tabs->add({.key = "Settings", .label = "Settings", .selectedIcon = {}, .unselectedIcon = {}, .closable = true,
             .onClose = {}, .onTap = {}, .page = nullptr});
  tabs->jumpTo(tabs->indexOf("Settings"), true);
  EXPECT_TRUE(waitFor([&] { return w->size() == QSize(768, 600); })) << w->size().width() << "x" << w->size().height();
  EXPECT_NE(w->minimumSize(), w->maximumSize());
  clock.advance(1000);  // the Home page's tick leaves another tab's window alone
  EXPECT_EQ(w->size(), QSize(768, 600));
  pressEdge();
  EXPECT_EQ(controls.calls.filter("startResizing").size(), 1);
  tabs->jumpTo(0, true);
  EXPECT_TRUE(waitFor([&] { return fixedAt(home); }));
  putInstance<WindowControls>(e, kWindowControlsKey, std::shared_ptr<WindowControls>());
}

// The end of an incoming-only Home's pane: the quit button at the right, a
// divider, the status line and under it the edition's privacy statement
// link, which opens that page.
TEST(WindowEvents, AnIncomingOnlyHomeEndsWithQuitAtTheRightTheStatusLineAndThePrivacyLink) {
  testing::ManualClock clock;
  Shell s;
  s.app.clock = &clock;
  s.core->incomingOnly = true;
  UiEngine& e = s.start({});
  QStringList opened;
  e.openUrl = [&](const QString& url) {
    opened << url;
    return true;
  };
  QWidget* w = e.window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  auto* quit = w->findChild<QPushButton*>("home-quit-button");
  auto* divider = w->findChild<QFrame*>("home-status-divider");
  auto* status = w->findChild<OnlineStatusWidget*>();
  auto* link = w->findChild<QPushButton*>("home-privacy-link");
  ASSERT_TRUE(quit && divider && status && link);
  EXPECT_TRUE(link->isVisible());
  EXPECT_EQ(link->text(), "Privacy Statement");
  EXPECT_EQ(quit->geometry().right(), divider->geometry().right());
  EXPECT_LT(quit->width(), divider->width() / 2);
  EXPECT_LT(quit->geometry().bottom(), divider->geometry().top());
  EXPECT_LT(divider->geometry().bottom(), status->geometry().top());
  EXPECT_LT(status->geometry().bottom(), link->geometry().top());
  QTest::mouseClick(link, Qt::LeftButton);
  EXPECT_EQ(opened, QStringList{kPrivacyStatementUrl});
  e.openUrl = {};
}

}  // namespace
}  // namespace veltrano::ui
