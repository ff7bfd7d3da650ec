// The scroll bars of a picture larger than its view, on the remote page as
// the session window builds it: the scroll fractions the page hands to the
// peer's other windows follow the bars after the layout moves them, and the
// bars show only while in use.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "tests/ui/remote_fixture.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/canvas_model.hpp"

namespace veltrano::ui::testing {
namespace {

class RemoteScrollBarsTest : public RemoteFixture {
 protected:
  RemoteScrollBarsTest() {
    styles["session_get_view_style"] = "original";
    styles["session_get_scroll_style"] = "scrollbar";
  }
  // An 800 x 600 view of the peer's 3000 x 2000 screen at its own scale,
  // its first picture in.
  void openScrolledPicture() {
    hostWindow.textures = nullptr;
    RemotePage::Args a;
    a.installInput = installRemotePageInput;
    open(std::move(a));
    auto* lay = new QVBoxLayout(window.get());
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(page->widget());
    window->resize(800, 600);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    send({{"name", "peer_info"}, {"version", "1.5.5"}, {"username", "u"}, {"hostname", "h"},
          {"platform", "Mac OS"}, {"displays", displays(3000, 2000)}, {"current_display", "0"},
          {"features", "{}"}, {"resolutions", "[]"}});
    park(0, 3000, 2000, 0xff000000u);
    stream({1, 0});
    ASSERT_TRUE(waitUntil([&] { return page->windowCoords().has_value(); }, 5000));
    for (int i = 0; i < 8; ++i) settle();
    ASSERT_TRUE(page->canvasModel().imageOverflow());
  }
  void send(const QJsonObject& e) { stream({0, QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact))}); }
  static QString displays(int w, int h) {
    const QJsonArray a{QJsonObject{{"x", 0}, {"y", 0}, {"width", w}, {"height", h}}};
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
  }
  // The vertical scroll fraction other windows are told, and the one the bar shows.
  double toldY() {
    const auto coords = page->windowCoords();
    EXPECT_TRUE(coords.has_value());
    return QJsonDocument::fromJson(coords.value_or("{}").toUtf8()).object().value("canvas").toObject().value("scrollY").toDouble(-1);
  }
  double shownY() {
    const QScrollBar* b = page->view().verticalBar();
    return static_cast<double>(b->value()) / (b->maximum() + b->pageStep());
  }
};

// New peer info gives the display another size: the bar keeps what it can
// of its place in the new range without a word, and a moment later the
// fraction told is read from it again.
TEST_F(RemoteScrollBarsTest, NewPeerInfoReadsTheFractionsAgainAMomentLater) {
  openScrolledPicture();
  QScrollBar* bar = page->view().verticalBar();
  bar->setValue(1000);
  settle();
  ASSERT_NEAR(toldY(), 0.5, 1e-9);
  send({{"name", "sync_peer_info"}, {"displays", displays(3000, 1500)}});
  settle();
  ASSERT_EQ(bar->value(), 900);  // 1500 - 600: clamped into the new range
  clock.advance(300);
  EXPECT_NEAR(toldY(), shownY(), 1e-9);
  EXPECT_NEAR(toldY(), 0.6, 1e-9);
}

// The window resized, then the view style changed in the display menu: the
// relayout moves the bars without a scroll notification, and once it is
// done the fraction told is the bar's again.
TEST_F(RemoteScrollBarsTest, AfterAResizeOrAViewStyleChangeTheFractionsAreTheBars) {
  openScrolledPicture();
  QScrollBar* bar = page->view().verticalBar();
  bar->setValue(1000);
  settle();
  window->resize(800, 500);
  for (int i = 0; i < 8; ++i) settle();
  ASSERT_EQ(page->view().height(), 500);
  clock.advance(0);
  EXPECT_NEAR(toldY(), shownY(), 1e-9) << "after the resize";
  EXPECT_NEAR(toldY(), 0.5, 1e-9) << "after the resize";

  styles["session_get_view_style"] = "custom";
  styles["session_get_ux_option"] = "150";
  page->ffiModel().hooks.canvas("update_view_style", {{"reload", true}});  // as the display menu does
  for (int i = 0; i < 8; ++i) settle();
  ASSERT_DOUBLE_EQ(page->canvasModel().scale(), 1.5);
  ASSERT_EQ(bar->value(), 1000);
  clock.advance(0);
  EXPECT_NEAR(toldY(), shownY(), 1e-9) << "after the view style change";
  EXPECT_NEAR(toldY(), 1000.0 / 3000, 1e-9) << "after the view style change";
}

// The bars are not there for good: each shows while the picture scrolls
// along it, or once the pointer comes where it lies, stays while the pointer
// is on it, and goes a moment after the last of these.
TEST_F(RemoteScrollBarsTest, EachBarShowsWhileInUseAndGoesAMomentAfter) {
  openScrolledPicture();
  QScrollBar* h = page->view().horizontalBar();
  QScrollBar* v = page->view().verticalBar();
  EXPECT_TRUE(h->isHidden());
  EXPECT_TRUE(v->isHidden());

  v->setValue(300);
  EXPECT_FALSE(v->isHidden()) << "scrolling down shows the vertical bar";
  EXPECT_TRUE(h->isHidden()) << "and only that one";
  clock.advance(400);
  v->setValue(350);  // still scrolling: it stays
  clock.advance(400);
  EXPECT_FALSE(v->isHidden());
  clock.advance(200);
  EXPECT_TRUE(v->isHidden()) << "a moment after the last scroll";

  // The pointer comes where the horizontal bar lies: it shows, and stays
  // while the pointer is on it.
  QWidget* surface = page->view().imageSurface();
  const QPointF at = surface->mapFrom(&page->view(), QPointF(400, page->view().height() - 4));
  QMouseEvent move(QEvent::MouseMove, at, surface->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(surface, &move);
  EXPECT_FALSE(h->isHidden());
  EXPECT_TRUE(v->isHidden());
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), h->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(h, &enter);
  clock.advance(5000);
  EXPECT_FALSE(h->isHidden()) << "the pointer is on it";
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(h, &leave);
  clock.advance(600);
  EXPECT_TRUE(h->isHidden());
}

}  // namespace
}  // namespace veltrano::ui::testing
