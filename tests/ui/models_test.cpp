#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QUuid>

#include <QCursor>
#include <QJsonDocument>
#include <QJsonObject>
#include <memory>

#include "shell_fixture.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {
namespace {

using testing::RecordingCore;
using testing::Shell;

// The tests' core refuses what the process binding refuses: an asynchronous
// function asked for at once, a stream called for one answer, a call
// streamed; each such call fails the running test.
TEST(RecordingCoreKinds, WrongKindCallsAnswerNullAreKeptAndFailTheTest) {
  RecordingCore core;
  const QByteArray sid(16, '\1');
  core.answers = {{"main_get_api_server", "https://api"}, {"session_start", "s"}, {"session_close", "c"},
                  {"main_get_option_sync", "v"}};
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(core.callSync("main_get_api_server", {}).isNull()),
                          "main_get_api_server is asynchronous");
  core.expectWrongKind = true;
  QStringList answers;
  core.call("session_start", {sid, "1"}, [&](const QVariant& v) { answers << v.toString(); });
  core.startStream("session_close", {sid}, [&](const QVariant&) {});
  EXPECT_EQ(core.streams.count("session_close"), 0u);
  EXPECT_EQ(core.wrongKindCalls.size(), 3);
  EXPECT_TRUE(core.wrongKindCalls[1].startsWith("session_start: is a stream"));
  EXPECT_TRUE(core.wrongKindCalls[2].startsWith("session_close: is asynchronous"));
  // Right kinds and a synchronous function called for a later answer pass.
  EXPECT_EQ(core.callSync("main_get_option_sync", {"k"}).toString(), "v");
  core.call("main_get_option_sync", {"k"}, [&](const QVariant& v) { answers << v.toString(); });
  core.call("main_get_api_server", {}, [&](const QVariant& v) { answers << v.toString(); });
  core.startStream("session_start", {sid, "1"}, [&](const QVariant&) {});
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(answers, (QStringList{"", "v", "https://api"}));
  EXPECT_EQ(core.wrongKindCalls.size(), 3);
}

// A session id the core would refuse (the id's 36-character text, an empty
// one) fails the call as the core's refusal does, and the running test; the
// id's 16 bytes pass.
TEST(RecordingCoreKinds, ASessionIdTheCoreRefusesFailsTheCallAndTheTest) {
  RecordingCore core;
  const QUuid id = QUuid::createUuid();
  const QVariantList asText{id.toString(QUuid::WithoutBraces), "k", "v"};
  EXPECT_NONFATAL_FAILURE(core.call("session_set_common", asText, {}), "a session id must be 16 bytes, got 36");
  core.expectRefused = true;
  QStringList errors;
  const auto keep = [&](const CallResult& r) { errors << r.error; };
  core.callChecked("session_set_common", {id.toString(QUuid::WithoutBraces), "k", "v"}, keep);
  core.callChecked("session_switch_display", {true, QByteArray(), QVariantList{}}, keep);
  EXPECT_TRUE(core.callSync("session_get_toggle_option_sync", {QByteArray("abc"), "x"}).isNull());
  core.callChecked("session_set_common", {id.toRfc4122(), "continue-insecure-connection", "Y"}, keep);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(errors, (QStringList{"a session id must be 16 bytes, got 36", "a session id must be 16 bytes, got 0", ""}));
  EXPECT_EQ(core.refusedCalls.size(), 4);
  EXPECT_EQ(core.changes(),
            QStringList{"session_set_common " + id.toString(QUuid::WithoutBraces) + " continue-insecure-connection=Y"});
}

template <class Id>
concept SetsCommonWith = requires(CoreBridge& c, Id id, QString s) { c.session_set_common(id, s, s); };

// A name the table lacks or the wrong number of arguments fails the call and
// the running test, as a bad session id does; the typed face takes a session
// id only as its bytes, so the id's text does not compile.
TEST(RecordingCoreKinds, AnUnknownNameOrArgumentCountFailsTheCallAndTheTest) {
  static_assert(!SetsCommonWith<QString>);
  static_assert(SetsCommonWith<QByteArray>);
  RecordingCore core;
  core.answers["no_such_function"] = "answered";
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(core.callSync("no_such_function", {}).isNull()),
                          "The core has no bridge function no_such_function");
  core.expectRefused = true;
  EXPECT_EQ(core.callSyncChecked("main_get_option_sync", {}).error,
            "main_get_option_sync was called with the wrong number of arguments");
  EXPECT_EQ(core.refusedCalls, (QStringList{"no_such_function: The core has no bridge function no_such_function",
                                            "main_get_option_sync: main_get_option_sync was called with the wrong "
                                            "number of arguments"}));
  // Through the typed face the same core answers, and records the name.
  core.options["k"] = "v";
  EXPECT_EQ(core.main_get_option_sync("k"), "v");
  EXPECT_EQ(core.refusedCalls.size(), 2);
  EXPECT_EQ(core.names().last(), "main_get_option_sync");
}

