#include <gtest/gtest.h>

#include <QCursor>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>

#include <QApplication>
#include <algorithm>
#include <tuple>

#include "shell_fixture.hpp"
#include "ui/common/connect.hpp"
#include "tests/ui/support/manual_clock.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/multi_window_manager.hpp"

namespace veltrano::ui {
namespace {

using testing::Shell;
using testing::waitFor;

// Says OK to the question a link's session waits for, in the main window,
// once it has been shown long enough on the main window's clock to take it.
bool sayOkToTheLink(UiEngine& main, testing::ManualClock& clock) {
  QPushButton* ok = nullptr;
  const bool shown = waitFor([&] {
    QWidget* w = main.window();
    if (w == nullptr || w->findChild<QLabel*>("link-session-text") == nullptr) return false;
    for (auto* b : w->findChildren<QPushButton*>())
      if (b->isVisibleTo(w) && b->text() == "OK") ok = b;
    return ok != nullptr;
  }, 10000);
  if (!shown) return false;
  clock.advance(kQuestionSeenMs);
  ok->click();
  return true;
}

const QStringList kInitTail = {"main_device_id", "main_device_name", "main_set_home_dir", "main_init"};

QStringList initCalls(const testing::RecordingCore& core) {
  QStringList out;
  for (const QString& n : core.names()) {
    if (n == "main_start_ipc_url_server" || n == "start_global_event_stream" || n == "cm_init" || n == "main_hide_dock" ||
        kInitTail.contains(n)) {
      out << n;
    }
  }
  return out;
}

TEST(StartUp, CoreIsInitialisedInOrderPerWindowKind) {
  struct Case {
    QStringList args;
    QStringList calls;
    QString stream;
  };
  const std::vector<Case> cases = {
      {{}, QStringList{"main_start_ipc_url_server", "start_global_event_stream"} + kInitTail, "main"},
      // The connection manager hides the dock once it has its window.
      {{"--cm"}, QStringList{"start_global_event_stream", "cm_init"} + kInitTail + QStringList{"main_hide_dock"}, "cm"},
  };
  for (const auto& c : cases) {
    Shell s;
    s.start(c.args);
    EXPECT_EQ(initCalls(*s.core), c.calls) << c.args.join(' ').toStdString();
    ASSERT_EQ(s.core->argsOf("start_global_event_stream").size(), 1u);
    EXPECT_EQ(s.core->argsOf("start_global_event_stream")[0][0].toString(), c.stream);
    EXPECT_EQ(s.core->argsOf("main_set_home_dir")[0][0].toString(), "");
  }
  // A remote window's stream names its window.
  Shell s;
  s.host.createWindow("");  // id 1
  UiEngine& e = s.openWindow(R"({"type":1,"id":"5"})");
  EXPECT_EQ(e.currentWindowId, 2);
  EXPECT_EQ(initCalls(*s.core), QStringList{"start_global_event_stream"} + kInitTail);
  EXPECT_EQ(s.core->argsOf("start_global_event_stream")[0][0].toString(), "remote,2");
}

TEST(StartUp, WindowKindsFromTheArguments) {
  {
    Shell s;
    s.host.createWindow("");  // window 1: no instance of ours
    UiEngine& e = s.openWindow(R"({"type":2,"id":"7"})");
    EXPECT_EQ(e.currentWindowType, WindowType::FileTransfer);
    EXPECT_EQ(e.currentDesktopType, DesktopType::fileTransfer);
    EXPECT_EQ(e.startArgs.value("windowId").toInt(), 2);
    EXPECT_EQ(e.stateGlobal().windowId, 2);
    EXPECT_EQ(e.window()->windowTitle(), "File Transfer - Veltrano");
  }
  for (const QString& text : {QString(), QString(R"({"type":0})"), QString(R"({"type":9})")}) {
    Shell s;
    UiEngine& e = s.app.main({"multi_window", "3", text});
    QTest::qWait(0);
    EXPECT_FALSE(e.currentDesktopType.has_value()) << text.toStdString();
    EXPECT_TRUE(s.core->calls.empty());
  }
  {
    Shell s;
    UiEngine& e = s.start({"--x", "--cm"});
    EXPECT_EQ(e.currentDesktopType, DesktopType::main);  // "--cm" counts only first
  }
}

// Theme and language changes come from the main window: only the others follow them.
TEST(StartUp, OnlyOtherWindowsFollowThemeAndLanguage) {
  const QJsonObject theme{{"name", "theme"}, {"dark", "Dark"}};
  {
    Shell s;
    UiEngine& e = s.start({});
    EXPECT_FALSE(e.platformFFI().tryHandle(theme));
    EXPECT_FALSE(e.platformFFI().tryHandle(QJsonObject{{"name", "language"}}));
  }
  // A language change rebuilds this window's pages and those of the others.
  Shell s;
  UiEngine& e = s.openWindow(R"({"type":5,"id":"7"})");
  UiEngine& other = s.openWindow(R"({"type":3,"id":"8"})");
  // Each window's shell rebuilds its pages (a session window keeps its tab page).
  testing::LogCapture logs;
  const auto rebuilds = [&] {
    return std::count_if(logs.lines.begin(), logs.lines.end(),
                         [](const QString& l) { return l.contains("Global State Rebuild"); });
  };
  EXPECT_TRUE(e.platformFFI().tryHandle(theme));
  EXPECT_TRUE(e.platformFFI().tryHandle(QJsonObject{{"name", "language"}}));
  ASSERT_TRUE(waitFor([&] { return rebuilds() >= 2; })) << logs.lines.join("\n").toStdString();
  // Another window may put this one into full screen.
  s.host.invokeMethod(other.ownWindowId(), "set_fullscreen", "true", e.ownWindowId());
  EXPECT_TRUE(waitFor([&] { return other.stateGlobal().isFullscreen(); }));
}

// Every window starts with the stored theme: a dialog over a black remote
// picture is a light (or dark) card whose text shows, not text on black.
TEST(StartUp, EveryWindowStartsWithTheStoredTheme) {
  for (const auto& [stored, window, text] : {std::tuple{"", QColor("#FFFFFF"), QColor(0, 0, 0, 222)},
                                             std::tuple{"light", QColor("#FFFFFF"), QColor(0, 0, 0, 222)},
                                             std::tuple{"dark", QColor("#18191E"), QColor("#FFFFFF")}}) {
    Shell s;
    if (*stored) s.core->localOptions["theme"] = stored;
    UiEngine& e = s.openWindow(R"({"type":4,"id":"8"})");
    ASSERT_NE(e.window(), nullptr);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), window) << stored;
    EXPECT_EQ(QApplication::palette().color(QPalette::WindowText), text) << stored;
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 1500);  // tips wait for a resting pointer
    QWidget black;
    QPalette pal = black.palette();
    pal.setColor(QPalette::Window, Qt::black);
    black.setPalette(pal);
    black.setAutoFillBackground(true);
    black.resize(600, 400);
    auto* dialog = new CustomAlertDialog({.title = nullptr, .content = new QLabel("Please wait"), .actions = {},
                                          .maxWidth = 500, .onSubmit = {}, .onCancel = {}},
                                         &black);
    dialog->setGeometry(100, 100, 300, 150);
    black.show();
    const QImage shot = black.grab().toImage();
    EXPECT_EQ(shot.pixelColor(250, 110).name(), window.name()) << stored << " card";
  }
}

