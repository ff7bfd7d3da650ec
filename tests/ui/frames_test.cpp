#include <gtest/gtest.h>

#include <QEvent>
#include <QScreen>
#include <QSignalSpy>

#include "qt_print.hpp"
#include "shell_fixture.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/multi_window_manager.hpp"

namespace veltrano::ui {
namespace {

using testing::Shell;
using testing::waitFor;

TEST(Frames, StoredTextAndFitting) {
  const auto p = LastWindowPosition::loadFromString(R"({"width":7000,"height":500,"offsetWidth":10})");
  ASSERT_TRUE(p);
  EXPECT_EQ(fittedSize(p->width, p->height), QSizeF(1280, 500));
  EXPECT_FALSE(LastWindowPosition::loadFromString(""));
  EXPECT_FALSE(LastWindowPosition::loadFromString("{\"width\":\"wide\"}"));
  EXPECT_FALSE(LastWindowPosition::loadFromString("[1"));
  LastWindowPosition one;
  one.width = 1;
  EXPECT_EQ(one.toString(),
            R"({"width":1,"height":null,"offsetWidth":null,"offsetHeight":null,"isMaximized":null,"isFullscreen":null})");
  EXPECT_EQ(windowFrameKey(WindowType::Main), "wm_Main");
  EXPECT_EQ(windowFrameKey(WindowType::Terminal, true, true), "wm_incoming_Terminal");
  const QList<QRectF> screens{QRectF(0, 0, 1920, 1080)};
  EXPECT_EQ(fittedOffset(100, 50, {800, 600}, screens), QPointF(100, 50));
  EXPECT_EQ(fittedOffset(1911, 50, {800, 600}, screens), std::nullopt);  // 9 points on screen
  EXPECT_EQ(fittedOffset(std::nullopt, 50, {800, 600}, screens), std::nullopt);
  EXPECT_EQ(fittedOffset(-10, 5, {800, 600}, {}), QPointF(-10, 5));
  EXPECT_EQ(fittedOffset(10, -1, {800, 600}, {}), std::nullopt);
}

TEST(Frames, AFrameIsShrunkAndMovedIntoTheArea) {
  const QRect area(0, 30, 1600, 870);
  struct Case {
    QRect frame, want;
  };
  for (const Case& c : {Case{{100, 100, 800, 600}, {100, 100, 800, 600}},
                        Case{{-480, -270, 2560, 1440}, {0, 30, 1600, 870}},
                        Case{{1200, 750, 1280, 720}, {320, 180, 1280, 720}},
                        Case{{-10, 30, 1300, 740}, {0, 30, 1300, 740}},
                        Case{{5000, 5000, 10, 10}, {1590, 890, 10, 10}}}) {
    EXPECT_EQ(fitIntoArea(c.frame, area), c.want) << c.frame.x() << "," << c.frame.y();
  }
  const QList<QRectF> screens{QRectF(0, 0, 1920, 1080)};
  EXPECT_EQ(fittedOffset(1820, 50, {800, 600}, screens), QPointF(1820, 50));  // 100 points on screen
  EXPECT_EQ(fittedOffset(1821, 50, {800, 600}, screens), std::nullopt);
}

// A new window never opens with its close control under the pointer: it
// moves below the pointer, or left of it at the foot of the screen.
TEST(Frames, ANewWindowsCloseControlIsNotUnderThePointer) {
  const QRect area(0, 0, 1920, 1080);
  struct Case {
    QRect frame;
    QPoint pointer;
    QRect want;
  };
  for (const Case& c : {Case{{320, 180, 1280, 720}, {1000, 500}, {320, 180, 1280, 720}},   // elsewhere: stays
                        Case{{320, 180, 1280, 720}, {1575, 198}, {320, 243, 1280, 720}},   // on its close: down
                        Case{{320, 180, 1280, 720}, {1545, 180}, {320, 225, 1280, 720}},
                        Case{{320, 360, 1280, 720}, {1590, 380}, {251, 360, 1280, 720}}}) {  // no room below: left
    const QRect got = awayFromPointer(c.frame, c.pointer, area);
    EXPECT_EQ(got, c.want) << c.pointer.x() << "," << c.pointer.y();
    EXPECT_FALSE(closeControlArea(got).contains(c.pointer));
    EXPECT_TRUE(area.contains(got));
  }
}

// A window opened from another sits beside it, inside the area, and the two
// close controls never stack.
TEST(Frames, ANewWindowComesBesideItsSource) {
  const QRect area(0, 0, 1920, 1080);
  struct Case {
    QRect source;
    QSize size;
    QRect want;
    QRect area = QRect(0, 0, 1920, 1080);
  };
  for (const Case& c : {Case{{300, 200, 1280, 720}, {1280, 720}, {360, 245, 1280, 720}},  // right and down
                        // No room there: smaller, still below the source's tabs.
                        Case{{640, 360, 1280, 720}, {1280, 720}, {700, 405, 1220, 675}},
                        Case{{0, 60, 1220, 740}, {1220, 755}, {60, 105, 1220, 695}, {0, 0, 1280, 800}},
                        Case{{0, 0, 1920, 1080}, {1920, 1080}, {60, 45, 1860, 1035}}}) {  // a whole screen
    const QRect got = besideFrame(c.source, c.size, {}, c.area);
    EXPECT_EQ(got, c.want) << c.source.x() << "," << c.source.y();
    EXPECT_TRUE(c.area.contains(got));
    EXPECT_FALSE(closeControlArea(got).intersects(closeControlArea(c.source)));
  }
  // A window centred one size up from the window it came from (its close
  // control 10 points up and right) moves off it; one elsewhere stays.
  const QRect session(320, 180, 1280, 720), files(310, 170, 1300, 740);
  const QRect moved = clearOfCloseControls(files, {session}, area);
  EXPECT_FALSE(closeControlArea(moved).intersects(closeControlArea(session)));
  EXPECT_TRUE(area.contains(moved));
  EXPECT_EQ(clearOfCloseControls(QRect(0, 0, 600, 400), {session}, area), QRect(0, 0, 600, 400));
}

// The frames a window takes from its first show on, as a person sees them.
class ShownFrames : public QObject {
 public:
  std::map<const QObject*, std::vector<QRect>> frames;
  bool eventFilter(QObject* o, QEvent* e) override {
    const auto t = e->type();
    if (t != QEvent::Show && !((t == QEvent::Move || t == QEvent::Resize) && frames.contains(o))) return false;
    std::vector<QRect>& seen = frames[o];
    const QRect now = static_cast<QWidget*>(o)->geometry();
    if (seen.empty() || seen.back() != now) seen.push_back(now);
    return false;
  }
};

// A tab moved to a new window and a display opened as a window of its own
// open beside the window they came from, clear of every window's close
// control, and the display's window names its display. Every window shows
// first where it stays: none moves under a person's hand once shown.
TEST(Frames, MovedTabsAndDisplayWindowsOpenBesideTheirSource) {
  Shell s;
  // The peer's frame, as its first window saved it: every window of the peer restores it.
  const QRect peerFrame(100, 80, 600, 400);
  s.core->answer = [&](const QString& name, const QVariantList&) -> QVariant {
    if (name == "get_local_ux_option") return "{}";
    if (name == "main_get_peer_ux_option_sync") return R"({"width":600,"height":400,"offsetWidth":100,"offsetHeight":80})";
    return {};
  };
  UiEngine& main = s.start({});
  ShownFrames shownFrames;
  s.host.setStarter([&](int id, const QStringList& args) {
    s.host.window(id)->installEventFilter(&shownFrames);
    s.app.main(args);
  });
  const auto opened = [&](auto open) -> UiEngine* {
    const size_t before = s.app.engines().size();
    open();
    if (s.app.engines().size() != before + 1) return nullptr;
    UiEngine* e = s.app.engines().back().get();
    QSignalSpy started(e, &UiEngine::started);
    if (started.isEmpty() && !started.wait(2000)) return nullptr;
    // A turn for what the page does once it is there.
    bool turned = false;
    e->clock->after(0, [&turned] { turned = true; });
    if (!waitFor([&] { return turned && e->window()->isVisible(); })) return nullptr;
    return e;
  };
  const auto stayedWhereShown = [&](UiEngine* e) {
    EXPECT_EQ(shownFrames.frames[e->window()], std::vector<QRect>{e->window()->geometry()})
        << e->window()->windowTitle().toStdString();
  };
  UiEngine* first = opened([&] { main.manager().newRemoteDesktop("5", {}); });
  ASSERT_NE(first, nullptr);
  QWidget* source = first->window();
  stayedWhereShown(first);
  ASSERT_EQ(source->geometry(), peerFrame);
  // The file-transfer window of the session: its close control is not where
  // the session's is, a click after the first one lands on no close control.
  UiEngine* files = opened([&] { main.manager().newFileTransfer("5", {}); });
  ASSERT_NE(files, nullptr);
  stayedWhereShown(files);
  for (QWidget* other : {main.window(), source})
    EXPECT_FALSE(closeControlArea(files->window()->geometry()).intersects(closeControlArea(other->geometry())))
        << other->windowTitle().toStdString();
  files->window()->hide();
  const int sourceId = first->ownWindowId();
  // The display first: a moved tab leaves its source window.
  UiEngine* display = opened([&] { main.manager().openMonitorSession(sourceId, "5", 1, 2, std::nullopt, 1); });
  ASSERT_NE(display, nullptr);
  UiEngine* moved = opened([&] {
    main.manager().moveTabToNewWindow(sourceId, "5", "6f1c1c38-0000-4000-8000-000000000001",
                                      WindowType::RemoteDesktop);
  });
  ASSERT_NE(moved, nullptr);
  const QRect screen = source->screen()->availableGeometry();
  std::vector<QWidget*> shown{main.window(), source, moved->window(), display->window()};
  for (UiEngine* e : {display, moved}) {
    QWidget* w = e->window();
    SCOPED_TRACE(w->windowTitle().toStdString());
    stayedWhereShown(e);
    EXPECT_NE(w->geometry().topLeft(), peerFrame.topLeft());
    EXPECT_TRUE(screen.contains(w->geometry()));
    for (QWidget* other : shown) {
      if (other == w || !other->isVisible()) continue;
      EXPECT_FALSE(closeControlArea(w->geometry()).intersects(closeControlArea(other->geometry())))
          << other->windowTitle().toStdString();
    }
  }
  EXPECT_TRUE(display->window()->windowTitle().endsWith(" - Display 2")) << display->window()->windowTitle().toStdString();
  EXPECT_FALSE(moved->window()->windowTitle().contains("Display")) << moved->window()->windowTitle().toStdString();
}

// A frame saved on a larger screen opens inside the available area.
TEST(Frames, SavedFramesAndNewWindowsStayInsideTheScreen) {
  for (const QString& saved : {QString(R"({"width":2560,"height":1440,"offsetWidth":1200,"offsetHeight":750})"),
                               QString(R"({"width":3000,"height":2000,"offsetWidth":-5,"offsetHeight":0})")}) {
    Shell s;
    s.core->answers["get_local_ux_option"] = saved;
    UiEngine& e = s.start({});
    QWidget* w = e.window();
    EXPECT_TRUE(w->screen()->availableGeometry().contains(w->geometry())) << saved.toStdString();
  }
}

// Restores of remote window 2, display 1: a per-type frame moves by
// (2 + 1) x 30, a per-peer frame only by the display's 30.
TEST(Frames, RestoreOffsetsPerTypeAndPerPeer) {
  struct Case {
    QString perType, perPeer;
    QPoint want;
  };
  const QString frame = R"({"width":600,"height":400,"offsetWidth":100,"offsetHeight":50})";
  for (const Case& c : {Case{frame, "", {190, 140}}, Case{"", frame, {130, 80}}}) {
    Shell s;
    s.core->answer = [&](const QString& name, const QVariantList&) -> QVariant {
      if (name == "get_local_ux_option") return c.perType;
      if (name == "main_get_peer_ux_option_sync") return c.perPeer;
      return {};
    };
    s.host.createWindow("");
    UiEngine& e = s.openWindow(R"({"type":1,"id":"7","display":1})");
    ASSERT_EQ(e.ownWindowId(), 2);
    EXPECT_EQ(e.window()->geometry(), QRect(c.want, QSize(600, 400))) << c.perPeer.isEmpty();
  }
}

TEST(Frames, EmptyFrameCentresAndTheSwitchStopsRestores) {
  {
    Shell s;
    s.core->answers["get_local_ux_option"] = "{}";
    UiEngine& e = s.start({});
    QWidget* w = e.window();
    EXPECT_EQ(w->size(), QSize(1280, 720).boundedTo(w->screen()->availableGeometry().size()));
    EXPECT_EQ(w->geometry().center(), w->screen()->availableGeometry().center());
  }
  {
    Shell s;
    s.core->answers["get_local_ux_option"] = "{}";
    UiEngine& e = s.openWindow(R"({"type":2,"id":"7"})");
    QWidget* w = e.window();
    EXPECT_EQ(w->geometry().center(), w->screen()->availableGeometry().center());
  }
  Shell s;
  s.core->answer = [](const QString& name, const QVariantList& a) -> QVariant {
    if (name == "main_get_env" && a[0] == "DISABLE_VELTRANO_RESTORE_WINDOW_POSITION") return "1";
    if (name == "get_local_ux_option") return R"({"width":640,"height":480,"offsetWidth":5,"offsetHeight":6})";
    return {};
  };
  UiEngine& e = s.start({});
  EXPECT_NE(e.window()->size(), QSize(640, 480));
  e.window()->setGeometry(QRect(20, 30, 700, 500));
  saveWindowPosition(e, WindowType::Main, std::nullopt, true);
  ASSERT_EQ(savedFrames(*s.core).size(), 1u);
  EXPECT_EQ(savedFrames(*s.core)[0][0].toString(), "wm_Main");
  const auto saved = LastWindowPosition::loadFromString(savedFrames(*s.core)[0][1].toString());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->width, 700);
  EXPECT_EQ(saved->offsetWidth, 20);
  // The same frame again, flushed: nothing new is written.
  saveWindowPosition(e, WindowType::Main, std::nullopt, true);
  EXPECT_EQ(savedFrames(*s.core).size(), 1u);
}

// A one-sided build's main window is not maximised by its stored frame; an
// incoming-only one stores itself as not maximised and keeps its Home size.
TEST(Frames, AOneSidedBuildsMainWindowIsNeverMaximisedByItsFrame) {
  struct Case {
    bool incoming, outgoing;
    QSize size;  // incoming-only: its Home pane's after the restore
  } cases[] = {{false, true, QSize()}, {true, false, QSize(282, 338)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incoming);
    Shell s;
    s.core->incomingOnly = c.incoming;
    s.core->outgoingOnly = c.outgoing;
    s.core->answers["get_local_ux_option"] =
        R"({"width":700,"height":500,"offsetWidth":20,"offsetHeight":30,"isMaximized":true})";
    UiEngine& e = s.start({});
    QWidget* w = e.window();
    EXPECT_FALSE(w->isMaximized());
    if (c.size.isValid()) {
      EXPECT_EQ(w->size(), c.size);
    }
    if (!c.incoming) continue;
    w->setWindowState(Qt::WindowMaximized);
    saveWindowPosition(e, WindowType::Main, std::nullopt, true);
    ASSERT_EQ(savedFrames(*s.core).size(), 1u);
    EXPECT_EQ(savedFrames(*s.core)[0][0].toString(), "wm_incoming_Main");
    const auto saved = LastWindowPosition::loadFromString(savedFrames(*s.core)[0][1].toString());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->isMaximized, false);
  }
}

