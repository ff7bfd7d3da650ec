// The session's InputModel over a recording core: keys with their lock
// modes and releases, local shortcuts in view-only, pointer messages with
// the edge rules and the pause for the peer's mouse, wheel, trackpad,
// pinch and fling on a manual clock, and relative mouse mode.
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <stdexcept>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/input/shortcut_model.hpp"

namespace veltrano::ui::testing {
namespace {

const QUuid kUuid("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
constexpr quint32 kA = 0x70004, kG = 0x7000A, kV = 0x70019, kW = 0x7001A;

QJsonObject binding(const QString& action, const QStringList& mods, const QString& key) {
  return {{"action", action}, {"mods", QJsonArray::fromStringList(mods)}, {"key", key}};
}

class InputModelTest : public UiFixture {
 protected:
  InputModelTest() {
    core.answers["main_get_input_source"] = "Input source 2";
    ffi.start("p1", {});
    model.rect = QRectF(0, 0, 1920, 1080);
    model.pi.platform = "Mac OS";
    model.pi.version = "1.5.0";
  }
  HardwareKeyboard keyboard() {
    return {[this] { return lock; }, [this] { return held; }};
  }
  void key(KeyEventKind kind, quint32 usage, const QString& text = {}) {
    if (kind == KeyEventKind::down) held.insert(usage);
    if (kind == KeyEventKind::up) held.remove(usage);
    input.handleKeyEvent({kind, usage, text, clock.nowMs()});
  }
  // The key calls sent: "usage:text:lock:down".
  QStringList keys() const {
    QStringList out;
    for (const auto& a : core.argsOf("session_handle_ux_key_event"))
      out << QString("%1:%2:%3:%4").arg(a[2].toInt(), 0, 16).arg(a[1].toString()).arg(a[3].toInt()).arg(a[4].toBool() ? "d" : "u");
    return out;
  }
  QStringList mouse() const {
    QStringList out;
    for (const auto& a : core.argsOf("session_send_mouse")) out << a[1].toString();
    return out;
  }
  PointerInput at(double x, double y, int buttons = 0) {
    PointerInput p;
    p.buttons = buttons;
    p.pos = p.local = {x, y};
    return p;
  }
  void bindings(const QJsonArray& list) {
    core.localOptions[kKeyboardShortcutsOption] =
        QString::fromUtf8(QJsonDocument(QJsonObject{{"enabled", true}, {"bindings", list}}).toJson());
  }

  int lock = 0;
  QSet<quint32> held;
  FFI ffi{engine.platformFFI(), kUuid};
  FfiModel model{engine, ffi, *dialogs};
  ShortcutModel shortcuts{engine.core(), &ffi};
  InputModel input{model, shortcuts, keyboard()};
};

TEST_F(InputModelTest, OptionAGoesOutAsAltThenAWithTheLockModes) {
  lock = buildLockModes(true, true, false);
  EXPECT_EQ(lock, 6);
  key(KeyEventKind::down, kHidAltLeft);
  key(KeyEventKind::down, kA, QString::fromUtf8("\xC3\xA5"));
  key(KeyEventKind::repeat, kA, QString::fromUtf8("\xC3\xA5"));
  key(KeyEventKind::up, kA);
  key(KeyEventKind::up, kHidAltLeft);
  EXPECT_EQ(keys(), (QStringList{"e2::6:d", "4:\u00e5:6:d", "4:\u00e5:6:d", "4::6:u", "e2::6:u"}));
  EXPECT_FALSE(input.alt);
}

TEST_F(InputModelTest, RightAltHeldAcrossALeaveIsReleasedOnce) {
  key(KeyEventKind::down, kHidAltRight);
  EXPECT_TRUE(input.alt);
  input.enterOrLeave(false);
  input.enterOrLeave(true);
  input.enterOrLeave(false);
  EXPECT_EQ(keys(), (QStringList{"e6::0:d", "e6::0:u"}));
  EXPECT_FALSE(input.alt);
  key(KeyEventKind::up, kHidAltRight);
  input.enterOrLeave(false);
  EXPECT_EQ(keys().size(), 3);  // the real release as usual, nothing stored after it
}

TEST_F(InputModelTest, OtherInputSourcesSendNoKeysAndSwitchTheCoreCapture) {
  core.answers["main_get_input_source"] = "Input source 1";
  engine.stateGlobal().getInputSource(true);
  key(KeyEventKind::down, kA, "a");
  input.enterOrLeave(true);
  EXPECT_TRUE(keys().isEmpty());
  ASSERT_EQ(core.argsOf("session_enter_or_leave").size(), 1u);
  EXPECT_TRUE(core.argsOf("session_enter_or_leave")[0][1].toBool());
  EXPECT_EQ(core.argsOf("set_cur_session_id").size(), 1u);
}

TEST_F(InputModelTest, ViewOnlyShortcutFiresAtThePressAndSwallowsRepeatsAndRelease) {
  bindings({binding("toggle_view_only", {"shift", "primary"}, "v")});
  registerSessionShortcutActions(shortcuts, model, {});
  model.viewOnly = true;
  core.answer = [](const QString& n, const QVariantList&) -> QVariant {
    return n == "session_get_toggle_option_sync" ? QVariant(false) : QVariant();
  };
  key(KeyEventKind::down, kHidMetaLeft);
  key(KeyEventKind::down, kHidShiftLeft);
  key(KeyEventKind::down, kV, "V");
  settle();  // the toggle's new state is read on the core's answer
  EXPECT_FALSE(model.viewOnly);
  EXPECT_EQ(core.argsOf("session_toggle_option").size(), 1u);
  key(KeyEventKind::repeat, kV, "V");
  key(KeyEventKind::up, kV);
  QCoreApplication::processEvents();
  EXPECT_TRUE(keys().isEmpty());
  EXPECT_EQ(core.argsOf("session_toggle_option").size(), 1u);
  // Command and Shift still held: the peer gets them before the next key.
  key(KeyEventKind::down, kA, "A");
  EXPECT_EQ(keys(), (QStringList{"e1::0:d", "e3::0:d", "4:A:0:d"}));
  EXPECT_TRUE(input.command);
  EXPECT_TRUE(input.shift);
}

TEST_F(InputModelTest, AFailingLocalShortcutIsLoggedAndTheKeysGoOn) {
  bindings({binding("toggle_view_only", {"shift", "primary"}, "v")});
  registerSessionShortcutActions(shortcuts, model, {});
  model.viewOnly = true;
  core.answer = [](const QString& n, const QVariantList&) -> QVariant {
    if (n == "main_get_buildin_option") throw std::runtime_error("option store gone");
    return {};
  };
  LogCapture log;
  key(KeyEventKind::down, kHidMetaLeft);
  key(KeyEventKind::down, kHidShiftLeft);
  key(KeyEventKind::down, kV, "V");
  EXPECT_TRUE(log.has("Local shortcut failed for toggle_view_only: option store gone"));
  // The fired key is still swallowed to its release, and the session stays usable.
  key(KeyEventKind::up, kV);
  settle();
  EXPECT_TRUE(model.viewOnly);
  EXPECT_TRUE(keys().isEmpty());
}

TEST_F(InputModelTest, DeferredShortcutRunsAtTheReleaseAndEmptyModsNeverMatch) {
  bindings({binding("close_tab", {"primary"}, "w"), binding("toggle_fullscreen", {}, "a")});
  DesktopTabController tabs(engine, DesktopTabType::remoteScreen);
  TabInfo t;
  t.key = "p1";
  tabs.add(t);
  SessionShortcutTargets targets;
  targets.tabController = &tabs;
  registerSessionShortcutActions(shortcuts, model, targets);
  model.viewOnly = true;
  key(KeyEventKind::down, kHidMetaLeft);
  key(KeyEventKind::down, kW, "w");
  QCoreApplication::processEvents();
  EXPECT_EQ(tabs.indexOf("p1"), 0);
  key(KeyEventKind::up, kW);
  QCoreApplication::processEvents();
  EXPECT_EQ(tabs.indexOf("p1"), -1);
  key(KeyEventKind::up, kHidMetaLeft);
  key(KeyEventKind::down, kA, "a");
  QCoreApplication::processEvents();
  EXPECT_FALSE(engine.stateGlobal().isFullscreen());
}

TEST_F(InputModelTest, PassThroughOrDisabledFiresNoLocalShortcut) {
  for (const QJsonObject& o : {QJsonObject{{"enabled", true}, {"pass_through", true}}, QJsonObject{{"enabled", false}}}) {
    QJsonObject cfg = o;
    cfg["bindings"] = QJsonArray{binding("toggle_fullscreen", {"primary"}, "a")};
    core.localOptions[kKeyboardShortcutsOption] = QString::fromUtf8(QJsonDocument(cfg).toJson());
    registerSessionShortcutActions(shortcuts, model, {});
    model.viewOnly = true;
    key(KeyEventKind::down, kHidMetaLeft);
    key(KeyEventKind::down, kA, "a");
    key(KeyEventKind::up, kA);
    key(KeyEventKind::up, kHidMetaLeft);
    QCoreApplication::processEvents();
    EXPECT_FALSE(engine.stateGlobal().isFullscreen());
  }
}

TEST_F(InputModelTest, APressRightAfterEnteringSendsAMoveFirst) {
  input.enterOrLeave(true);
  input.onPointDownImage(at(0, 0, 1));
  input.onPointUpImage(at(0, 0, 0));
  ASSERT_EQ(mouse().size(), 3);
  EXPECT_EQ(mouse()[0], R"({"buttons":"","type":"","x":"0","y":"0"})");
  EXPECT_EQ(mouse()[1], R"({"buttons":"left","type":"down","x":"0","y":"0"})");
  EXPECT_EQ(mouse()[2], R"({"buttons":"left","type":"up","x":"0","y":"0"})");
  // A click carries no place: one away from the last move sent goes there
  // first, one where it was sends no second move.
  core.calls.clear();
  input.onPointMoveImage(at(10, 20));
  input.onPointDownImage(at(30, 40, 1));
  input.onPointUpImage(at(30, 40, 0));
  input.onPointDownImage(at(30, 40, 1));
  EXPECT_EQ(mouse(), (QStringList{R"({"buttons":"","type":"","x":"10","y":"20"})",
                                  R"({"buttons":"","type":"","x":"30","y":"40"})",
                                  R"({"buttons":"left","type":"down","x":"0","y":"0"})",
                                  R"({"buttons":"left","type":"up","x":"0","y":"0"})",
                                  R"({"buttons":"left","type":"down","x":"0","y":"0"})"}));
}

TEST_F(InputModelTest, ReleasesOutsideThePictureAndEdgeSnapping) {
  input.enterOrLeave(true);
  input.onPointMoveImage(at(10, 10));
  input.onPointDownImage(at(10, 10, 1));
  input.onPointUpImage(at(-50, 10, 0));  // left: still sent
  input.onPointDownImage(at(10, 10, 2));
  input.onPointUpImage(at(-50, 10, 0));  // right: dropped
  input.onPointMoveImage(at(-5, 10));
  input.onPointMoveImage(at(-6, 10));
  const QStringList m = mouse();
  ASSERT_EQ(m.size(), 5);
  EXPECT_EQ(m[2], R"({"buttons":"left","type":"up","x":"0","y":"0"})");
  EXPECT_EQ(m[3], R"({"buttons":"right","type":"down","x":"0","y":"0"})");
  EXPECT_EQ(m[4], R"({"buttons":"","type":"","x":"0","y":"10"})");
}

TEST_F(InputModelTest, WhileThePeerMovesItsMouseOnlyReleasesOfSentButtonsGoOut) {
  input.enterOrLeave(true);
  input.onPointMoveImage(at(100, 100));
  input.onPointDownImage(at(100, 100, 1));
  CursorModel cursor(engine, ffi, model);
  input.peerControl = peerControlOf(cursor);
  cursor.updateCursorPosition({{"x", 5}, {"y", 5}});
  clock.advance(2000);  // moves of the connection's first seconds do not count
  cursor.updateCursorPosition({{"x", 6}, {"y", 5}});
  input.onPointMoveImage(at(300, 300, 1));
  input.onPointUpImage(at(300, 300, 0));
  input.onPointDownImage(at(300, 300, 2));
  const QStringList m = mouse();
  ASSERT_EQ(m.size(), 3);
  EXPECT_EQ(m[2], R"({"buttons":"left","type":"up","x":"0","y":"0"})");
  clock.advance(kPeerControlProtectMs);
  input.onPointMoveImage(at(305, 305));  // within 12 px of the last position: still the peer's turn
  input.onPointMoveImage(at(400, 400));
  EXPECT_EQ(mouse().size(), 4);
  EXPECT_EQ(mouse().last(), R"({"buttons":"","type":"","x":"400","y":"400"})");
}

TEST_F(InputModelTest, ViewOnlyWithoutShowMyCursorSendsNoMouse) {
  model.viewOnly = true;
  input.onPointMoveImage(at(10, 10));
  input.onPointDownImage(at(10, 10, 1));
  PointerInput wheel;
  wheel.delta = {0, 120};
  input.onPointerSignalImage(wheel);
  EXPECT_TRUE(mouse().isEmpty());
  model.showMyCursor = true;
  input.onPointHoverImage(at(10, 10));
  input.onPointerSignalImage(wheel);
  EXPECT_EQ(mouse().size(), 1);  // moves pass, the wheel does not
}

TEST_F(InputModelTest, WheelStepsAreTheNegatedSign) {
  struct Case {
    QPointF delta;
    const char* sent;
  };
  const Case cases[] = {{{0, 120}, R"({"type": "wheel", "x": "0", "y": "-1"})"},
                        {{0, -120}, R"({"type": "wheel", "x": "0", "y": "1"})"},
                        {{-200, 10}, R"({"type": "wheel", "x": "1", "y": "0"})"},
                        {{0, 0.5}, R"({"type": "wheel", "x": "0", "y": "0"})"}};
  for (const auto& c : cases) {
    PointerInput e;
    e.delta = c.delta;
    input.onPointerSignalImage(e);
    EXPECT_EQ(mouse().last(), c.sent);
  }
}

TEST_F(InputModelTest, TrackpadStepsAndTheDecayingFling) {
  PointerInput e;
  e.delta = {0.05, 0.3};
  input.onPointerPanZoomStart(e);
  input.onPointerPanZoomUpdate(e);
  e.delta = {0.05, 0.05};
  input.onPointerPanZoomUpdate(e);
  EXPECT_EQ(mouse(), QStringList{R"({"type": "trackpad", "x": "0", "y": "1"})"});
  e.delta = {0, 10};
  input.onPointerPanZoomUpdate(e);
  input.onPointerPanZoomEnd(e);
  ASSERT_EQ(mouse().size(), 2);
  EXPECT_TRUE(input.flingRunning());
  clock.advance(kFlingTickMs - 1);
  EXPECT_EQ(mouse().size(), 2);
  clock.advance(1);
  ASSERT_EQ(mouse().size(), 3);
  EXPECT_EQ(mouse().last(), R"({"type": "trackpad", "x": "0", "y": "9"})");  // 10 * 0.97
  // 9.7 decays below 1 after 75 ticks of 0.97.
  clock.advance(kFlingTickMs * 100);
  EXPECT_FALSE(input.flingRunning());
  EXPECT_EQ(mouse().size(), 2 + 75);
}

TEST_F(InputModelTest, StoppingAFlingCancelsItsPendingTick) {
  PointerInput e;
  e.delta = {0, 10};
  input.onPointerPanZoomStart(e);
  input.onPointerPanZoomUpdate(e);
  input.onPointerPanZoomEnd(e);
  const int before = static_cast<int>(mouse().size());
  input.waitLastFlingDone();
  EXPECT_FALSE(input.flingRunning());
  clock.advance(kFlingTickMs * 10);
  EXPECT_EQ(mouse().size(), before);
  // A hover stops a running fling at its next tick.
  input.onPointerPanZoomStart(e);
  input.onPointerPanZoomUpdate(e);
  input.onPointerPanZoomEnd(e);
  input.onPointHoverImage(at(5, 5));
  const int afterHover = static_cast<int>(mouse().size());
  clock.advance(kFlingTickMs * 10);
  EXPECT_EQ(mouse().size(), afterHover);
}

TEST_F(InputModelTest, EachPinchStartsFromScaleOne) {
  PointerInput e;
  input.onPointerPanZoomStart(e);
  e.scale = 1.1;
  input.onPointerPanZoomUpdate(e);
  input.onPointerPanZoomEnd(e);
  input.onPointerPanZoomStart(e);
  e.scale = 1.05;
  input.onPointerPanZoomUpdate(e);
  QStringList pinches;
  for (const auto& a : core.argsOf("session_send_pointer")) pinches << a[1].toString();
  EXPECT_EQ(pinches, (QStringList{R"({"k":"touch","v":{"t":"scale","v":100}})", R"({"k":"touch","v":{"t":"scale","v":0}})",
                                  R"({"k":"touch","v":{"t":"scale","v":50}})"}));
}

// A move scrolls the canvas at its edges or lets it follow the mouse, and
// shows the local cursor; a press moves no canvas.
TEST_F(InputModelTest, MovesDriveEdgeScrollOrMouseFollowing) {
  QStringList canvas;
  bool edge = false;
  input.useEdgeScroll = [&] { return edge; };
  input.canvasEdgeScroll = [&](double x, double y) { canvas << QString("edge %1,%2").arg(x).arg(y); };
  input.canvasFollowMouse = [&](double x, double y) { canvas << QString("follow %1,%2").arg(x).arg(y); };
  input.updateLocalCursor = [&] { canvas << "cursor"; };
  input.enterOrLeave(true);
  input.onPointHoverImage(at(10, 20));
  edge = true;
  input.onPointHoverImage(at(30, 40));
  input.onPointDownImage(at(30, 40, 1));
  input.handlePointerDevicePos("mouse", true, QString(), 7, 8);  // the camera page's hover
  EXPECT_EQ(canvas, (QStringList{"follow 10,20", "cursor", "edge 30,40", "cursor", "follow 7,8", "cursor"}));
}

// A drag out of this window goes on in the window of the same peer below
// the pointer, mapped by that window's canvas onto its display.
TEST_F(InputModelTest, ADragFollowsThePointerIntoThePeersOtherWindow) {
  int collected = 0;
  input.collectRemoteWindows = [&](InputModel::WindowsCollected done) {
    ++collected;
    RemoteWindowCoords other;
    other.windowRect = QRectF(1300, 0, 800, 600);
    other.remoteRect = QRectF(1920, 0, 1920, 1080);
    other.canvas.scale = 0.5;
    other.canvas.size = QSizeF(800, 600);
    done({other}, QRectF(100, 0, 1200, 800));
  };
  input.enterOrLeave(true);
  input.onPointHoverImage(at(100, 100));
  input.onPointDownImage(at(100, 100, 1));
  input.onPointMoveImage(at(1300, 50, 1));  // 100 px into the other window
  input.onPointMoveImage(at(1250, 700, 1));  // beyond this window, beside the other one
  input.onPointUpImage(at(1250, 700, 0));
  EXPECT_EQ(collected, 1);
  const QStringList m = mouse();
  ASSERT_EQ(m.size(), 5);
  EXPECT_EQ(m[2], R"({"buttons":"left","type":"","x":"2120","y":"100"})");
  EXPECT_EQ(m[3], R"({"buttons":"left","type":"","x":"1250","y":"700"})");
}

// An Android peer gets a trackpad pan as touch pan messages, and no pinch.
TEST_F(InputModelTest, AndroidPeersGetTouchPans) {
  model.pi.platform = "Android";
  PointerInput e = at(100, 50);
  input.onPointerPanZoomStart(e);
  e.delta = {0.05, 3.4};
  e.scale = 1.2;
  input.onPointerPanZoomUpdate(e);
  e.delta = {0.01, 0.02};  // no step
  input.onPointerPanZoomUpdate(e);
  e.pos = {300, 60};
  input.onPointerPanZoomEnd(e);
  QStringList sent;
  for (const auto& a : core.argsOf("session_send_pointer")) sent << a[1].toString();
  EXPECT_EQ(sent, (QStringList{R"({"k":"touch","v":{"t":"pan_start","v":{"x":100,"y":50}}})",
                               R"({"k":"touch","v":{"t":"pan_update","v":{"x":0,"y":3}}})",
                               R"({"k":"touch","v":{"t":"pan_end","v":{"x":300,"y":60}}})"}));
  EXPECT_TRUE(mouse().isEmpty());
}

TEST_F(InputModelTest, TouchLayoutButtons) {
  input.onMobileVolumeUp();
  EXPECT_EQ(keys(), QStringList{"80:ux_key:0:d"});
  clock.advance(100);
  EXPECT_EQ(keys(), (QStringList{"80:ux_key:0:d", "80:ux_key:0:u"}));
  for (const auto& [version, button] : {std::pair{"1.3.7", "right"}, std::pair{"1.3.8", "back"}, std::pair{"", "back"}}) {
    model.pi.version = version;
    input.onMobileBack();
    EXPECT_EQ(mouse().last(), QString(R"({"buttons":"%1","type":"up"})").arg(button)) << version;
  }
  input.onMobileApps();
  EXPECT_EQ(mouse().last(), R"({"buttons":"wheel","type":"down"})");
  clock.advance(500);
  EXPECT_EQ(mouse().last(), R"({"buttons":"wheel","type":"up"})");
}

class RelativeModeTest : public InputModelTest {
 protected:
  RelativeModeTest() {
    hostWindow.platformAnswer = [](const QString& m, const QVariantMap&) {
      return QVariant(m == "enableNativeRelativeMouseMode");
    };
    input.relativeMouse().updateImageWidgetSize({800, 600});
  }
  QString toastText() {
    auto* t = window->findChild<QLabel*>("toast");
    return t ? t->text() : QString();
  }
};

TEST_F(RelativeModeTest, UnsupportedPeersGetTheTip) {
  for (const auto& [platform, version] : {std::pair{"Linux", "1.5.0"}, std::pair{"Mac OS", "1.4.4"}, std::pair{"Mac OS", ""}}) {
    model.pi.platform = platform;
    model.pi.version = version;
    EXPECT_FALSE(input.setRelativeMouseMode(true));
    EXPECT_EQ(toastText(), "rel-mouse-not-supported-peer-tip");
    delete window->findChild<QLabel*>("toast");
    EXPECT_FALSE(input.relativeMouseMode());
  }
}

TEST_F(RelativeModeTest, DeltasAccumulateAndCmdGEndsTheMode) {
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  ASSERT_TRUE(input.relativeMouseMode());
  EXPECT_EQ(mouse().last(), R"({"relative_mouse_mode":"1","type":"move_relative","x":"0","y":"0"})");
  for (int i = 0; i < 3; ++i) input.relativeMouse().sendRelativeMouseMove(0.4, 0);
  clock.advance(kRelativeFlushMs);
  EXPECT_EQ(mouse().last(), R"({"type":"move_relative","x":"1","y":"0"})");
  input.relativeMouse().sendRelativeMouseMove(25000, 0);
  clock.advance(kRelativeFlushMs);
  EXPECT_EQ(mouse().last(), R"({"type":"move_relative","x":"10000","y":"0"})");

  const auto keysBefore = keys().size();
  key(KeyEventKind::down, kHidMetaLeft);
  key(KeyEventKind::down, kG, "g");
  key(KeyEventKind::up, kG);
  EXPECT_FALSE(input.relativeMouseMode());
  EXPECT_EQ(keys().size(), keysBefore + 1);  // Command only; G down and up are swallowed
  EXPECT_EQ(mouse().last(), R"({"command":"true","relative_mouse_mode":"0"})");
  EXPECT_EQ(hostWindow.calls.count("platform disableNativeRelativeMouseMode"), 1);
}

TEST_F(RelativeModeTest, TogglesCloserThan150MsActOnce) {
  input.toggleRelativeMouseMode();
  clock.advance(100);
  input.toggleRelativeMouseMode();
  EXPECT_TRUE(input.relativeMouseMode());
  clock.advance(50);
  input.toggleRelativeMouseMode();
  EXPECT_FALSE(input.relativeMouseMode());
}

TEST_F(RelativeModeTest, OneModelPerProcessHoldsTheNativeLock) {
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  FFI other{engine.platformFFI(), QUuid::createUuid()};
  other.start("p2", {});
  FfiModel otherModel{engine, other, *dialogs};
  otherModel.pi.platform = "Mac OS";
  otherModel.pi.version = "1.5.0";
  ShortcutModel otherShortcuts{engine.core(), &other};
  InputModel second{otherModel, otherShortcuts};
  second.relativeMouse().updateImageWidgetSize({800, 600});
  LogCapture log;
  second.setRelativeMouseMode(true);
  EXPECT_FALSE(second.relativeMouseMode());
  EXPECT_EQ(log.count("[RelMouse] Another model already has native relative mouse mode active"), 1);
  RelativeMouseModel::onNativeMouseDelta(5, -3);
  EXPECT_EQ(mouse().last(), R"({"type":"move_relative","x":"5","y":"-3"})");
  input.dispose();
  EXPECT_FALSE(input.relativeMouseMode());
}

// Failures of the host channel and of the core's mouse call, through the
// session's InputModel.
TEST_F(RelativeModeTest, HostAndSendFailuresAreLoggedAndAFailedSendEndsTheMode) {
  // A host without the native methods: logged, the mode stays off.
  hostWindow.platformAnswer = {};
  {
    LogCapture log;
    EXPECT_TRUE(input.setRelativeMouseMode(true));
    EXPECT_FALSE(input.relativeMouseMode());
    EXPECT_TRUE(log.has("[RelMouse] Failed to enable native relative mouse mode: "));
  }
  // The enable marker's failure is only logged; a later message's ends the mode.
  hostWindow.platformAnswer = [](const QString& m, const QVariantMap&) {
    return m == "enableNativeRelativeMouseMode" ? QVariant(true) : QVariant();
  };
  core.failures["session_send_mouse"] = "session closed";
  LogCapture log;
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  settle();
  EXPECT_TRUE(log.has("[RelMouse] Failed to send enable marker: session closed"));
  EXPECT_TRUE(input.relativeMouseMode());
  RelativeMouseModel::onNativeMouseDelta(4, 2);
  settle();
  EXPECT_TRUE(log.has("[RelMouse] Error sending mouse message: session closed"));
  EXPECT_FALSE(input.relativeMouseMode());
  // The release asked the host, which has no such method either.
  EXPECT_TRUE(log.has("[RelMouse] Failed to disable native relative mouse mode: "));
  EXPECT_EQ(hostWindow.calls.count("platform disableNativeRelativeMouseMode"), 1);
}

// The lock centre on the screen: the frame's top-left, the title bar above
// the view, the picture's place in the view and half its size.
TEST(RelativeMouseCentre, AllowsForTheTitleBarAndNeedsAView) {
  ManualClock clock;
  std::optional<double> viewHeight = 600;
  std::vector<QPoint> moved;
  bool engaged = false;
  RelativeMouseModel::Hooks h;
  h.keyboardPerm = [] { return true; };
  h.isViewCamera = [] { return false; };
  h.peerPlatform = [] { return QString("Mac OS"); };
  h.peerVersion = [] { return QString("1.5.0"); };
  h.modify = [](QJsonObject m) { return m; };
  h.engaged = [&] { return engaged; };
  h.setEngaged = [&](bool v) { engaged = v; };
  h.sendMouse = [](const QString&, auto) {};
  h.setCursorPosition = [&](int x, int y) {
    moved.emplace_back(x, y);
    return true;
  };
  h.enableNativeLock = [](QString&) { return true; };
  h.disableNativeLock = [](QString&) {};
  h.windowFrame = [] { return std::optional<QRectF>(QRectF(100, 50, 800, 630)); };
  h.viewHeight = [&] { return viewHeight; };
  h.globalToView = [](QPointF g) { return g - QPointF(100, 80); };  // the view's top-left on the screen
  RelativeMouseModel m(clock, h);
  m.updateImageWidgetSize({400, 300});
  ASSERT_TRUE(m.setRelativeMouseMode(true));
  PointerInput e;
  e.local = {5, 5};
  e.global = QPointF(100 + 10 + 5, 80 + 40 + 5);  // the picture sits at (10, 40) in the view
  m.updatePointerRegionTopLeftGlobal(e);
  m.sendRelativeMouseButton({{"buttons", 1}, {"type", "mousedown"}});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], QPoint(100 + 10 + 200, 50 + 30 + 40 + 150));

  LogCapture log;
  m.setRelativeMouseMode(false);  // forgets the centre
  clock.advance(200);
  ASSERT_TRUE(m.setRelativeMouseMode(true));
  viewHeight.reset();
  m.sendRelativeMouseButton({{"buttons", 1}, {"type", "mousedown"}});  // a new centre without a view ends the mode
  EXPECT_FALSE(m.enabled());
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_EQ(log.count("[RelMouse] No view available for coordinate calculation"), 1);
}

}  // namespace
}  // namespace veltrano::ui::testing