TEST(StartUp, ConnectionManagerWindowTopRightShownOrHidden) {
  for (const bool hidden : {false, true}) {
    Shell s;
    s.core->answers["cm_get_config"] = hidden ? "true" : "false";
    UiEngine& e = s.start({"--cm"});
    QWidget* w = e.window();
    const QRect avail = w->screen()->availableGeometry();
    EXPECT_EQ(w->size(), QSize(300, 490));
    EXPECT_EQ(w->geometry().topRight(), avail.topRight());
    EXPECT_EQ(w->isVisible(), !hidden);
    EXPECT_EQ(s.core->argsOf("cm_get_config")[0][0].toString(), "hide_cm");
    // Clients coming and going show and hide it again.
    if (hidden) {
      e.showCmWindow();
      EXPECT_TRUE(w->isVisible());
      EXPECT_EQ(w->geometry().topRight(), avail.topRight());
    } else {
      e.hideCmWindow();
      EXPECT_FALSE(w->isVisible());
    }
  }
  // Before the start-up, show and hide do nothing.
  Shell s;
  UiEngine& e = s.app.main({"multi_window", "0", ""});
  e.showCmWindow();
  EXPECT_FALSE(s.host.window(0)->isVisible());
}

TEST(StartUp, MainWindowShowsAndEndsTheRunWhenNoWindowIsActive) {
  testing::LogCapture log;
  Shell s;
  UiEngine& e = s.start({});
  QWidget* w = e.window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->windowTitle(), "Veltrano");
  EXPECT_EQ(e.manager().activeWindows(), QSet<int>{0});
  // The close button only hides it and takes it out of the active set; then
  // every 30 ms the host is asked to end.
  w->close();
  EXPECT_TRUE(waitFor([&] { return s.host.platformCalls.count("terminate") >= 2; }));
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(log.has("Start closing Veltrano..."));
}

