// The remote picture scaled once for the window: where the shown part lies
// for a scale, an origin, a view and a device pixel ratio; the scaled pixels
// (a part equals the same place of the whole, flat colours stay exact, one
// half is the 2x2 mean); and a frame's arrival on another thread, taken by
// the GUI thread only for the very frame it reads; and the remote page's
// view showing the scaled picture as the window's size changes; the scaled
// picture painted device pixel for device pixel at any device ratio.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/ui/remote_fixture.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/frame_scaler.hpp"

namespace veltrano::ui::testing {
namespace {

QImage pattern(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.setPixel(x, y, qRgb((x * 37 + y * 11) & 0xff, (x * 5 + y * 73) & 0xff, (x * y * 13) & 0xff));
  return img;
}

TEST(ShownPart, WhereTheScaledFrameShows) {
  const QSize hd(1920, 1080);
  // Unfiltered but not one pixel a device pixel, unusable or out of sight:
  // no part (the painter copies or skips).
  EXPECT_FALSE(shownPartFor(hd, 1.0, {}, QRect(0, 0, 800, 600), 2));
  EXPECT_FALSE(shownPartFor(hd, 1.0005, {}, QRect(0, 0, 800, 600), 1.5));
  EXPECT_FALSE(shownPartFor(hd, 1.0005, {}, QRect(0, 0, 800, 600), 1));
  EXPECT_FALSE(shownPartFor(hd, 0, {}, QRect(0, 0, 800, 600), 1));
  EXPECT_FALSE(shownPartFor(hd, std::nan(""), {}, QRect(0, 0, 800, 600), 1));
  EXPECT_FALSE(shownPartFor(hd, 0.5, {std::nan(""), 0}, QRect(0, 0, 800, 600), 1));
  EXPECT_FALSE(shownPartFor(hd, 0.5, {}, QRect(), 1));
  EXPECT_FALSE(shownPartFor(hd, 1e9, {}, QRect(0, 0, 800, 600), 1));
  EXPECT_FALSE(shownPartFor(hd, 0.5, {5000, 0}, QRect(0, 0, 800, 600), 1));
  EXPECT_FALSE(shownPartFor(QSize(), 0.5, {}, QRect(0, 0, 800, 600), 1));
  const struct {
    double scale;
    QPointF origin;
    QRect visible;
    double ratio;
    ShownPart want;
  } cases[] = {
      // Smaller than the view, centred: all of it.
      {0.5, {40, 30}, {0, 0, 1040, 600}, 1, {hd, {960, 540}, {0, 0, 960, 540}, {40, 30}, 1}},
      // Zoomed in and panned: the view's share of the scaled frame.
      {1.5, {-100, -50}, {0, 0, 1200, 800}, 1, {hd, {2880, 1620}, {100, 50, 1200, 800}, {0, 0}, 1}},
      // The scroll layout's surface is the whole content; the view shows a window of it.
      {1.5, {0, 0}, {300, 200, 1200, 800}, 1, {hd, {2880, 1620}, {300, 200, 1200, 800}, {300, 200}, 1}},
      // Device pixels at a ratio of 2.
      {0.5, {10, 0}, {0, 0, 600, 400}, 2, {hd, {1920, 1080}, {0, 0, 1180, 800}, {20, 0}, 2}},
      // Unscaled and scrolled: the view's share of the picture at its own size.
      {1.0, {0, 0}, {640, 400, 1280, 680}, 1, {hd, hd, {640, 400, 1280, 680}, {640, 400}, 1}},
      {1.0, {-10, 20}, {0, 0, 2000, 600}, 1, {hd, hd, {10, 0, 1910, 580}, {0, 20}, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    const auto got = shownPartFor(hd, c.scale, c.origin, c.visible, c.ratio);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->whole, c.want.whole);
    EXPECT_EQ(got->part, c.want.part);
    EXPECT_EQ(got->at, c.want.at);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ScaledPart, APartIsThatPlaceOfTheWholeAndFlatColoursStayExact) {
  const QImage src = pattern(64, 40);
  for (const double scale : {0.5, 0.67, 1.5, 2.3}) {
    SCOPED_TRACE(scale);
    const QSize whole(static_cast<int>(std::round(64 * scale)), static_cast<int>(std::round(40 * scale)));
    const auto all = scaleShownPart(src, {src.size(), whole, QRect(QPoint(), whole), {}, 1});
    ASSERT_TRUE(all.ok()) << all.error();
    ASSERT_EQ(all.value().size(), whole);
    const QRect part(whole.width() / 3, whole.height() / 4, whole.width() / 2, whole.height() / 2);
    const auto some = scaleShownPart(src, {src.size(), whole, part, part.topLeft(), 1});
    ASSERT_TRUE(some.ok()) << some.error();
    ASSERT_EQ(some.value().size(), part.size());
    for (int y = 0; y < part.height(); ++y)
      for (int x = 0; x < part.width(); ++x)
        ASSERT_EQ(some.value().pixel(x, y), all.value().pixel(part.x() + x, part.y() + y)) << x << "," << y;
    // A flat colour, its alpha byte left at zero as RGB32 allows: exact and opaque.
    QImage flat(64, 40, QImage::Format_RGB32);
    flat.fill(0x00123456u);
    const auto out = scaleShownPart(flat, {flat.size(), whole, QRect(QPoint(), whole), {}, 1});
    ASSERT_TRUE(out.ok());
    for (int y = 0; y < whole.height(); ++y)
      for (int x = 0; x < whole.width(); ++x) ASSERT_EQ(out.value().pixel(x, y), 0xff123456u) << x << "," << y;
  }
  // Up: each pixel is the bilinear mix of the four source pixels around its
  // centre's place in the source (within one step of the 8-bit weights).
  {
    const QSize whole(147, 92);
    const auto up = scaleShownPart(src, {src.size(), whole, QRect(QPoint(), whole), {}, 1});
    ASSERT_TRUE(up.ok());
    for (int y = 0; y < whole.height(); y += 7)
      for (int x = 0; x < whole.width(); x += 5) {
        const double fx = std::clamp((x + 0.5) * 64 / whole.width() - 0.5, 0.0, 63.0);
        const double fy = std::clamp((y + 0.5) * 40 / whole.height() - 0.5, 0.0, 39.0);
        const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
        const int x1 = std::min(x0 + 1, 63), y1 = std::min(y0 + 1, 39);
        const double ax = fx - x0, ay = fy - y0;
        const auto at = [&](int (*channel)(QRgb)) {
          const double top = channel(src.pixel(x0, y0)) * (1 - ax) + channel(src.pixel(x1, y0)) * ax;
          const double bottom = channel(src.pixel(x0, y1)) * (1 - ax) + channel(src.pixel(x1, y1)) * ax;
          return top * (1 - ay) + bottom * ay;
        };
        const QRgb got = up.value().pixel(x, y);
        ASSERT_NEAR(qRed(got), at(qRed), 2.5) << x << "," << y;
        ASSERT_NEAR(qGreen(got), at(qGreen), 2.5) << x << "," << y;
        ASSERT_NEAR(qBlue(got), at(qBlue), 2.5) << x << "," << y;
      }
  }
  // One half: each pixel is the rounded mean of its 2x2 source pixels.
  const auto half = scaleShownPart(src, {src.size(), {32, 20}, {0, 0, 32, 20}, {}, 1});
  ASSERT_TRUE(half.ok());
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 32; ++x) {
      const QRgb a = src.pixel(2 * x, 2 * y), b = src.pixel(2 * x + 1, 2 * y), c = src.pixel(2 * x, 2 * y + 1),
                 d = src.pixel(2 * x + 1, 2 * y + 1);
      const QRgb got = half.value().pixel(x, y);
      const auto near = [](int v, int w) { return std::abs(v - w) <= 1; };
      ASSERT_TRUE(near(qRed(got), (qRed(a) + qRed(b) + qRed(c) + qRed(d) + 2) / 4)) << x << "," << y;
      ASSERT_TRUE(near(qGreen(got), (qGreen(a) + qGreen(b) + qGreen(c) + qGreen(d) + 2) / 4)) << x << "," << y;
      ASSERT_TRUE(near(qBlue(got), (qBlue(a) + qBlue(b) + qBlue(c) + qBlue(d) + 2) / 4)) << x << "," << y;
    }
  // Figures that do not fit the frame are refused.
  EXPECT_FALSE(scaleShownPart(src, {QSize(65, 40), {32, 20}, {0, 0, 32, 20}, {}, 1}).ok());
  EXPECT_FALSE(scaleShownPart(src, {src.size(), {32, 20}, {10, 0, 32, 20}, {}, 1}).ok());
  EXPECT_FALSE(scaleShownPart(src, {src.size(), {32, 20}, {}, {}, 1}).ok());
  EXPECT_FALSE(scaleShownPart(QImage(), {src.size(), {32, 20}, {0, 0, 32, 20}, {}, 1}).ok());
}

// The scaled picture lands device pixel for device pixel at its odd place,
// at whole and fractional device ratios, inside the region the paint event
// clips to and under a painter moved as a widget's render moves it; nothing
// around it is touched.
TEST(ShownPartPaint, EachDevicePixelAtItsPlaceAtEveryRatio) {
  const QImage picture = pattern(37, 23);
  const QPoint at(7, 5);  // device pixels
  // Logical rectangles at multiples of 4 have whole device edges at every ratio below.
  const QRegion clip = QRegion(0, 0, 16, 8) + QRegion(8, 8, 40, 40);
  enum class Painter { Plain, Clipped, Moved };
  for (const double ratio : {1.0, 1.25, 1.5, 2.0})
    for (const Painter how : {Painter::Plain, Painter::Clipped, Painter::Moved}) {
      SCOPED_TRACE(::testing::Message() << "ratio " << ratio << " painter " << static_cast<int>(how));
      QImage target(80, 60, QImage::Format_RGB32);
      target.fill(0xff00ff00u);
      target.setDevicePixelRatio(ratio);
      QImage shown = picture;
      shown.setDevicePixelRatio(ratio);
      QPoint shift;
      {
        QPainter p(&target);
        if (how == Painter::Clipped) p.setClipRegion(clip);
        if (how == Painter::Moved) {
          p.translate(4, 8);
          shift = QPoint(static_cast<int>(4 * ratio), static_cast<int>(8 * ratio));
        }
        paintShownPart(p, shown, {QSize(74, 46), QSize(74, 46), QRect(QPoint(), picture.size()), at, ratio});
      }
      const QRect placed(at + shift, picture.size());
      for (int y = 0; y < target.height(); ++y)
        for (int x = 0; x < target.width(); ++x) {
          const QPoint d(x, y);
          const bool clipped =
              how == Painter::Clipped && !clip.contains(QPoint(static_cast<int>(x / ratio), static_cast<int>(y / ratio)));
          const QRgb want = placed.contains(d) && !clipped ? picture.pixel(d - placed.topLeft()) : 0xff00ff00u;
          ASSERT_EQ(target.pixel(d), want) << x << "," << y;
        }
    }
}

// A parked frame as the core hands it: blue, green, red, alpha bytes under a hold.
CoreBridge::RgbaFrame parked(const std::shared_ptr<std::vector<std::uint8_t>>& bytes, std::uint32_t w, std::uint32_t h) {
  return {bytes->data(), bytes->size(), w, h, w * 4, CoreBridge::RgbaFrame::Order::Bgra, bytes, std::nullopt};
}

TEST(FrameArrival, ScaledOnTheDeliveringThreadAndTakenOnlyForThatFrame) {
  constexpr std::uint32_t kW = 40, kH = 20;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kW} * kH * 4);
  for (std::size_t i = 0; i < bytes->size(); i += 4) {
    const bool right = (i / 4) % kW >= kW / 2;
    const std::uint32_t px = right ? 0xff0000ffu : 0xffff0000u;  // blue right, red left
    std::memcpy(bytes->data() + i, &px, 4);
  }
  const CoreBridge::RgbaFrame frame = parked(bytes, kW, kH);
  const ShownPart at{{kW, kH}, {20, 10}, {0, 0, 20, 10}, {}, 1};
  FrameScaler scaler;
  scaler.setTarget(at);
  std::thread([&] { scaler.arrive(0, frame); }).join();
  // Another frame (other bytes, or the same bytes of another shape) takes nothing.
  auto other = std::make_shared<std::vector<std::uint8_t>>(*bytes);
  EXPECT_FALSE(scaler.take(0, parked(other, kW, kH)).has_value());
  std::thread([&] { scaler.arrive(0, frame); }).join();
  auto reshaped = frame;
  reshaped.height = kH / 2;
  EXPECT_FALSE(scaler.take(0, reshaped).has_value());
  std::thread([&] { scaler.arrive(0, frame); }).join();
  EXPECT_FALSE(scaler.take(1, frame).has_value());  // another display's
  auto got = scaler.take(0, frame);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->frame.size(), QSize(kW, kH));
  ASSERT_TRUE(got->at.has_value());
  EXPECT_EQ(*got->at, at);
  ASSERT_EQ(got->picture.size(), QSize(20, 10));
  EXPECT_EQ(got->picture.pixel(4, 5), 0xffff0000u);
  EXPECT_EQ(got->picture.pixel(15, 5), 0xff0000ffu);
  EXPECT_FALSE(scaler.take(0, frame).has_value());  // once
  // A target of another frame size: the frame comes unscaled.
  scaler.setTarget(ShownPart{{kW * 2, kH}, {40, 10}, {0, 0, 40, 10}, {}, 1});
  std::thread([&] { scaler.arrive(0, frame); }).join();
  got = scaler.take(0, frame);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->at.has_value());
  EXPECT_TRUE(got->picture.isNull());
  // A frame whose figures do not fit its bytes leaves nothing to take.
  auto bad = frame;
  bad.len = 100;
  std::thread([&] { scaler.arrive(0, bad); }).join();
  EXPECT_FALSE(scaler.take(0, bad).has_value());
}

