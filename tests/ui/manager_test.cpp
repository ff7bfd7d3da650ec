#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <optional>

#include "shell_fixture.hpp"
#include "ui/common/connect.hpp"
#include "ui/common/multi_window_manager.hpp"

namespace veltrano::ui {
namespace {

using testing::Shell;
using testing::waitFor;

// Session windows of the host whose handlers record what reaches them.
struct Windows {
  struct Got {
    int window;
    QString method;
    QVariant arg;
  };
  explicit Windows(Shell& s) : shell(s) {
    s.host.setStarter([this](int id, const QStringList& args) {
      startArgs[id] = QJsonDocument::fromJson(args.value(2).toUtf8()).object();
      shell.host.setMethodHandler(id, [this, id](const QString& m, const QVariant& a, int) -> QVariant {
        got.push_back({id, m, a});
        if (m == "remote_window_coords") return coords.value(id);
        return activeAnswer.value(id, false);
      });
    });
  }
  QStringList methods() const {
    QStringList out;
    for (const auto& g : got) out << QString::number(g.window) + ":" + g.method;
    return out;
  }
  Shell& shell;
  std::vector<Got> got;
  QMap<int, bool> activeAnswer;
  QMap<int, QVariant> coords;  // each window's "remote_window_coords" answer
  QMap<int, QJsonObject> startArgs;
};

TEST(Manager, StartArgumentsKeepTheirKeyOrder) {
  SessionValues v;
  v.password = "p";
  v.forceRelay = false;
  v.switchUuid = "u";
  v.isRDP = true;
  v.isSharedPassword = false;
  v.connToken = "t";
  v.loginMethod = "request-approval";
  EXPECT_EQ(VeltranoMultiWindowManager::sessionArgs(WindowType::PortForward, "9", v),
            R"({"type":4,"id":"9","password":"p","forceRelay":false,"switch_uuid":"u","isRDP":true,)"
            R"("isSharedPassword":false,"connToken":"t","loginMethod":"request-approval"})");
  EXPECT_EQ(VeltranoMultiWindowManager::sessionArgs(WindowType::RemoteDesktop, "9", {}),
            R"({"type":1,"id":"9","password":null,"forceRelay":null})");
}

TEST(Manager, TabsOnGoStraightToTheOneRemoteWindow) {
  Shell s;
  UiEngine& e = s.start({});
  Windows w(s);
  auto& m = e.manager();
  connect(e, "1 2 3");  // blanks go; the first session opens a window
  ASSERT_TRUE(waitFor([&] { return m.windowIds(WindowType::RemoteDesktop).size() == 1; }));
  const int id = m.windowIds(WindowType::RemoteDesktop)[0];
  m.newRemoteDesktop("456", {});
  ASSERT_TRUE(waitFor([&] { return !w.got.empty(); }));
  QTest::qWait(0);
  EXPECT_EQ(w.methods(), QStringList{QString::number(id) + ":new_remote_desktop"});
  const auto args = QJsonDocument::fromJson(w.got[0].arg.toString().toUtf8()).object();
  EXPECT_EQ(args.value("id").toString(), "456");
  EXPECT_EQ(m.activeWindows(), (QSet<int>{0, id}));
  // The first window's title names the peer cleaned of its blanks.
  EXPECT_EQ(s.host.window(id)->windowTitle(), "123 - Remote Desktop - Veltrano");
}

TEST(Manager, TabsOffAskFirstThenReuseAHiddenWindow) {
  Shell s;
  s.core->answer = [](const QString& name, const QVariantList& a) -> QVariant {
    if (name == "main_get_local_option" && a[0] == "enable-open-new-connections-in-tabs") return "N";
    if (name == "get_local_ux_option" && a[0] == "wm_RemoteDesktop") return R"({"width":400,"height":300,"offsetWidth":100,"offsetHeight":50})";
    return {};
  };
  UiEngine& e = s.start({});
  Windows w(s);
  auto& m = e.manager();
  const int id = m.newSessionWindow(WindowType::RemoteDesktop, "1", "{}");
  QTest::qWait(0);
  m.unregisterActiveWindow(id);  // "hide" from that window
  s.host.window(id)->hide();
  m.newRemoteDesktop("2", {});
  ASSERT_TRUE(waitFor([&] { return w.got.size() >= 2; }));
  EXPECT_EQ(w.methods(), (QStringList{QString::number(id) + ":active_session", QString::number(id) + ":new_remote_desktop"}));
  EXPECT_TRUE(m.activeWindows().contains(id));
  EXPECT_FALSE(s.host.window(id)->isVisible());  // it shows itself when its tab is ready
  EXPECT_EQ(s.host.window(id)->pos(), QPoint(100 + 30 * id, 50 + 30 * id));
  // A window that already shows the peer comes up itself; nothing more opens.
  w.got.clear();
  w.activeAnswer[id] = true;
  const size_t windows = w.startArgs.size();
  m.newRemoteDesktop("2", {});
  ASSERT_TRUE(waitFor([&] { return !w.got.empty(); }));
  // Whatever the answer set off is queued ahead of this probe.
  s.host.invokeMethod(id, "probe", {}, 0, {});
  ASSERT_TRUE(waitFor([&] { return w.got.back().method == "probe"; }));
  EXPECT_EQ(w.methods(), (QStringList{QString::number(id) + ":active_session", QString::number(id) + ":probe"}));
  EXPECT_EQ(w.startArgs.size(), windows);
}

// The window's own start gives it that frame, before the manager shows it.
TEST(Manager, NewWindowsCascadeInSize) {
  Shell s;
  UiEngine& e = s.start({});
  e.window()->hide();  // nothing else in its way
  s.host.createWindow("");
  s.host.createWindow("");
  s.host.setStarter([&s](int, const QStringList& args) { s.app.main(args); });
  const int id = e.manager().newSessionWindow(WindowType::FileTransfer, "1", R"({"type":2,"id":"1"})");
  ASSERT_EQ(id, 3);
  QWidget* win = s.host.window(id);
  // The cascade's size, never larger than the screen's available area.
  EXPECT_EQ(win->size(), QSize(1340, 780).boundedTo(win->screen()->availableGeometry().size()));
  EXPECT_EQ(win->geometry().center(), win->screen()->availableGeometry().center());
  EXPECT_TRUE(waitFor([&] { return win->isVisible(); }));
}

// Closing every session window saves frames, of terminals only the newest's.
TEST(Manager, ClosingAllSavesTheNewestTerminalOnly) {
  testing::LogCapture log;
  Shell s;
  UiEngine& e = s.start({});
  Windows w(s);
  auto& m = e.manager();
  QList<int> ids;
  for (int i = 0; i < 3; ++i) ids << m.newSessionWindow(WindowType::Terminal, "1", "{}");
  ASSERT_TRUE(waitFor([&] { return s.host.window(ids.last())->isVisible(); }));
  m.closeAllSubWindows();
  EXPECT_EQ(savedFrames(*s.core).size(), 1u);
  EXPECT_TRUE(log.has(QString("closing multi window, type: WindowType.Terminal id: %1").arg(ids.last())));
  EXPECT_FALSE(log.has(QString("closing multi window, type: WindowType.Terminal id: %1").arg(ids.first())));
  EXPECT_TRUE(m.windowIds(WindowType::Terminal).isEmpty());
  for (int id : ids) EXPECT_FALSE(s.host.window(id)->isVisible());
  EXPECT_EQ(m.activeWindows(), QSet<int>{0});
}

TEST(Manager, AllDisplaysOfAPeerOpenInAWindowOfTheirOwn) {
  Shell s;
  UiEngine& e = s.start({});
  Windows w(s);
  s.host.invokeMethod(0, "open_monitor_session",
                      R"({"window_id":1,"peer_id":"9","display":-1,"display_count":3,"window_type":1})", 1);
  ASSERT_TRUE(waitFor([&] { return !e.manager().windowIds(WindowType::RemoteDesktop).isEmpty(); }));
  const int id = e.manager().windowIds(WindowType::RemoteDesktop)[0];
  const QJsonObject args = w.startArgs.value(id);
  EXPECT_EQ(args.keys(), (QStringList{"display", "displays", "id", "tab_window_id", "type"}));
  EXPECT_EQ(args.value("displays").toArray(), (QJsonArray{0, 1, 2}));
  EXPECT_EQ(args.value("tab_window_id").toInt(), 1);
  EXPECT_TRUE(e.manager().activeWindows().contains(id));
}

TEST(Manager, AMovedTabOpensANewWindowThatTakesTheSessionOver) {
  Shell s;
  UiEngine& e = s.start({});
  Windows w(s);
  s.host.invokeMethod(0, "move_tab_to_new_window", QString("1,9,sess-1,Terminal"), 1);  // not a movable kind
  s.host.invokeMethod(0, "move_tab_to_new_window", QString("1,9,sess-1,ViewCamera"), 1);
  ASSERT_TRUE(waitFor([&] { return !e.manager().windowIds(WindowType::ViewCamera).isEmpty(); }));
  EXPECT_TRUE(e.manager().windowIds(WindowType::Terminal).isEmpty());
  const QJsonObject args = w.startArgs.value(e.manager().windowIds(WindowType::ViewCamera)[0]);
  EXPECT_EQ(args, (QJsonObject{{"type", 3}, {"id", "9"}, {"tab_window_id", 1}, {"session_id", "sess-1"}}));
}

// The main window answers at once from what the other active remote windows
// last reported; every ask renews those reports.
TEST(Manager, OtherRemoteWindowCoordsComeFromTheWindowsLastAnswers) {
  Shell s;
  UiEngine& e = s.start({});
  Windows w(s);
  auto& m = e.manager();
  const int a = m.newSessionWindow(WindowType::RemoteDesktop, "1", "{}");
  const int b = m.newSessionWindow(WindowType::RemoteDesktop, "2", "{}");
  const int c = m.newSessionWindow(WindowType::RemoteDesktop, "3", "{}");
  w.coords[a] = "coords of a";
  w.coords[b] = "coords of b";  // c has nothing drawn yet: none
  auto ask = [&](const QVariant& arg) {
    std::optional<QVariant> got;
    s.host.invokeMethod(0, "remote_window_coords", arg, a, [&got](const QVariant& v) { got = v; });
    EXPECT_TRUE(waitFor([&] { return got.has_value(); }));
    QTest::qWait(0);
    return got.value_or(QVariant()).toString();
  };
  EXPECT_EQ(ask(QString::number(a)), "[]");  // nothing reported yet
  ASSERT_TRUE(waitFor([&] { return w.methods().count(QString::number(c) + ":remote_window_coords") == 1; }));
  EXPECT_EQ(ask(QString::number(a)), R"(["coords of b"])");  // the asker and a window without coords left out
  w.coords[b] = "b moved";
  w.coords[c] = "coords of c";
  ask(QString::number(a));
  ASSERT_TRUE(waitFor([&] { return w.methods().count(QString::number(c) + ":remote_window_coords") == 3; }));
  EXPECT_EQ(ask(QString::number(a)), R"(["b moved","coords of c"])");
  // A hidden window is left out; a window that stops answering loses its entry.
  m.unregisterActiveWindow(c);
  w.coords.remove(b);
  EXPECT_EQ(ask(QString::number(a)), R"(["b moved"])");
  ASSERT_TRUE(waitFor([&] { return w.methods().count(QString::number(b) + ":remote_window_coords") == 5; }));
  EXPECT_EQ(ask(QString::number(c)), R"(["coords of a"])");
  EXPECT_EQ(ask("x1").isEmpty(), true);  // not a window id: no answer
}

}  // namespace
}  // namespace veltrano::ui