// A session window closed while its page is still being made (the manager
// shows it at once) does not come back once the page is there: its close
// runs then, the session it began ends and it leaves the active set.
TEST(StartUp, ASessionWindowClosedBeforeItsPageIsReadyStaysClosed) {
  Shell s;
  UiEngine& main = s.start({});
  s.host.setStarter([&s](int, const QStringList& args) { s.app.main(args); });
  main.manager().newRemoteDesktop("5", {});
  ASSERT_EQ(s.app.engines().size(), 2u);
  UiEngine& e = *s.app.engines().back();
  QSignalSpy started(&e, &UiEngine::started);
  QWidget* w = e.window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(started.isEmpty()) << "the page was made before the window could be closed";
  w->show();
  w->close();
  ASSERT_TRUE(started.wait(2000));
  ASSERT_TRUE(e.currentWindowId.has_value());
  const int id = *e.currentWindowId;
  EXPECT_TRUE(waitFor([&] { return !main.manager().activeWindows().contains(id); }));
  EXPECT_TRUE(waitFor([&] { return s.core->argsOf("session_close").size() == 1u; }));
  QTest::qWait(50);
  EXPECT_FALSE(w->isVisible());
}

// Passwords in the launch arguments, the start link and window calls stay out of the log.
TEST(StartUp, PasswordsNeverReachTheLog) {
  testing::LogCapture log;
  {
    Shell s;
    UiEngine& e = s.start({"--connect", "1", "--password", "hunter2"});
    EXPECT_TRUE(e.startLinkHandled);
    s.host.invokeMethod(0, "connect", QVariantMap{{"id", "2"}, {"password", "hunter2"}}, 1);
    ASSERT_TRUE(waitFor([&] { return log.has("[Main] call connect"); }));
  }
  {
    Shell s;
    s.start({"veltrano://connect/1?password=hunter2"});
  }
  EXPECT_TRUE(log.has("launch args:"));
  EXPECT_TRUE(log.has("initialLink: veltrano://connect/1?password=***"));
  for (const QString& line : log.lines) EXPECT_FALSE(line.contains("hunter2")) << line.toStdString();
}

// A start link asks in the main window, which comes up for the question
// only; on OK its session window opens and the main window is hidden again;
// closing the session window then ends the run.
TEST(StartUp, StartLinkSessionWindowIsTheLastOne) {
  testing::ManualClock clock;  // the main window's, outliving it
  Shell s;
  s.host.setStarter([&s](int, const QStringList& args) { s.app.main(args); });
  s.app.clock = &clock;
  UiEngine& main = s.start({"veltrano://connection/new/123"});
  s.app.clock = &systemUiClock();
  EXPECT_TRUE(main.startLinkHandled);
  EXPECT_FALSE(main.window()->isVisible());
  ASSERT_TRUE(sayOkToTheLink(main, clock));
  EXPECT_FALSE(main.window()->isVisible());
  ASSERT_TRUE(waitFor([&] { return s.app.engines().size() == 2; }));
  UiEngine& session = *s.app.engines().back();
  // Up once its own start-up has run (the peer's remote page is there).
  ASSERT_TRUE(waitFor([&] { return session.window()->findChild<RemoteImageView*>() != nullptr; }));
  EXPECT_TRUE(session.window()->isVisible());
  EXPECT_EQ(session.currentWindowType, WindowType::RemoteDesktop);
  EXPECT_EQ(session.startArgs.value("id").toString(), "123");
  EXPECT_EQ(main.manager().activeWindows(), QSet<int>{session.ownWindowId()});
  session.window()->close();  // hides it and tells the main window
  EXPECT_TRUE(waitFor([&] { return s.host.platformCalls.contains("terminate"); }));
  EXPECT_FALSE(session.window()->isVisible());
}