TEST(StateGlobal, FullScreenAndMaximised) {
  RecordingCore core;
  StateGlobal g(core);
  int changes = 0;
  g.setFullscreenHook([&](int, bool) { ++changes; });
  g.setFullscreen(true);
  g.setFullscreen(true);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(g.showTabBar());
  EXPECT_EQ(g.resizeEdgeSize(), 0.0);
  EXPECT_EQ(g.windowBorderWidth(), 0.0);
  g.setMaximized(true);  // ignored in full screen
  EXPECT_FALSE(g.isMaximized());
  g.setFullscreen(false, false);
  EXPECT_EQ(changes, 1);  // the window is left alone
  EXPECT_EQ(g.resizeEdgeSize(), 5.0);
  // The input source is asked once unless forced.
  core.answers["main_get_input_source"] = "Local";
  EXPECT_EQ(g.getInputSource(), "Local");
  EXPECT_EQ(g.getInputSource(), "Local");
  EXPECT_EQ(core.argsOf("main_get_input_source").size(), 1u);
  g.getInputSource(true);
  EXPECT_EQ(core.argsOf("main_get_input_source").size(), 2u);
  g.setLastResolutionGroupValue("p", 1, "1920x1080");
  EXPECT_EQ(g.getLastResolutionGroupValue("p", 1), "1920x1080");
  g.resetLastResolutionGroupValues("p");
  EXPECT_EQ(g.getLastResolutionGroupValue("p", 1), std::nullopt);
}

TEST(PlatformFFI, EventsGoToTheirHandlersElseTheCallback) {
  RecordingCore core;
  PlatformFFI p(core);
  QStringList seen;
  EXPECT_TRUE(p.registerEventHandler("theme", "a", [&](const QJsonObject&) { seen << "a"; }));
  EXPECT_FALSE(p.registerEventHandler("theme", "a", [&](const QJsonObject&) { seen << "a2"; }));
  EXPECT_TRUE(p.registerEventHandler("theme", "b", [&](const QJsonObject&) { seen << "b"; }));
  p.setEventCallback([&](const QJsonObject& e) { seen << "cb:" + e.value("name").toString(); });
  p.onGlobalEvent(R"({"name":"theme"})");
  p.onGlobalEvent(R"({"name":"other"})");
  p.onGlobalEvent("not json");
  p.unregisterEventHandler("theme", "a");
  p.onGlobalEvent(R"({"name":"theme"})");
  EXPECT_EQ(seen, (QStringList{"a", "b", "cb:other", "b"}));
}

TEST(FFI, SessionStreamItems) {
  RecordingCore core;
  PlatformFFI p(core);
  FFI ffi(p);
  ffi.start("9", {});
  ASSERT_TRUE(core.streams.count("session_start"));
  auto push = core.streams["session_start"];
  core.answers["session_get_rgba_size"] = 0;
  push(QVariantList{1, 0});  // an empty frame is acknowledged at once
  EXPECT_EQ(core.argsOf("session_next_rgba").size(), 1u);
  QStringList events;
  ffi.onEvent = [&](const QJsonObject& e) { events << e.value("name").toString(); };
  push(QVariantList{0, R"({"name":"peer_info"})"});
  push(QVariantList{0, "close"});
  push(QVariantList{0, R"({"name":"late"})"});
  push(QVariantList{1, 0});
  EXPECT_EQ(events, QStringList{"peer_info"});
  EXPECT_EQ(core.argsOf("session_next_rgba").size(), 1u);  // nothing after "close"
  // A tab moved here with a display but no displays opens no stream.
  RecordingCore core2;
  PlatformFFI p2(core2);
  FFI moved(p2);
  FFI::Start st;
  st.tabWindowId = 1;
  st.display = 0;
  moved.start("9", st);
  EXPECT_TRUE(core2.streams.empty());
  // The core ends a closed session's stream later: an item that comes after
  // the object is gone reaches nothing.
  RecordingCore core3;
  PlatformFFI p3(core3);
  auto gone = std::make_unique<FFI>(p3);
  gone->start("9", {});
  auto late = core3.streams["session_start"];
  core3.answers["session_get_rgba_size"] = 0;
  gone.reset();
  late(QVariantList{1, 0});
  EXPECT_TRUE(core3.argsOf("session_next_rgba").empty());
}