// A remote window's save also goes to each peer of its tabs.
TEST(Frames, RemoteWindowSavesPerPeer) {
  Shell s;
  UiEngine& main = s.start({});
  const int id = s.host.createWindow("");
  s.host.setMethodHandler(id, [](const QString& m, const QVariant&, int) {
    return m == "get_remote_list" ? QVariant("a,b") : QVariant();
  });
  s.host.window(id)->setGeometry(QRect(40, 50, 900, 600));
  s.host.window(id)->show();
  saveWindowPosition(main, WindowType::RemoteDesktop, id, true);
  ASSERT_TRUE(waitFor([&] { return s.core->argsOf("main_set_peer_ux_option_sync").size() == 2; }));
  const auto peers = s.core->argsOf("main_set_peer_ux_option_sync");
  EXPECT_EQ(peers[0][0].toString(), "a");
  EXPECT_EQ(peers[1][0].toString(), "b");
  EXPECT_EQ(peers[0][1].toString(), "wm_RemoteDesktop");
  EXPECT_EQ(LastWindowPosition::loadFromString(peers[1][2].toString())->offsetHeight, 50);
}

TEST(Frames, MoveToAScreenThenFullScreen) {
  Shell s;
  UiEngine& e = s.openWindow(R"({"type":1,"id":"7"})");
  QSignalSpy full(&e.stateGlobal(), &StateGlobal::fullscreenChanged);
  tryMoveToScreenAndSetFullscreen(e, QRectF(1920, 0, 1920, 1080));
  EXPECT_EQ(e.window()->geometry(), QRect(1950, 30, 600, 400));
  EXPECT_FALSE(e.stateGlobal().isFullscreen());  // 300 ms later
  ASSERT_TRUE(full.wait(2000));
  EXPECT_TRUE(e.stateGlobal().isFullscreen());
}

}  // namespace
}  // namespace veltrano::ui
