// The input regions over real widgets offscreen: mouse, wheel and keys over
// a picture reach the InputModel as the recording core shows; touch
// gestures go through the recognisers and their arena. Timers on the
// manual clock.
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "tests/ui/key_table_answers.hpp"
#include "tests/ui/ui_fixture.hpp"
#include <QLabel>

#include "tests/ui/gui_wait.hpp"
#include "ui/desktop/widgets/remote_input/input_regions.hpp"
#include "ui/desktop/widgets/remote_input/relative_mouse_hint.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/desktop/widgets/remote_input/touch_region.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/input/shortcut_model.hpp"

namespace veltrano::ui::testing {
namespace {

const QUuid kUuid("1b4e28ba-2fa1-11d2-883f-0016d3cca427");

class InputRegionsTest : public UiFixture {
 protected:
  InputRegionsTest() {
    answerKeyTable(core);
    core.answers["main_get_input_source"] = "Input source 2";
    ffi.start("p1", {});
    model.rect = QRectF(0, 0, 400, 300);
    model.pi.platform = "Mac OS";
    model.pi.version = "1.5.0";
    bindSessionInput(model, input, shortcuts);
    // As the remote page: the keys are the focused image surface's.
    image = new QWidget(window.get());
    image->setObjectName("image");
    image->setFixedSize(400, 300);
    image->setFocusPolicy(Qt::StrongFocus);
    new RawKeyFilter(input, pressed, image);
    pointer = new RawPointerMouseRegion(input, image);
    touch = new RawTouchGestureDetectorRegion(model, input, image);
    pointer->onEnter = [this](QPointF) { input.enterOrLeave(true); };
    pointer->onExit = [this](QPointF) { input.enterOrLeave(false); };
    window->show();
    image->setFocus();
    QApplication::processEvents();
  }
  ~InputRegionsTest() override { input.dispose(); }
  QStringList mouse() const {
    QStringList out;
    for (const auto& a : core.argsOf("session_send_mouse")) out << a[1].toString();
    return out;
  }
  QStringList buttons() const {
    QStringList out;
    for (const auto& m : mouse()) {
      const auto o = QJsonDocument::fromJson(m.toUtf8()).object();
      if (o.contains("buttons") && !o.value("buttons").toString().isEmpty())
        out << o.value("type").toString() + " " + o.value("buttons").toString();
    }
    return out;
  }
  void wheel(QPoint angle) {
    QWheelEvent e(QPointF(50, 50), image->mapToGlobal(QPointF(50, 50)), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(image, &e);
  }

  std::shared_ptr<QSet<quint32>> pressed = std::make_shared<QSet<quint32>>();
  FFI ffi{engine.platformFFI(), kUuid};
  FfiModel model{engine, ffi, *dialogs};
  ShortcutModel shortcuts{engine.core(), &ffi};
  InputModel input{model, shortcuts, localHardwareKeyboard(engine.core(), pressed)};
  QWidget* image = nullptr;
  RawPointerMouseRegion* pointer = nullptr;
  RawTouchGestureDetectorRegion* touch = nullptr;
  QPointingDevice* device = QTest::createTouchDevice();
};

TEST_F(InputRegionsTest, AMouseClickIsOneDownAndOneUpAndNoTouchAction) {
  QMouseEvent hover(QEvent::MouseMove, QPointF(200, 100), image->mapToGlobal(QPointF(200, 100)), Qt::NoButton,
                    Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(image, &hover);
  EXPECT_EQ(mouse(), QStringList{R"({"buttons":"","type":"","x":"200","y":"100"})"});
  QTest::mouseClick(image, Qt::LeftButton, Qt::NoModifier, {200, 100});
  EXPECT_EQ(buttons(), (QStringList{"down left", "up left"}));
  EXPECT_TRUE(core.argsOf("session_send_pointer").empty());
  EXPECT_EQ(ffi.input, &input);
}

TEST_F(InputRegionsTest, WheelNotchesAreTheNegatedAngle) {
  wheel({0, -120});  // toward the user
  wheel({0, 120});
  const QStringList m = mouse();
  ASSERT_EQ(m.size(), 2);
  EXPECT_EQ(m[0], R"({"type": "wheel", "x": "0", "y": "-1"})");
  EXPECT_EQ(m[1], R"({"type": "wheel", "x": "0", "y": "1"})");
}

TEST_F(InputRegionsTest, KeysCarryTheirHidUsageAndStopAtTheSurface) {
  // X keycode 38 is A, 64 left Alt.
  for (auto [type, code, text] : {std::tuple{QEvent::KeyPress, 64u, ""}, std::tuple{QEvent::KeyPress, 38u, "a"},
                                  std::tuple{QEvent::KeyRelease, 38u, ""}, std::tuple{QEvent::KeyRelease, 64u, ""}}) {
    QKeyEvent e(type, type == QEvent::KeyPress && code == 38 ? Qt::Key_A : Qt::Key_Alt, Qt::NoModifier, code, 0, 0,
                QString::fromLatin1(text));
    EXPECT_TRUE(QApplication::sendEvent(image, &e));
    EXPECT_TRUE(e.isAccepted());
  }
  QStringList sent;
  for (const auto& a : core.argsOf("session_handle_ux_key_event"))
    sent << QString("%1:%2:%3").arg(a[2].toInt(), 0, 16).arg(a[1].toString()).arg(a[4].toBool() ? "d" : "u");
  EXPECT_EQ(sent, (QStringList{"e2::d", "4:a:d", "4::u", "e2::u"}));
  EXPECT_EQ(hidUsageOfXKeycode(engine.core(), 9), 0x70029u);  // Escape
  EXPECT_EQ(hidUsageOfXKeycode(engine.core(), 0), 0u);
}

TEST_F(InputRegionsTest, ATwoFingerTapIsARightClick) {
  QTest::touchEvent(image, device).press(0, {100, 100}).press(1, {140, 100});
  QTest::touchEvent(image, device).release(0, {100, 100}).release(1, {140, 100});
  EXPECT_TRUE(buttons().isEmpty());
  clock.advance(kTwoFingerTapMs);
  EXPECT_EQ(buttons(), (QStringList{"down right", "up right"}));
}

TEST_F(InputRegionsTest, AOneFingerTapIsALeftClickOnceTheOtherGesturesGaveUp) {
  QTest::touchEvent(image, device).press(0, {120, 80});
  QTest::touchEvent(image, device).release(0, {120, 80});
  EXPECT_TRUE(buttons().isEmpty());  // a second tap may still come
  clock.advance(kHoldTapMs);
  EXPECT_EQ(buttons(), (QStringList{"down left", "up left"}));
  EXPECT_TRUE(mouse().contains(R"({"x":"120","y":"80"})"));
}

TEST_F(InputRegionsTest, ADoubleTapIsTwoLeftClicksWhereItWentDown) {
  QTest::touchEvent(image, device).press(0, {120, 80});
  QTest::touchEvent(image, device).release(0, {120, 80});
  clock.advance(100);
  QTest::touchEvent(image, device).press(1, {126, 84});
  QTest::touchEvent(image, device).release(1, {126, 84});
  EXPECT_EQ(buttons(), (QStringList{"down left", "up left", "down left", "up left"}));
  EXPECT_TRUE(mouse().contains(R"({"x":"126","y":"84"})"));
  clock.advance(kDoubleTapMs);
  EXPECT_EQ(buttons().size(), 4);  // neither a single tap nor a two-finger tap follows
}

TEST_F(InputRegionsTest, InTouchModeTheReservedRectangleTakesNoTouch) {
  model.touchMode = true;
  touch->keyHelpRect = QRectF(0, 0, 60, 60);
  QTest::touchEvent(image, device).press(0, {20, 20});
  QTest::touchEvent(image, device).release(0, {20, 20});
  clock.advance(100);
  QTest::touchEvent(image, device).press(1, {22, 22});
  QTest::touchEvent(image, device).release(1, {22, 22});
  clock.advance(kDoubleTapMs);
  EXPECT_TRUE(touch->lastMoveBlocked());
  EXPECT_TRUE(buttons().isEmpty());
  EXPECT_TRUE(mouse().isEmpty());
  model.touchMode = false;  // the same rectangle outside touch mode
  QTest::touchEvent(image, device).press(2, {20, 20});
  QTest::touchEvent(image, device).release(2, {20, 20});
  clock.advance(kDoubleTapMs);
  EXPECT_EQ(buttons(), (QStringList{"down left", "up left"}));
}

TEST_F(InputRegionsTest, ThreeFingersScrollOneStepPerFourPixels) {
  QTest::touchEvent(image, device).press(0, {100, 100}).press(1, {140, 100}).press(2, {180, 100});
  QTest::touchEvent(image, device).move(0, {100, 103}).move(1, {140, 103}).move(2, {180, 103});
  const auto wheels = [this] { return mouse().filter("\"wheel\"").size(); };
  EXPECT_EQ(wheels(), 0);
  QTest::touchEvent(image, device).move(0, {100, 105}).move(1, {140, 105}).move(2, {180, 105});
  EXPECT_EQ(wheels(), 1);
  EXPECT_TRUE(mouse().filter("\"wheel\"").first().contains(R"("y":"1")"));
  QTest::touchEvent(image, device).release(0, {100, 105}).release(1, {140, 105}).release(2, {180, 105});
}

TEST_F(InputRegionsTest, AnAndroidPeersLongPressIsLeftDownThenLeftUp) {
  model.pi.platform = "Android";
  QTest::touchEvent(image, device).press(0, {100, 100});
  EXPECT_EQ(buttons(), QStringList{"down left"});
  clock.advance(kLongPressMs);
  QTest::touchEvent(image, device).release(0, {100, 100});
  EXPECT_EQ(buttons(), (QStringList{"down left", "up left"}));
  EXPECT_TRUE(mouse().contains(R"({"x":"100","y":"100"})"));
}

// The recognisers by themselves.
class GestureTest : public ::testing::Test {
 protected:
  TouchPoint pt(int id, QPointF at, TouchPhase phase) {
    TouchPoint p;
    p.pointer = id;
    p.global = p.local = at;
    p.phase = phase;
    return p;
  }
  void feed(TouchRecognizer& r, const TouchPoint& p) {
    r.handle(p);
    if (p.phase == TouchPhase::down) arena.close(p.pointer);
    if (p.phase == TouchPhase::up) arena.sweep(p.pointer);
  }
  ManualClock clock;
  GestureArena arena;
};

TEST_F(GestureTest, AStillSecondTouchStartsTheHoldDragAfter300Ms) {
  HoldTapMoveGestureRecognizer r(arena, clock);
  QStringList seen;
  r.onHoldDragStart = [&](const GestureDetails&) { seen << "start"; };
  r.onHoldDragUpdate = [&](const GestureDetails&) { seen << "update"; };
  r.onHoldDragEnd = [&](const GestureDetails&) { seen << "end"; };
  feed(r, pt(1, {10, 10}, TouchPhase::down));
  feed(r, pt(1, {10, 10}, TouchPhase::up));
  clock.advance(100);
  feed(r, pt(2, {20, 10}, TouchPhase::down));
  feed(r, pt(2, {30, 10}, TouchPhase::move));  // within 18 px: nothing
  clock.advance(kHoldTapMs - 1);
  EXPECT_TRUE(seen.isEmpty());
  clock.advance(1);
  EXPECT_EQ(seen, QStringList{"start"});
  feed(r, pt(2, {60, 10}, TouchPhase::move));
  feed(r, pt(2, {60, 10}, TouchPhase::up));
  EXPECT_EQ(seen, (QStringList{"start", "update", "end"}));
}

TEST_F(GestureTest, ASecondTouchLiftedBeforeTheHoldNeverStartsLate) {
  HoldTapMoveGestureRecognizer r(arena, clock);
  QStringList seen;
  r.onHoldDragStart = [&](const GestureDetails&) { seen << "start"; };
  r.onHoldDragEnd = [&](const GestureDetails&) { seen << "end"; };
  feed(r, pt(1, {10, 10}, TouchPhase::down));
  feed(r, pt(1, {10, 10}, TouchPhase::up));
  clock.advance(100);
  feed(r, pt(2, {20, 10}, TouchPhase::down));
  clock.advance(100);
  feed(r, pt(2, {20, 10}, TouchPhase::up));
  clock.advance(kHoldTapMs * 2);
  EXPECT_EQ(seen, QStringList{"end"});
  EXPECT_FALSE(r.started());
}

TEST_F(GestureTest, FarOrEarlySecondTouchesAndAMovingFirstTap) {
  HoldTapMoveGestureRecognizer r(arena, clock);
  int starts = 0;
  r.onHoldDragStart = [&](const GestureDetails&) { ++starts; };
  feed(r, pt(1, {10, 10}, TouchPhase::down));
  feed(r, pt(1, {10, 10}, TouchPhase::up));
  clock.advance(100);
  feed(r, pt(2, {130, 10}, TouchPhase::down));  // 120 px away: not tracked
  clock.advance(kHoldTapMs);
  EXPECT_EQ(starts, 0);
  feed(r, pt(3, {10, 10}, TouchPhase::down));
  feed(r, pt(3, {40, 10}, TouchPhase::move));  // the first tap moved: rejected
  feed(r, pt(3, {40, 10}, TouchPhase::up));
  feed(r, pt(4, {40, 10}, TouchPhase::down));
  clock.advance(kHoldTapMs);
  EXPECT_EQ(starts, 0);
}

TEST_F(GestureTest, TwoFingerTapNeedsExactlyTwoLiftsInTheWindow) {
  struct Case {
    int fingers, lifted;
    int taps;
  };
  for (const Case c : {Case{2, 2, 1}, Case{1, 1, 0}, Case{3, 3, 0}, Case{3, 2, 1}, Case{2, 1, 0}}) {
    DoubleFinerTapGestureRecognizer r(arena, clock);
    int downs = 0, taps = 0;
    r.onDoubleFinerTapDown = [&](const GestureDetails&) { ++downs; };
    r.onDoubleFinerTap = [&](const GestureDetails&) { ++taps; };
    for (int i = 0; i < c.fingers; ++i) feed(r, pt(i, {10.0 + 30 * i, 10}, TouchPhase::down));
    for (int i = 0; i < c.lifted; ++i) feed(r, pt(i, {10.0 + 30 * i, 10}, TouchPhase::up));
    clock.advance(kTwoFingerTapMs);
    EXPECT_EQ(taps, c.taps) << c.fingers << "/" << c.lifted;
    EXPECT_EQ(downs, c.fingers - 1);
  }
}

TEST_F(GestureTest, PinchAfterThreeFingersWaitsForRestAndPanCancelsOnLoss) {
  CustomTouchGestureRecognizer r(arena, clock);
  QStringList seen;
  r.onOneFingerPanStart = [&](const GestureDetails&) { seen << "pan"; };
  r.onOneFingerPanCancel = [&] { seen << "cancel"; };
  r.onTwoFingerScaleStart = [&](const GestureDetails&) { seen << "scale"; };
  r.onThreeFingerVerticalDragUpdate = [&](const GestureDetails&) { seen << "three"; };
  for (int i = 0; i < 3; ++i) feed(r, pt(i, {10.0 + 30 * i, 10}, TouchPhase::down));
  feed(r, pt(0, {10, 20}, TouchPhase::move));
  feed(r, pt(2, {70, 20}, TouchPhase::up));
  feed(r, pt(0, {10, 30}, TouchPhase::move));  // two fingers now: still the three-finger callback
  EXPECT_EQ(seen, (QStringList{"three", "three"}));
  clock.advance(kTouchDebounceMs);
  EXPECT_EQ(seen.last(), "scale");
  feed(r, pt(1, {40, 10}, TouchPhase::up));
  clock.advance(kTouchDebounceMs);
  EXPECT_EQ(r.state(), GestureState::none);
  feed(r, pt(0, {10, 60}, TouchPhase::move));  // one finger from rest: at once
  EXPECT_EQ(seen.last(), "pan");
  r.rejectGesture(0);
  EXPECT_EQ(seen.last(), "cancel");
  EXPECT_EQ(r.state(), GestureState::none);
}

}  // namespace
}  // namespace veltrano::ui::testing

namespace veltrano::ui::testing {
namespace {

class RelativeHintTest : public UiFixture {};

TEST_F(RelativeHintTest, ShowsOnlyOnASelectedRemoteTabInRelativeMode) {
  DesktopTabController tabs(engine, DesktopTabType::remoteScreen);
  QWidget remote, other;
  remote.setObjectName("remote_page");
  for (auto [key, page] : {std::pair{"p1", &remote}, std::pair{"p2", &other}}) {
    TabInfo t;
    t.key = key;
    t.page = page;
    tabs.add(t);
  }
  tabs.jumpTo(0);
  RelativeMouseModeHint hint(engine, tabs, window.get());
  const auto shown = [&] { return hint.findChild<QWidget*>("relative_mouse_hint_chip")->isVisibleTo(&hint); };
  EXPECT_FALSE(shown());
  engine.stateGlobal().setRelativeMouseModeState("p1", true);
  EXPECT_TRUE(shown());
  EXPECT_EQ(hint.findChild<QLabel*>("relative_mouse_hint_text")->text(), "rel-mouse-exit-{Cmd+G}-tip");
  tabs.jumpTo(1);
  EXPECT_FALSE(shown());
  tabs.jumpTo(0);
  EXPECT_TRUE(shown());
  engine.stateGlobal().setRelativeMouseModeState("p2", true);  // not a remote page
  tabs.jumpTo(1);
  EXPECT_FALSE(shown());
  tabs.remove(1);
  tabs.remove(0);
  EXPECT_FALSE(shown());
  EXPECT_EQ(hint.size(), QSize(0, 0));
}

}  // namespace
}  // namespace veltrano::ui::testing

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QElapsedTimer>

#include "platform/cursor.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "ui/common/native_relative_mouse.hpp"

namespace veltrano::ui::testing {
namespace {

// The core's raw pointer motion as its bridge bodies run it: the platform's
// reader, its deltas queued to the GUI thread into the stream the UI opened.
class NativeRelativeMouseTest : public UiFixture {
 protected:
  NativeRelativeMouseTest() {
    core.answer = [this](const QString& name, const QVariantList& args) -> QVariant {
      if (name == "main_enable_raw_pointer_motion") {
        return platform::enable_raw_pointer_motion(
            [this](int32_t dx, int32_t dy) {
              QMetaObject::invokeMethod(
                  QCoreApplication::instance(),
                  [this, dx, dy] {
                    if (auto it = core.streams.find("main_raw_pointer_motion"); it != core.streams.end())
                      it->second(QVariantList{dx, dy});
                  },
                  Qt::QueuedConnection);
            },
            args.value(0).toString().toStdString());
      }
      if (name == "main_disable_raw_pointer_motion") platform::disable_raw_pointer_motion();
      return {};
    };
  }
};

TEST_F(NativeRelativeMouseTest, AnXTestMotionReachesThePeerAsARelativeMove) {
  auto xvfb = fakes::XvfbServer::start({.screen = "800x600x24"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  const std::string display = (*xvfb)->display();
  hostWindow.platformAnswer = [this, display](const QString& m, const QVariantMap&) {
    return nativeRelativeMouseCall(engine.core(), m, QString::fromStdString(display)).value_or(QVariant());
  };
  core.answers["main_get_input_source"] = "Input source 2";
  FFI ffi{engine.platformFFI(), kUuid};
  ffi.start("p1", {});
  FfiModel model{engine, ffi, *dialogs};
  model.pi.platform = "Mac OS";
  model.pi.version = "1.5.0";
  ShortcutModel shortcuts{engine.core(), &ffi};
  InputModel input{model, shortcuts};
  input.relativeMouse().updateImageWidgetSize({800, 600});
  ASSERT_TRUE(input.setRelativeMouseMode(true));
  ASSERT_TRUE(input.relativeMouseMode());

  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, 5, -3, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const QString want = R"({"type":"move_relative","x":"5","y":"-3"})";
  const auto sent = [&] {
    for (const auto& a : core.argsOf("session_send_mouse"))
      if (a[1].toString() == want) return true;
    return false;
  };
  EXPECT_TRUE(guiUntil(sent));
  input.dispose();
  EXPECT_TRUE(hostWindow.calls.contains("platform disableNativeRelativeMouseMode"));
  // Released: the module takes a new holder.
  EXPECT_EQ(nativeRelativeMouseCall(engine.core(), "enableNativeRelativeMouseMode", QString::fromStdString(display)),
            QVariant(true));
  nativeRelativeMouseCall(engine.core(), "disableNativeRelativeMouseMode", QString::fromStdString(display));
  xcb_disconnect(c);
}

}  // namespace
}  // namespace veltrano::ui::testing