TEST(WindowUtils, TitlesAndTabLabels) {
  Shell s;
  UiEngine& e = s.start({});
  struct Case {
    std::optional<WindowType> type;
    QString title;
  };
  for (const auto& c : {Case{WindowType::FileTransfer, "File Transfer - Veltrano"},
                        Case{WindowType::ViewCamera, "View Camera - Veltrano"},
                        Case{WindowType::PortForward, "Port Forward - Veltrano"},
                        Case{WindowType::RemoteDesktop, "Remote Desktop - Veltrano"},
                        Case{WindowType::Terminal, "Veltrano"}, Case{std::nullopt, "Veltrano"}}) {
    EXPECT_EQ(getWindowName(e, c.type), c.title);
  }
  s.core->answers["main_get_peer_sync"] = R"({"info":{"hostname":"Host"}})";
  EXPECT_EQ(getDesktopTabLabel(e, "1", "alias"), "alias@Host");
  EXPECT_EQ(getDesktopTabLabel(e, "1", "my-HOST-box"), "my-HOST-box");
  EXPECT_EQ(getDesktopTabLabel(e, "1", ""), "1@Host");
  s.core->answers["main_get_peer_sync"] = "";
  EXPECT_EQ(getDesktopTabLabel(e, "1", "a"), "a");
}

TEST(WindowUtils, FocusTokensAndAndroidPaths) {
  MacOSFullScreenFocusRecovery r;
  const int first = r.queue();
  EXPECT_TRUE(r.consume(first));
  EXPECT_FALSE(r.consume(first));
  const int a = r.queue();
  r.queue();
  EXPECT_FALSE(r.consume(a));
  struct Case {
    QString path;
    bool isPath, isRoot;
  };
  for (const auto& c : {Case{"/@veltrano/tree/a/b", true, true}, Case{"/@veltrano/tree/a/b/c", true, false},
                        Case{"/@veltrano/tree/a", true, false}, Case{"/veltrano/tree/a/b", false, false}}) {
    EXPECT_EQ(AndroidDocuments::isPath(c.path), c.isPath) << c.path.toStdString();
    EXPECT_EQ(AndroidDocuments::isRoot(c.path), c.isRoot) << c.path.toStdString();
  }
  EXPECT_EQ(getIncomingOnlyHomeSize(QSize(280, 300)), QSize(282, 338));
}

// A remote window asks the main window to open a display on its own.
TEST(WindowUtils, OpenMonitorGoesToTheMainWindow) {
  Shell s;
  QString got;
  s.host.setMethodHandler(0, [&](const QString& m, const QVariant& a, int) {
    if (m == "open_monitor_session") got = a.toString();
    return QVariant();
  });
  UiEngine& e = s.openWindow(R"({"type":1,"id":"9"})");
  openMonitorInNewTabOrWindow(e, 1, "9", 2, QRectF(QPointF(0, 0), QPointF(1920, 1080)));
  ASSERT_TRUE(testing::waitFor([&] { return !got.isEmpty(); }));
  const QJsonObject o = QJsonDocument::fromJson(got.toUtf8()).object();
  EXPECT_EQ(o.value("window_id").toInt(), e.ownWindowId());
  EXPECT_EQ(o.value("display").toInt(), 1);
  EXPECT_EQ(o.value("display_count").toInt(), 2);
  EXPECT_EQ(o.value("window_type").toInt(), 1);
  EXPECT_EQ(o.value("screen_rect").toObject().value("r").toDouble(), 1920);
}

TEST(HostChannel, BumpMouseMovesThePointerBy) {
  Shell s;
  const QPoint before = QCursor::pos();
  EXPECT_EQ(s.host.platformCall("bumpMouse", {{"dx", 3}, {"dy", -2}}), QVariant(true));
  EXPECT_EQ(QCursor::pos(), before + QPoint(3, -2));
  EXPECT_FALSE(s.host.platformCall("setWindowTheme", {{"themeName", "dark"}}).isValid());
}

TEST(HostChannel, WorkAreaSizeIsTheScreensAvailableGeometry) {
  Shell s;
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(s.host.platformCall("getMacOSWorkAreaSize", {}), QVariant(QVariantList{area.width(), area.height()}));
}

}  // namespace
}  // namespace veltrano::ui
