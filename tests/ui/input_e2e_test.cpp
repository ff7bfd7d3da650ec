// The session's input over a real `veltrano --server` of uid 65534 on a
// private 1280x800 X screen: a remote page with its input regions, driven by
// Qt events on its image surface, and the X recorder on the server's screen
// seeing the clicks, keys and wheel notches arrive.
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/fakes/platform/x_recorder.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "kmr_common/config/user_default.hpp"
#include "ux/bridge.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLine>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/pages/remote_page_toolbar.hpp"
#include "ui/desktop/pages/toolbar_session_menus.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/common/state_global.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/image_model.hpp"
#include "tests/ui/support/fake_host.hpp"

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
  ASSERT_TRUE(set_password_as_nobody("e2e-Input-67")) << logs();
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
  engine.core().session_set_view_style(page->ffi().sessionIdBytes(), "original", [&styled] { styled = true; });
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
      << engine.core().session_get_reverse_mouse_wheel_sync(page->ffi().sessionIdBytes()).value_or(QString()).toStdString();
  page.reset();
}

// Where B's pointer lands against where A's remote page shows the point:
// B's screen shows one green mark (9 px wide) on black, A finds it in its window (what
// was painted there), moves the pointer onto it, and B's pointer must come
// within 2 px of the mark, at the corners, the centre and along a sweep, the
// picture scaled down to the view, with the toolbar hidden and shown.
TEST_F(UiInputE2eTest, ThePointerLandsWhereThePictureShowsThePoint) {
  constexpr int kW = 1280, kH = 800;
  start_server();
  ASSERT_TRUE(set_password_as_nobody("e2e-Input-68")) << logs();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();
  auto defaults = kmr_common::config::UserDefaultConfig::load();
  defaults.set("view_style", "adaptive");
  defaults.store();
  kmr_common::config::reset_user_default_cache();

  ui::testing::FakeHost host;
  QWidget window;
  window.resize(1100, 712);
  host.own = &window;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  ui::RemotePage::Args args;
  args.id = peer;
  args.password = "e2e-Input-68";
  args.installInput = ui::installRemotePageInput;
  args.installToolbar = [](ui::RemotePage& p) {
    ui::installRemoteToolbar(p, ui::sessionToolbarMenus(p));
    ui::registerToolbarShortcuts(p);
  };
  auto page = std::make_unique<ui::RemotePage>(engine, args);
  auto* lay = new QVBoxLayout(&window);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(page->widget());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(guiUntil([&] { return page->imageModel().image() != nullptr; })) << logs();
  ASSERT_TRUE(page->ffiModel().rect && *page->ffiModel().rect == QRectF(0, 0, kW, kH));

  platform::testing::XPainter painter(display_);
  ASSERT_TRUE(painter.ok());
  std::vector<uint8_t> screen(size_t{kW} * kH * 4);
  QWidget* surface = page->view().imageSurface();
  // The green mark's middle where A's window shows it, in the surface.
  const auto shown = [&]() -> std::optional<QPointF> {
    const QRect area(surface->mapTo(&window, QPoint(0, 0)), surface->size());
    const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
    const double ratio = shot.devicePixelRatio();
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) {
        const QPointF at((x + 0.5) / ratio, (y + 0.5) / ratio);
        const QRgb c = shot.pixel(x, y);
        // Green over black, as the video codec and the scaling left it.
        if (!area.contains(at.toPoint()) || qGreen(c) < 96 || qGreen(c) < qRed(c) + 48 || qGreen(c) < qBlue(c) + 48)
          continue;
        const double v = qGreen(c) / 255.0;
        sx += at.x() * v, sy += at.y() * v, n += v;
      }
    if (n == 0) return std::nullopt;
    return QPointF(sx / n, sy / n) - QPointF(area.topLeft());
  };
  int xs = 0;
  xcb_connection_t* peerX = xcb_connect(display_.c_str(), &xs);
  ASSERT_EQ(xcb_connection_has_error(peerX), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(peerX)).data->root;
  const auto peerPointer = [&] {
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(peerX, xcb_query_pointer(peerX, root), nullptr);
    const QPoint p = r ? QPoint(r->root_x, r->root_y) : QPoint(-1, -1);
    std::free(r);
    return p;
  };
  std::optional<QPointF> last;
  const auto check = [&](QPoint p, const QString& moment) {
    SCOPED_TRACE(QString("%1, peer %2,%3").arg(moment).arg(p.x()).arg(p.y()).toStdString());
    constexpr int kMark = 4;
    std::fill(screen.begin(), screen.end(), uint8_t{0});
    QRectF mark;
    for (int y = std::max(0, p.y() - kMark); y <= std::min(kH - 1, p.y() + kMark); ++y)
      for (int x = std::max(0, p.x() - kMark); x <= std::min(kW - 1, p.x() + kMark); ++x) {
        uint8_t* px = screen.data() + (size_t{static_cast<size_t>(y)} * kW + static_cast<size_t>(x)) * 4;
        px[1] = 0xff;  // BGRA: green
        mark |= QRectF(x, y, 1, 1);
      }
    painter.put_bgra(screen.data(), kW * 4, kW, kH);
    // The new mark, not the one before it.
    std::optional<QPointF> at;
    ASSERT_TRUE(guiUntil([&] {
      at = shown();
      return at && (!last || QLineF(*at, *last).length() > 3);
    }, 10000)) << "the mark is not shown";
    last = at;
    QMouseEvent move(QEvent::MouseMove, *at, surface->mapToGlobal(*at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(surface, &move);
    const QPointF want = mark.center() - QPointF(0.5, 0.5);
    QPoint got;
    const bool landed = guiUntil([&] {
      got = peerPointer();
      return std::abs(got.x() - want.x()) <= 2 && std::abs(got.y() - want.y()) <= 2;
    }, 5000);
    EXPECT_TRUE(landed) << "B's pointer at " << got.x() << "," << got.y() << " for " << want.x() << "," << want.y()
                        << ", pointed at " << at->x() << "," << at->y() << " in the view scaled "
                        << page->canvasModel().scale();
  };
  std::vector<QPoint> points = {{0, 0}, {kW - 1, 0}, {0, kH - 1}, {kW - 1, kH - 1}, {kW / 2, kH / 2}};
  for (int y = 50; y < kH; y += 100) points.emplace_back(kW / 6, y);  // a sweep down, beside the toolbar
  for (const QPoint p : points) check(p, "just opened");
  EXPECT_LT(page->canvasModel().scale(), 1.0);
  for (const bool hide : {true, false}) {
    page->toolbar().switchHide(page->sessionId());
    ASSERT_TRUE(guiUntil([&] { return page->toolbar().hide() == hide; }));
    for (const QPoint p : points) check(p, hide ? "toolbar hidden" : "toolbar shown");
  }
  xcb_disconnect(peerX);
  page.reset();
}

}  // namespace
}  // namespace marivolte::e2e
