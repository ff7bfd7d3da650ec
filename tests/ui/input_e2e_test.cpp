// The session's input over a real `veltrano --server` of uid 65534 on a
// private 1280x800 X screen: a remote page with its input regions, driven by
// Qt events on its image surface, and the X recorder on the server's screen
// seeing the clicks, keys and wheel notches arrive.
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/fakes/platform/x_recorder.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/run_as_nobody.hpp"
#include "ux/bridge.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/state_global.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/image_model.hpp"
#include "ui/testing/fake_host.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;
using fakes::XRecorder;

class UiInputE2eTest : public BridgeServerTest {
 protected:
  UiInputE2eTest() : BridgeServerTest("1280x800x24") {}
  // Waits for n recorded events while the GUI loop runs (the sends are queued there).
  std::vector<XRecorder::Event> events(XRecorder& rec, size_t n) {
    std::vector<XRecorder::Event> out;
    QElapsedTimer t;
    t.start();
    while (out.size() < n && t.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      (void)rec.wait(n - out.size(), std::chrono::milliseconds(50));
      for (auto& e : rec.take()) out.push_back(e);
    }
    return out;
  }
  static std::string strs(const std::vector<XRecorder::Event>& events) {
    std::string out;
    for (const auto& e : events) out += e.str() + " @" + std::to_string(e.x) + "," + std::to_string(e.y) + "; ";
    return out;
  }
};

TEST_F(UiInputE2eTest, ClicksKeysAndWheelReachTheServersScreen) {
  ASSERT_TRUE(x_->run_client({"setxkbmap", "us"}).ok());
  auto r = XRecorder::start(display_);
  ASSERT_TRUE(r.ok()) << r.error();
  std::unique_ptr<XRecorder> rec = std::move(r).value();
  start_server();
  ASSERT_EQ(marivolte::testing::run_as_nobody([] { return ipc::set_permanent_password("e2e-Input-67").ok() ? 0 : 1; }),
            0)
      << logs();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();

  ui::testing::FakeHost host;
  QWidget window;
  window.resize(1400, 900);
  host.own = &window;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  // Nothing stored: the default source is the window's own key events.
  ASSERT_TRUE(guiUntil([&] { return engine.stateGlobal().getInputSource(true) == "Input source 2"; }));
  ui::RemotePage::Args args;
  args.id = peer;
  args.password = "e2e-Input-67";
  args.installInput = ui::installRemotePageInput;
  auto page = std::make_unique<ui::RemotePage>(engine, args);
  page->widget()->setParent(&window);
  page->widget()->resize(1400, 900);
  window.show();
  ASSERT_TRUE(guiUntil([&] { return page->ffiModel().pi.isSet && page->ffiModel().rect.has_value(); })) << logs();
  bool styled = false;
  engine.core().call("session_set_view_style", {page->ffi().sessionIdBytes(), "original"},
                     [&styled](const QVariant&) { styled = true; });
  ASSERT_TRUE(guiUntil([&] { return styled; })) << logs();
  QWidget* surface = page->view().imageSurface();
  ASSERT_TRUE(guiUntil([&] { return page->imageModel().image() != nullptr && surface->width() >= 1280; }))
      << surface->width() << " " << logs();
  rec->take();

  // (200, 100) of the image, wherever the canvas placed it in the view.
  const QPoint at = surface->mapFrom(surface->parentWidget(), QPoint(static_cast<int>(page->canvasModel().x()) + 200,
                                                                    static_cast<int>(page->canvasModel().y()) + 100));
  // The bridge runs its asynchronous calls on a pool of workers, so each
  // step waits for the last one to land on the screen before the next.
  QMouseEvent hover(QEvent::MouseMove, QPointF(at), surface->mapToGlobal(QPointF(at)), Qt::NoButton, Qt::NoButton,
                    Qt::NoModifier);
  QApplication::sendEvent(surface, &hover);
  ASSERT_TRUE(guiUntil([&] { return rec->pointer() == std::pair<int16_t, int16_t>(200, 100); }))
      << rec->pointer().first << "," << rec->pointer().second << " protected "
      << page->cursorModel().isPeerControlProtected() << " regained " << page->cursorModel().controlRegained()
      << " inside " << surface->rect().contains(at) << " " << at.x() << "," << at.y() << " perm "
      << page->ffiModel().keyboard() << " vo " << page->ffiModel().viewOnly;
  QTest::mousePress(surface, Qt::LeftButton, Qt::NoModifier, at);
  auto clicks = events(*rec, 1);
  QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, at);
  for (auto& e : events(*rec, 1)) clicks.push_back(e);
  ASSERT_EQ(clicks.size(), 2u) << strs(clicks) << logs();
  EXPECT_EQ(clicks[0].kind, XRecorder::Event::Kind::kButtonDown) << strs(clicks);
  EXPECT_EQ(clicks[0].detail, 1);
  EXPECT_EQ(clicks[1].kind, XRecorder::Event::Kind::kButtonUp);
  EXPECT_EQ(std::pair(clicks[0].x, clicks[0].y), std::pair(int16_t(200), int16_t(100))) << strs(clicks);
  EXPECT_EQ(std::pair(clicks[1].x, clicks[1].y), std::pair(int16_t(200), int16_t(100)));

  // X keycodes of h, e, l, l, o under the us layout, typed one at a time.
  std::string typed, seen;
  for (quint32 code : {43u, 26u, 46u, 46u, 32u}) {
    const QString text = QString(QChar(code == 43 ? 'h' : code == 26 ? 'e' : code == 46 ? 'l' : 'o'));
    QKeyEvent down(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, code, 0, 0, text);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, code, 0, 0, text);
    QApplication::sendEvent(surface, &down);
    auto keys = events(*rec, 1);
    QApplication::sendEvent(surface, &up);
    for (auto& e : events(*rec, 1)) keys.push_back(e);
    seen += strs(keys);
    for (const auto& e : keys) {
      if (e.kind == XRecorder::Event::Kind::kKeyDown) typed += e.text;
    }
  }
  EXPECT_EQ(typed, "hello") << seen;

  std::vector<int> buttons;
  std::string wheelSeen;
  for (int dy : {-120, 120}) {  // toward the user, then away
    QWheelEvent w(QPointF(at), surface->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, dy), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(surface, &w);
    const auto wheel = events(*rec, 2);
    wheelSeen += strs(wheel);
    for (const auto& e : wheel) {
      if (e.kind == XRecorder::Event::Kind::kButtonDown) buttons.push_back(e.detail);
    }
  }
  const auto wheel = wheelSeen;
  EXPECT_EQ(buttons, (std::vector<int>{5, 4})) << wheel << " reverse="
      << engine.core().callSync("session_get_reverse_mouse_wheel_sync", {page->ffi().sessionIdBytes()}).toString().toStdString();
  page.reset();
}

}  // namespace
}  // namespace marivolte::e2e