// A link that another process handed to the running main window opens its
// session window once the person says OK; "close" ends every window; other
// text only raises the window.
TEST(StartUp, ALinkHandedOverToTheMainWindowOpensItsSession) {
  testing::ManualClock clock;  // the main window's, outliving it
  Shell s;
  s.host.setStarter([&s](int, const QStringList& args) { s.app.main(args); });
  s.core->answers["main_uri_prefix_sync"] = "veltrano://";
  s.app.clock = &clock;
  UiEngine& main = s.start({});
  s.app.clock = &systemUiClock();
  ASSERT_TRUE(s.core->streams.count("start_global_event_stream"));
  auto push = s.core->streams["start_global_event_stream"];
  push(QString(R"({"name":"on_url_scheme_received","url":"https://example.com/x"})"));
  EXPECT_EQ(s.app.engines().size(), 1u);
  push(QString(R"({"name":"on_url_scheme_received","url":" veltrano://connection/new/123 "})"));
  ASSERT_TRUE(sayOkToTheLink(main, clock));
  ASSERT_TRUE(waitFor([&] { return s.app.engines().size() == 2; }));
  UiEngine& session = *s.app.engines().back();
  ASSERT_TRUE(waitFor([&] { return session.window()->findChild<RemoteImageView*>() != nullptr; }));
  EXPECT_EQ(session.currentWindowType, WindowType::RemoteDesktop);
  EXPECT_EQ(session.startArgs.value("id").toString(), "123");
  EXPECT_TRUE(main.window()->isVisible());
}

// The update check runs after 1 s, then every 6 hours.
TEST(StartUp, UpdateCheckAfterOneSecond) {
  Shell s;
  s.start({});
  EXPECT_TRUE(s.core->argsOf("main_get_software_update_url").empty());
  EXPECT_TRUE(waitFor([&] { return !s.core->argsOf("main_get_software_update_url").empty(); }));
  EXPECT_EQ(kUpdateCheckIntervalMs, 21600 * 1000);
}

// A page that scrolls shows a thin thumb 4 px off the window's edge, in the
// theme's greys: resting, under the pointer and while dragged.
TEST(StartUp, AScrollingPageShowsAThinThumbInTheThemesGreys) {
  struct Case {
    const char* stored;
    QColor resting, hovered, dragged;
  };
  for (const Case& c : {Case{"light", QColor("#9E9E9E"), QColor("#616161"), QColor("#212121")},
                        Case{"dark", QColor("#9E9E9E"), QColor("#E0E0E0"), QColor("#F5F5F5")}}) {
    SCOPED_TRACE(c.stored);
    QCursor::setPos(-100, -100);  // the window opens away from the pointer
    Shell s;
    s.core->localOptions["theme"] = c.stored;
    UiEngine& e = s.start({});
    QWidget* w = e.window();
    ASSERT_NE(w, nullptr);
    w->resize(w->width(), 260);  // shorter than the home page's left column
    auto* area = w->findChild<QScrollArea*>("home-left-pane");
    ASSERT_NE(area, nullptr);
    QScrollBar* bar = area->verticalScrollBar();
    ASSERT_TRUE(waitFor([&] { return bar->isVisible() && bar->maximum() > 0; }));
    bar->setValue(0);
    const QPoint onThumb(2, 3);
    // The columns of one row of the thumb that carry its colour.
    const auto thumbColumns = [&](const QColor& colour) {
      const QImage shot = bar->grab().toImage();
      QList<int> xs;
      for (int x = 0; x < shot.width(); ++x)
        if (shot.pixelColor(x, onThumb.y()).rgb() == colour.rgb()) xs << x;
      return xs;
    };
    const QList<int> six = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(bar->width(), 10);
    EXPECT_TRUE(waitFor([&] { return thumbColumns(c.resting) == six; }));
    QTest::mouseMove(bar, onThumb);
    EXPECT_TRUE(waitFor([&] { return thumbColumns(c.hovered) == six; }));
    QTest::mousePress(bar, Qt::LeftButton, {}, onThumb);
    EXPECT_EQ(thumbColumns(c.dragged), six);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, onThumb);
  }
}

}  // namespace
}  // namespace veltrano::ui