// The page on the RGBA road in a shown window, fitting its view to one
// 400x200 display of the peer.
class ScaledViewTest : public RemoteFixture {
 protected:
  static constexpr int kW = 400, kH = 200;
  void openAdaptive(const char* view = "adaptive", const char* scroll = "scrollauto") {
    hostWindow.textures = nullptr;
    styles["session_get_view_style"] = view;  // what a resize reads again
    styles["session_get_scroll_style"] = scroll;
    open();
    auto* lay = new QVBoxLayout(window.get());
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(page->widget());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    peerDisplays({displayAt(0, 0, kW, kH)});
    settle();
  }
  // The colours the window last showed at the middles of the two halves.
  std::pair<QRgb, QRgb> shownHalves() { return {shownAt(kW / 4.0), shownAt(kW * 3 / 4.0)}; }
  // The colour the window last showed at the peer's column x, half way down.
  QRgb shownAt(double peerX) {
    const auto& c = page->canvasModel();
    QWidget* s = page->view().imageSurface();
    const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
    const double ratio = shot.devicePixelRatio();
    // Fitted, the surface is the view and the picture lies at the canvas's
    // offset in it; scrolled, the surface is the picture, moved by the bars.
    const bool fitted = s->size() == page->view().size();
    const QPointF p = s->mapTo(window.get(), QPointF((fitted ? c.x() : 0) + peerX * c.scale(),
                                                     (fitted ? c.y() : 0) + kH / 2.0 * c.scale()));
    return shot.pixel(QPointF(p * ratio).toPoint()) | 0xff000000u;
  }
  // The part the view last asked for: source, scaled and part figures.
  std::vector<std::uint32_t> asked() {
    const auto calls = core.argsOf("session_set_shown_part");
    std::vector<std::uint32_t> f;
    if (calls.empty()) return f;
    for (int i = 2; i < calls.back().size(); ++i) f.push_back(calls.back()[i].toUInt());
    return f;
  }
  // A frame of the asked part, its left and right halves (of the source) in two colours.
  void partFrame(const std::vector<std::uint32_t>& f, quint32 left, quint32 right) {
    const int w = static_cast<int>(f[6]), h = static_cast<int>(f[7]);
    park(0, w, h, left);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if ((x + static_cast<int>(f[4])) * 2 >= static_cast<int>(f[2]))
          std::memcpy(pixels[0]->data() + (static_cast<std::size_t>(y) * w + x) * 4, &right, 4);
    core.frames[0].part = CoreBridge::RgbaFrame::Part{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
    stream({1, 0});
  }
};

// The RGBA picture is scaled once for the view as frames come: after a
// resize the window shows the last frame at the new size without waiting
// for another, and a frame scaled while the view changed size is never
// shown at the size it was scaled for. Each frame's left half and right
// half have colours of their own; the window is read where it shows them.
TEST_F(ScaledViewTest, TheScaledPictureFollowsTheViewsSize) {
  openAdaptive();
  if (HasFatalFailure()) return;
  const auto frame = [&](quint32 left, quint32 right) {
    park(0, kW, kH, left);
    for (int y = 0; y < kH; ++y)
      for (int x = kW / 2; x < kW; ++x)
        std::memcpy(pixels[0]->data() + (static_cast<std::size_t>(y) * kW + x) * 4, &right, 4);
    stream({1, 0});
  };
  const auto halves = [&] { return shownHalves(); };
  const auto sizeTo = [&](QSize size) {
    window->resize(size);
    settle();
  };
  constexpr QRgb red = 0xffff0000u, blue = 0xff0000ffu, green = 0xff00ff00u, yellow = 0xffffff00u;
  sizeTo({600, 300});
  frame(red, blue);  // the first frame is laid out and painted as it comes
  ASSERT_TRUE(waitUntil([&] { return halves() == std::pair(red, blue); }));
  frame(green, yellow);  // later ones are scaled for the view as they arrive
  settle();
  EXPECT_EQ(halves(), std::pair(green, yellow));
  const double big = page->canvasModel().scale();
  // Smaller, then larger again: the last frame at each new size at once.
  for (const QSize size : {QSize(300, 150), QSize(600, 300)}) {
    SCOPED_TRACE(QString("%1x%2").arg(size.width()).arg(size.height()).toStdString());
    sizeTo(size);
    EXPECT_EQ(halves(), std::pair(green, yellow));
  }
  // A frame that comes just before a resize is scaled for the old size;
  // the window shows it at the new one.
  for (const QSize size : {QSize(300, 150), QSize(600, 300)}) {
    SCOPED_TRACE(QString("resized to %1x%2 after a frame").arg(size.width()).arg(size.height()).toStdString());
    const bool first = size.width() == 300;
    frame(first ? red : green, first ? blue : yellow);
    sizeTo(size);
    EXPECT_EQ(halves(), first ? std::pair(red, blue) : std::pair(green, yellow));
    if (first) {
      EXPECT_LT(page->canvasModel().scale() * 1.5, big);
    }
  }
}


// The view tells the core the part it shows, and a frame the core made for
// that part is shown as it is; one made for another part (the view changed
// on its way) is shown stretched where it lies, never at its own size.
TEST_F(ScaledViewTest, TheCoreConvertsThePartTheViewShows) {
  openAdaptive();
  if (HasFatalFailure()) return;
  auto& view = page->view();
  const auto halves = [&] { return shownHalves(); };
  constexpr QRgb red = 0xffff0000u, blue = 0xff0000ffu, green = 0xff00ff00u, yellow = 0xffffff00u;
  window->resize(600, 300);
  settle();
  park(0, kW, kH, red);  // the first frame comes whole
  stream({1, 0});
  ASSERT_TRUE(waitUntil([&] { return !asked().empty() && halves().first == red; }));
  const auto wide = asked();
  ASSERT_EQ(wide.size(), 8u);
  const double scale = page->canvasModel().scale() * view.imageSurface()->devicePixelRatioF();
  EXPECT_EQ(wide[0], static_cast<std::uint32_t>(kW));
  EXPECT_EQ(wide[1], static_cast<std::uint32_t>(kH));
  EXPECT_EQ(wide[2], static_cast<std::uint32_t>(std::lround(kW * scale)));
  EXPECT_EQ(wide[3], static_cast<std::uint32_t>(std::lround(kH * scale)));
  const int acked = acks();
  partFrame(wide, green, yellow);
  ASSERT_TRUE(waitUntil([&] { return acks() > acked; }));
  settle();
  EXPECT_EQ(halves(), std::pair(green, yellow));
  ASSERT_TRUE(page->imageModel().imagePart().has_value());
  EXPECT_EQ(page->imageModel().imagePart()->source, QSize(kW, kH));
  // Smaller: the view asks for the new part at once, and until a frame of
  // it comes the last one is stretched where the picture lies.
  window->resize(300, 150);
  settle();
  const auto narrow = asked();
  ASSERT_EQ(narrow.size(), 8u);
  EXPECT_LT(narrow[2], wide[2]);
  EXPECT_EQ(halves(), std::pair(green, yellow));
  // Still of the wide part: stretched too.
  partFrame(wide, red, blue);
  settle();
  EXPECT_EQ(halves(), std::pair(red, blue));
  partFrame(narrow, green, yellow);
  settle();
  EXPECT_EQ(halves(), std::pair(green, yellow));
}

// At 100 % the view asks for its share of the picture at the picture's own
// size, a scroll asks for the newly shown share at once, and a frame of that
// share is shown where it lies.
TEST_F(ScaledViewTest, AtOneHundredPercentTheViewAsksForTheScrolledShare) {
  openAdaptive("original", "scrollbar");
  if (HasFatalFailure()) return;
  constexpr QRgb red = 0xffff0000u, blue = 0xff0000ffu, green = 0xff00ff00u, yellow = 0xffffff00u,
                 black = 0xff000000u;
  window->resize(220, 150);
  settle();
  park(0, kW, kH, red);  // the first frame comes whole
  stream({1, 0});
  ASSERT_TRUE(waitUntil([&] { return !asked().empty() && shownAt(kW / 4.0) == red; }));
  const auto first = asked();
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(std::vector<std::uint32_t>(first.begin(), first.begin() + 6),
            (std::vector<std::uint32_t>{kW, kH, kW, kH, 0, 0}));
  EXPECT_LT(first[6], static_cast<std::uint32_t>(kW));
  int acked = acks();
  partFrame(first, red, blue);  // the core's answer: the shown share only
  ASSERT_TRUE(waitUntil([&] { return acks() > acked; }));
  settle();
  const double oldEdge = first[4] + first[6] - 4.0;  // the share's last columns, in the right half
  ASSERT_GT(oldEdge, kW / 2.0);
  EXPECT_EQ(shownAt(oldEdge), blue);
  auto* bar = window->findChild<QScrollBar*>("remote_hscroll");
  ASSERT_NE(bar, nullptr);
  bar->setValue(bar->maximum());
  settle();
  // Until the newly shown share comes, the held one shows where it lies and
  // the rest is bare, never the pixels the scroll moved away.
  EXPECT_EQ(shownAt(oldEdge), blue);
  EXPECT_EQ(shownAt(kW * 3 / 4.0), black);
  const auto scrolled = asked();
  ASSERT_EQ(scrolled.size(), 8u);
  EXPECT_EQ(scrolled[2], static_cast<std::uint32_t>(kW));
  EXPECT_EQ(scrolled[4] + scrolled[6], static_cast<std::uint32_t>(kW));  // up to the right edge
  EXPECT_GT(scrolled[4], first[4]);
  acked = acks();
  partFrame(scrolled, green, yellow);
  ASSERT_TRUE(waitUntil([&] { return acks() > acked; }));
  settle();
  EXPECT_EQ(shownAt(kW * 3 / 4.0), yellow);
  ASSERT_TRUE(page->imageModel().imagePart().has_value());
  EXPECT_EQ(page->imageModel().image()->size(), QSize(static_cast<int>(scrolled[6]), static_cast<int>(scrolled[7])));
}

}  // namespace
}  // namespace veltrano::ui::testing
