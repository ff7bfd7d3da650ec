// The whiteboard's windows, offscreen: what a window shows for the events it
// is given, read back from the window's own picture, with time stepped by hand.
#include "platform/linux/whiteboard_overlay_qt.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>

#include <cstdlib>

#include "tests/support/qt_runtime_dir.hpp"

namespace platform {
namespace {

namespace wb = marivolte::whiteboard;
using namespace std::chrono_literals;
using CursorEvent = marivolte::ipc::Newtype<"Cursor", marivolte::ipc::Cursor>;

// Qt allows one QApplication per process, so all tests share this one, made on first use and never
// deleted. It keeps references to argc and argv, which is why they are static and not locals.
QApplication& app() {
  static int argc = 1;
  static char name[] = "whiteboard_overlay_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    // Must be set before the QApplication is constructed, which is when Qt picks its platform
    // plugin; set later, the tests would need a real display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::marivolte::testing::qt_runtime_dir();
    return new QApplication(argc, argv);
  }();
  return *a;
}

wb::Outgoing cursor(float x, float y, uint32_t argb, int32_t btns, std::string text, std::string key = "7-cursor") {
  return {std::move(key), CursorEvent{marivolte::ipc::Cursor{marivolte::ipc::FiniteFloat::make(x).value(),
                                                             marivolte::ipc::FiniteFloat::make(y).value(), argb, btns,
                                                             std::move(text)}}};
}

// The overlay reads its time from `now` through the lambda, so a test moves time with `now +=
// 250ms` and never sleeps. `now` is declared before `overlay` and so outlives it, keeping the
// clock valid until the overlay is destroyed.
struct Overlay : ::testing::Test {
  void SetUp() override {
    app();
    auto o = WhiteboardOverlay::create([this] { return now; });
    ASSERT_TRUE(o.ok()) << o.error();
    overlay = std::move(o).value();
  }
  // grab() renders the widget on the spot, so no event loop has to run before the pixels are read.
  QImage picture() { return overlay->window(0).grab().toImage(); }

  std::chrono::steady_clock::time_point now{1000s};
  std::unique_ptr<WhiteboardOverlay> overlay;
};

TEST_F(Overlay, OneClickThroughWindowOnTopPerScreen) {
  ASSERT_EQ(overlay->windows(), static_cast<size_t>(QGuiApplication::screens().size()));
  QWidget& w = overlay->window(0);
  EXPECT_EQ(w.windowTitle(), "Veltrano whiteboard");
  EXPECT_EQ(w.geometry(), QGuiApplication::screens().front()->geometry());
  for (auto flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowTransparentForInput}) {
    EXPECT_TRUE(w.windowFlags().testFlag(flag)) << flag;
  }
  EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
  // Nothing to show yet: the window is not on the screen at all.
  EXPECT_FALSE(w.isVisible());
}

TEST_F(Overlay, APointerShowsItsArrowAndLabelAndNothingElse) {
  ASSERT_TRUE(overlay->apply(cursor(100, 100, 0xFF3366CCu, 0, "peer")));
  EXPECT_TRUE(overlay->window(0).isVisible());
  // The tip is at (100, 100): (102, 108) lies inside the arrow and has its colour, while (99, 99),
  // just outside the tip, must stay fully transparent.
  const QImage img = picture();
  EXPECT_EQ(img.pixelColor(102, 108), QColor(0x33, 0x66, 0xCC, 0xFF));
  EXPECT_EQ(img.pixelColor(118, 124), QColor(255, 255, 255, 255));
  EXPECT_EQ(img.pixelColor(400, 400).alpha(), 0);
  EXPECT_EQ(img.pixelColor(99, 99).alpha(), 0);
  // Clear leaves the arrow; Exit asks the owner to end the loop.
  EXPECT_TRUE(overlay->apply({"7-cursor", marivolte::ipc::Unit<"Clear">{}}));
  EXPECT_EQ(picture().pixelColor(102, 108), QColor(0x33, 0x66, 0xCC, 0xFF));
  EXPECT_FALSE(overlay->apply({"", marivolte::ipc::Unit<"Exit">{}}));
}

TEST_F(Overlay, AClickRingFadesWithinHalfASecond) {
  // The ring comes from the button value 1; the other tests pass 0.
  ASSERT_TRUE(overlay->apply(cursor(100, 100, 0xFF3366CCu, 1, "peer")));
  now += 250ms;
  // 250 ms is half the ring's life, and this point, 12 pixels right of the click, lies on it then.
  // The colour tolerances are needed because a premultiplied picture keeps few colour steps at low
  // alpha: at about 64 of 255, one stored step is roughly 4 once converted back.
  QColor ring = picture().pixelColor(112, 100);
  EXPECT_NEAR(ring.red(), 255, 3);
  EXPECT_NEAR(ring.green(), 64, 6);
  EXPECT_NEAR(ring.blue(), 64, 6);
  EXPECT_NEAR(ring.alphaF(), 0.25, 0.05);
  now += 250ms;
  EXPECT_EQ(picture().pixelColor(112, 100).alpha(), 0);
  // An expired ring must leave the overlay's list, not just be drawn invisibly, or clicks would
  // pile up.
  EXPECT_TRUE(overlay->shapes(0).rings.empty());
}

TEST_F(Overlay, AStrangersLongOrMultiLineNameStaysOneShortLabel) {
  ASSERT_TRUE(overlay->apply(cursor(10, 10, 0xFF000000u, 0, std::string(10000, 'W') + "\nsecond line")));
  const auto shapes = overlay->shapes(0);
  ASSERT_EQ(shapes.labels.size(), 1u);
  const auto& l = shapes.labels[0];
  // The limit is 1280 pixels. Uncut, 10,000 letters would pass it even at one pixel each, so the
  // name must have been shortened.
  EXPECT_LT(l.box_max.x - l.box_min.x, 64 * 20);
  EXPECT_LT(l.box_max.y - l.box_min.y, 30);
}

}  // namespace
}  // namespace platform
