// Where the pointer lands against where the picture shows the peer's
// screen: a remote page with its input regions and toolbar (as the session
// window builds it) paints an RGBA frame with one green mark; the mark is
// found where the window shows it, the pointer is moved there over the
// image, and the peer point sent must be the mark's within 2 px, at the
// corners, the centre and along a sweep, right after the picture comes,
// after a pause, with the toolbar hidden and shown again, scrolled, panned
// with the pointer, and in the remote window with its tab bar; a resize
// under a resting pointer moves the peer's pointer with the picture.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QScrollBar>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "tests/ui/remote_fixture.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/pages/remote_page_toolbar.hpp"
#include "ui/desktop/pages/session_window.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "ui/desktop/pages/toolbar_session_menus.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/image_model.hpp"
#include "ui/models/input/input_model.hpp"

namespace veltrano::ui::testing {
namespace {

constexpr int kW = 1280, kH = 800;
constexpr int kMark = 2;  // the mark spans the point and 2 pixels around it

class PointerMappingTest : public RemoteFixture {
 protected:
  PointerMappingTest() {
    styles["session_get_view_style"] = "adaptive";
    styles["session_get_scroll_style"] = "scrollbar";
  }
  // The page as the session window builds it, in a window smaller than the
  // peer's screen (the picture is scaled down), its first frame not yet in.
  void openPage() {
    hostWindow.textures = nullptr;  // the RGBA road: its pixels are read back
    RemotePage::Args a;
    a.installInput = installRemotePageInput;
    a.installToolbar = [this](RemotePage& p) {
      toolbar = installRemoteToolbar(p, sessionToolbarMenus(p));
      registerToolbarShortcuts(p);
    };
    open(std::move(a));
    view_ = &page->view();
    auto* lay = new QVBoxLayout(window.get());
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(page->widget());
    window->resize(1100, 712);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    peerDisplays({displayAt(0, 0, kW, kH)});
    settle();
  }
  // A black frame with a green mark around `at`, delivered as the core does.
  void frameWithMark(QPoint at) {
    park(0, kW, kH, 0xff000000u);
    const quint32 green = 0xff00ff00u;
    for (int y = std::max(0, at.y() - kMark); y <= std::min(kH - 1, at.y() + kMark); ++y)
      for (int x = std::max(0, at.x() - kMark); x <= std::min(kW - 1, at.x() + kMark); ++x)
        std::memcpy(pixels[0]->data() + (static_cast<std::size_t>(y) * kW + x) * 4, &green, 4);
    stream({1, 0});
  }
  // The middle of the mark where the window shows it (what was last
  // painted, not a fresh rendering), in the image surface; none when not
  // shown at all.
  std::optional<QPointF> paintedMark() {
    QWidget* surface = view_->imageSurface();
    const QRect area(surface->mapTo(window.get(), QPoint(0, 0)), surface->size());
    const QImage shot = window->screen()->grabWindow(window->winId()).toImage();
    const double ratio = shot.devicePixelRatio();
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) {
        const QPointF at((x + 0.5) / ratio, (y + 0.5) / ratio);
        if (!area.contains(at.toPoint())) continue;
        const QRgb c = shot.pixel(x, y);  // the mark, or the mark blended into black
        if (qGreen(c) < 64 || qRed(c) > 32 || qBlue(c) > 32) continue;
        const double v = qGreen(c) / 255.0;
        sx += at.x() * v, sy += at.y() * v, n += v;
      }
    if (n == 0) return std::nullopt;
    return QPointF(sx / n, sy / n) - QPointF(area.topLeft());
  }
  // The peer point that a pointer move to `at` on the surface sends.
  std::optional<QPointF> sentFor(QPointF at) {
    QWidget* surface = view_->imageSurface();
    core.calls.clear();
    QMouseEvent move(QEvent::MouseMove, at, surface->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(surface, &move);
    const auto sent = core.argsOf("session_send_mouse");
    if (sent.empty()) return std::nullopt;
    const QJsonObject m = QJsonDocument::fromJson(sent.back().value(1).toString().toUtf8()).object();
    return QPointF(m.value("x").toString().toDouble(), m.value("y").toString().toDouble());
  }
  // The mark's own middle on the peer's screen (clipped at the edges).
  static QPointF markMiddle(QPoint p) {
    const auto mid = [](int v, int extent) {
      return (std::max(0, v - kMark) + std::min(extent - 1, v + kMark)) / 2.0;
    };
    return {mid(p.x(), kW), mid(p.y(), kH)};
  }
  // Each point: marked, found where painted, pointed at; the sent point is
  // the mark's within 2 px. `settleFirst` lets the page settle before each
  // look; without it the first look is at the picture as it first comes.
  // With `outOfSight`, points scrolled out of the view are counted, not failed.
  void checkPoints(const std::vector<QPoint>& points, const char* moment, bool settleFirst = true,
                   int* outOfSight = nullptr) {
    for (const QPoint p : points) {
      SCOPED_TRACE(QString("%1, peer %2,%3").arg(moment).arg(p.x()).arg(p.y()).toStdString());
      frameWithMark(p);
      if (settleFirst) settle();
      // The first looks are at the picture as soon as it shows.
      if (!outOfSight) (void)waitUntil([&] { return paintedMark().has_value(); }, 5000);
      const auto at = paintedMark();
      if (!at && outOfSight) {
        ++*outOfSight;
        continue;
      }
      ASSERT_TRUE(at.has_value()) << "the mark is not painted";
      const auto sent = sentFor(*at);
      ASSERT_TRUE(sent.has_value()) << "nothing sent for " << at->x() << "," << at->y();
      // A picture that pans with the pointer moved under it: the point meant
      // is the one shown under the pointer now, the mark's point shifted by
      // how far the mark moved away from the pointer.
      settle();
      const auto now = paintedMark();
      if (!now && outOfSight) {
        ++*outOfSight;
        continue;
      }
      ASSERT_TRUE(now.has_value()) << "the mark went out of sight";
      // (Without a page of this fixture the picture fits the view and never pans.)
      const double k = page ? page->canvasModel().scale() : 1.0;
      // The sent point is a whole pixel: the point's middle is within it or 2 px off.
      const QPointF want = markMiddle(p) + (*at - *now) / k;
      EXPECT_NEAR(sent->x(), want.x(), 2) << "pointed at " << at->x() << "," << at->y() << ", now shown at "
                                          << now->x() << "," << now->y();
      EXPECT_NEAR(sent->y(), want.y(), 2) << "pointed at " << at->x() << "," << at->y() << ", now shown at "
                                          << now->x() << "," << now->y();
    }
  }
  static std::vector<QPoint> cornersAndCentre() {
    return {{0, 0}, {kW - 1, 0}, {0, kH - 1}, {kW - 1, kH - 1}, {kW / 2, kH / 2}};
  }
  static std::vector<QPoint> sweepDown() {
    std::vector<QPoint> out;
    for (int y = 0; y < kH; y += 50) out.emplace_back(kW / 6, y);  // beside the toolbar
    out.emplace_back(kW / 6, kH - 1);
    return out;
  }

  RemoteToolbar* toolbar = nullptr;
  RemoteImageView* view_ = nullptr;
};

TEST_F(PointerMappingTest, ThePointerLandsWhereThePictureShowsThePoint) {
  openPage();
  ASSERT_NE(toolbar, nullptr);
  // The very first picture, before anything else settles.
  checkPoints({{kW / 2, kH / 2}}, "first picture", false);
  checkPoints(cornersAndCentre(), "just opened");
  checkPoints(sweepDown(), "sweep just opened");
  const double scale = page->canvasModel().scale();
  EXPECT_LT(scale, 1.0) << "the picture is scaled down to the view";

  // A pause: the clock moves on past the toolbar's own collapse.
  page->enterView();
  clock.advance(8000);
  settle();
  checkPoints(sweepDown(), "sweep after a pause");
  checkPoints(cornersAndCentre(), "after a pause");

  for (const bool hide : {true, false}) {
    page->toolbar().switchHide(page->sessionId());
    for (int i = 0; i < 8; ++i) settle();
    ASSERT_EQ(page->toolbar().hide(), hide);
    ASSERT_EQ(toolbar->isVisible(), !hide);
    const char* moment = hide ? "toolbar hidden" : "toolbar shown";
    checkPoints(cornersAndCentre(), moment);
    checkPoints(sweepDown(), moment);
  }
}

// A picture larger than the view, scrolled by its bars: where it is shown,
// the pointer reaches it, toolbar hidden or shown.
TEST_F(PointerMappingTest, OverAPictureLargerThanTheViewScrolledByItsBars) {
  styles["session_get_view_style"] = "original";
  styles["session_get_scroll_style"] = "scrollbar";
  openPage();
  ASSERT_DOUBLE_EQ(page->canvasModel().scale(), 1.0);
  auto& view = page->view();
  std::vector<QPoint> points = cornersAndCentre();
  for (const QPoint p : sweepDown()) points.push_back(p);
  for (const bool hide : {true, false}) {
    page->toolbar().switchHide(page->sessionId());
    for (int i = 0; i < 8; ++i) settle();
    ASSERT_EQ(toolbar->isVisible(), !hide);
    const QString moment = hide ? "toolbar hidden" : "toolbar shown";
    int unseen = 0;
    checkPoints(points, qPrintable(moment), true, &unseen);
    // Scrolled to the far corner: what was out of sight is now shown.
    ASSERT_GT(view.verticalBar()->maximum(), 0);  // the picture overflows: it scrolls
    view.horizontalBar()->setValue(view.horizontalBar()->maximum());
    view.verticalBar()->setValue(view.verticalBar()->maximum());
    settle();
    checkPoints(points, qPrintable(moment + ", scrolled"), true, &unseen);
    view.horizontalBar()->setValue(0);
    view.verticalBar()->setValue(0);
    settle();
    EXPECT_LT(unseen, static_cast<int>(points.size())) << "half the points are out of sight each time";
  }
}

// The window resized under a pointer resting on the picture: the picture
// is scaled anew and the peer's pointer goes to what is under it now.
TEST_F(PointerMappingTest, AResizeUnderARestingPointerMovesThePeersPointerWithThePicture) {
  openPage();
  frameWithMark({kW / 2, kH / 2});
  ASSERT_TRUE(waitUntil([&] { return paintedMark().has_value(); }, 5000));
  page->ffi().input->enterOrLeave(true);  // the page's enter (the fixture records its grab instead)
  const auto first = sentFor(QPointF(300, 200));
  ASSERT_TRUE(first.has_value());
  const double before = page->canvasModel().scale();
  core.calls.clear();
  window->resize(800, 560);
  settle();
  ASSERT_NE(page->canvasModel().scale(), before);
  const auto sent = core.argsOf("session_send_mouse");
  ASSERT_FALSE(sent.empty()) << "the peer's pointer stayed at " << first->x() << "," << first->y();
  const QJsonObject m = QJsonDocument::fromJson(sent.back().value(1).toString().toUtf8()).object();
  const auto now = sentFor(QPointF(300, 200));  // what a move to the same place gives now
  ASSERT_TRUE(now.has_value());
  EXPECT_NEAR(m.value("x").toString().toDouble(), now->x(), 1);
  EXPECT_NEAR(m.value("y").toString().toDouble(), now->y(), 1);
  EXPECT_GT(std::abs(now->x() - first->x()), 10);  // the picture did move under the pointer
}

// The default view of a peer's screen larger than the window: the picture
// pans with the pointer. Each point is reached in one jump, as a hand makes
// it, from wherever the pointer was; toolbar hidden or shown.
TEST_F(PointerMappingTest, OverAPictureThatPansWithThePointer) {
  styles["session_get_view_style"] = "original";
  styles["session_get_scroll_style"] = "scrollauto";
  openPage();
  ASSERT_DOUBLE_EQ(page->canvasModel().scale(), 1.0);
  std::vector<QPoint> points = cornersAndCentre();
  for (const QPoint p : sweepDown()) points.push_back(p);
  for (const QPoint p : {QPoint(kW - 100, 60), QPoint(90, kH - 70), QPoint(kW / 2, 30)}) points.push_back(p);
  for (const bool hide : {true, false}) {
    page->toolbar().switchHide(page->sessionId());
    for (int i = 0; i < 8; ++i) settle();
    ASSERT_EQ(toolbar->isVisible(), !hide);
    int unseen = 0;
    checkPoints(points, hide ? "toolbar hidden" : "toolbar shown", true, &unseen);
    EXPECT_LT(unseen, static_cast<int>(points.size()) / 2);
  }
}

// The remote window as the program builds it (tab bar, page, toolbar), the
// peer's information and frames coming from the core.
TEST_F(PointerMappingTest, InTheRemoteWindow) {
  hostWindow.textures = nullptr;
  auto content = makeSessionWindowContent(engine, "remote", {{"id", "peer9"}});
  ASSERT_NE(content, nullptr);
  auto* lay = new QVBoxLayout(window.get());
  lay->setContentsMargins(0, 0, 0, 0);
  QWidget* tabs = content->buildView(window.get());
  lay->addWidget(tabs);
  window->resize(1100, 760);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  settle();
  ASSERT_TRUE(core.streams.count("session_start"));
  const QJsonObject display{{"x", 0}, {"y", 0}, {"width", kW}, {"height", kH}};
  const QJsonObject info{{"name", "peer_info"}, {"version", "1.5.5"}, {"username", "u"}, {"hostname", "h"},
                         {"platform", "Linux"}, {"current_display", "0"}, {"features", "{}"},
                         {"displays", QString(QJsonDocument(QJsonArray{display}).toJson(QJsonDocument::Compact))}};
  stream({0, QString(QJsonDocument(info).toJson(QJsonDocument::Compact))});
  settle();
  view_ = window->findChild<RemoteImageView*>();
  ASSERT_NE(view_, nullptr);
  checkPoints(cornersAndCentre(), "just opened");
  checkPoints(sweepDown(), "sweep just opened");
  clock.advance(8000);
  settle();
  checkPoints(sweepDown(), "sweep after a pause");
  checkPoints(cornersAndCentre(), "after a pause");
  content->detachPages();
  delete tabs;
}

}  // namespace
}  // namespace veltrano::ui::testing
