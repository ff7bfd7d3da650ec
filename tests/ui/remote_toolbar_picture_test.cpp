// The remote toolbar as the X server shows it, on a private Xvfb: a remote
// tab whose frame is solid (0, 160, 0), the toolbar expanded, collapsed and
// docked left; checked at the toolbar's rectangle and at pixels around it.
#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/qt_runtime_dir.hpp"
#include "tests/ui/remote_fixture.hpp"
#include "ui/desktop/pages/remote_page_toolbar.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/desktop/pages/toolbar_session_menus.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/models/image_model.hpp"
#include "tests/ui/gui_wait.hpp"

namespace veltrano::ui::testing {
namespace {

const QColor kGreen(0, 160, 0);

bool near(QColor got, QColor want, int by = 2) {
  return std::abs(got.red() - want.red()) <= by && std::abs(got.green() - want.green()) <= by &&
         std::abs(got.blue() - want.blue()) <= by;
}

class RemoteToolbarPicture : public RemoteFixture {
 protected:
  ~RemoteToolbarPicture() override { page.reset(); }
  // With `sessionMenus` the toolbar has its session menus and the peer two
  // displays of 1200 x 800 side by side, the first one shown.
  void showTab(bool sessionMenus = false) {
    hostWindow.textures = nullptr;  // the RGBA path: the frame is painted from the parked bytes
    styles["session_get_view_style"] = "original";
    RemotePage::Args a;
    a.installToolbar = [this, sessionMenus](RemotePage& p) {
      toolbar = sessionMenus ? installRemoteToolbar(p, sessionToolbarMenus(p)) : installRemoteToolbar(p);
    };
    open(std::move(a));
    auto* lay = new QVBoxLayout(window.get());
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(page->widget());
    window->setGeometry(0, 0, 1200, 800);
    if (sessionMenus) {
      page->ffiModel().pi.version = "1.4.8";
      peerDisplays({displayAt(0, 0, 1200, 800), displayAt(1200, 0, 1200, 800)}, "Linux", 0);
    } else {
      peerDisplays({display(1200, 800)});
    }
    park(0, 1200, 800, 0xff00a000u);  // green 160 on alpha 255
    stream({1, 0});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return page->imageModel().image() != nullptr; }, 5000)) << "page->imageModel().image() != nullptr";
    for (int i = 0; i < 10; ++i) settle();
    ASSERT_TRUE(toolbar->isVisible());
  }
  static Display display(int w, int h) {
    Display d;
    d.width = w;
    d.height = h;
    return d;
  }
  QImage shot() {
    for (int i = 0; i < 5; ++i) settle();
    window->repaint();
    QApplication::processEvents();
    return window->screen()->grabWindow(window->winId()).toImage();
  }
  QRect inPage(QWidget* w) const {
    return QRect(w->mapTo(page->widget(), QPoint(0, 0)), w->size());
  }
  RemoteToolbar* toolbar = nullptr;
};

TEST_F(RemoteToolbarPicture, ExpandedCollapsedAndDockedLeft) {
  showTab();
  const QRect pageRect = page->widget()->rect();
  // Expanded: at the page's top, centred.
  QRect root = inPage(toolbar->root());
  EXPECT_EQ(root.y(), 0);
  EXPECT_LE(std::abs(root.center().x() - pageRect.center().x()), 1) << root.center().x();
  QImage img = shot();
  EXPECT_FALSE(near(img.pixelColor(inPage(toolbar->body()).center()), kGreen));
  EXPECT_TRUE(near(img.pixelColor(root.center().x(), root.bottom() + 10), kGreen));

  // Collapsed: only the 20 px strip, the picture right below it.
  page->toolbar().switchCollapse(page->sessionId());
  for (int i = 0; i < 5; ++i) settle();
  root = inPage(toolbar->root());
  EXPECT_EQ(root.y(), 0);
  EXPECT_EQ(root.height(), kToolbarStripThickness);
  img = shot();
  EXPECT_FALSE(near(img.pixelColor(root.center()), kGreen));
  EXPECT_TRUE(near(img.pixelColor(root.center().x(), root.bottom() + 10), kGreen))
      << img.pixelColor(root.center().x(), root.bottom() + 10).name().toStdString();

  // Docked left (multi-edge docking on): the strip lies right of the body.
  page->toolbar().switchCollapse(page->sessionId());
  core.localOptions["allow-multi-edge-toolbar-dock"] = "Y";
  toolbar->docking().sync(false);
  for (int i = 0; i < 10; ++i) settle();
  toolbar->docking().dragStart({1200, 800});
  toolbar->docking().dragUpdate({5, 300}, {1200, 800});
  toolbar->docking().dragEnd();
  for (int i = 0; i < 5; ++i) settle();
  ASSERT_EQ(toolbar->docking().edge(), ToolbarEdge::left);
  const QRect body = inPage(toolbar->body()), strip = inPage(toolbar->strip());
  EXPECT_EQ(body.x(), 0);
  EXPECT_GE(strip.x(), body.right());
  img = shot();
  EXPECT_FALSE(near(img.pixelColor(strip.center()), kGreen));
  EXPECT_TRUE(near(img.pixelColor(strip.right() + 10, strip.center().y()), kGreen));
}

// Paint events of the widgets it watches.
class PaintCount : public QObject {
 public:
  void watch(QWidget* w) { w->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A new frame of the same size shows around the toolbar and in its rounded
// corners, the toolbar's own pixels stay, and nothing inside the toolbar is
// painted again for it; expanded and collapsed.
TEST_F(RemoteToolbarPicture, ANewFrameShowsAroundTheToolbarWithoutPaintingItsButtons) {
  showTab();
  const struct {
    bool collapse;
    quint32 argb;
    QColor colour;
  } cases[] = {{false, 0xffc00000u, QColor(192, 0, 0)}, {true, 0xff0000c0u, QColor(0, 0, 192)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collapse ? "collapsed" : "expanded");
    if (c.collapse) page->toolbar().switchCollapse(page->sessionId());
    for (int i = 0; i < 10; ++i) settle();
    PaintCount inside, picture;
    for (QWidget* w : toolbar->root()->findChildren<QWidget*>())
      if (w != toolbar->body() && w != toolbar->strip()) inside.watch(w);
    picture.watch(page->view().imageSurface());
    park(0, 1200, 800, c.argb);
    stream({1, 0});
    ASSERT_TRUE(guiUntil([&] { return picture.paints > 0; }, 5000));
    for (int i = 0; i < 5; ++i) settle();
    const QImage img = window->screen()->grabWindow(window->winId()).toImage();  // as the X server has it
    const QRect root = inPage(toolbar->root()), strip = inPage(toolbar->strip());
    EXPECT_TRUE(near(img.pixelColor(root.center().x(), root.bottom() + 10), c.colour));
    EXPECT_TRUE(near(img.pixelColor(strip.left(), strip.bottom()), c.colour))  // outside the rounded corner
        << img.pixelColor(strip.left(), strip.bottom()).name().toStdString();
    EXPECT_FALSE(near(img.pixelColor(strip.center()), c.colour));
    EXPECT_EQ(inside.paints, 0);
  }
}

// The monitor button's picture: two boxes 36 x 24 from (4, 4) and (40, 4),
// the shown first one black at 38 % over the button's blue, the other white;
// with "show_monitors_toolbar" the screens stand in the toolbar instead.
TEST_F(RemoteToolbarPicture, MonitorMenuButtonDrawsTheLayoutAndTheRowFormItsScreens) {
  bool rowForm = false;
  auto base = core.answer;
  core.answer = [&rowForm, base](const QString& name, const QVariantList& args) -> QVariant {
    if (name == "main_get_user_default_option" && args.value(0).toString() == "show_monitors_toolbar")
      return rowForm ? "Y" : "";
    return base(name, args);
  };
  showTab(true);
  toolbar->rebuild();
  auto* button = toolbar->root()->findChild<IconSubmenuButton*>("Select Monitor");
  ASSERT_NE(button, nullptr);
  ASSERT_EQ(button->width(), 80 + 4);
  const QPoint at = inPage(button).topLeft() + QPoint(2, 6);  // the picture's corner in its box
  QImage img = shot();
  const QColor blue = ToolbarTheme::active();
  const QColor shaded(qRound(blue.red() * 0.62), qRound(blue.green() * 0.62), qRound(blue.blue() * 0.62));
  EXPECT_TRUE(near(img.pixelColor(at + QPoint(8, 8)), shaded, 3)) << img.pixelColor(at + QPoint(8, 8)).name().toStdString();
  EXPECT_TRUE(near(img.pixelColor(at + QPoint(44, 8)), Qt::white)) << img.pixelColor(at + QPoint(44, 8)).name().toStdString();
  EXPECT_TRUE(near(img.pixelColor(at + QPoint(2, 16)), blue)) << img.pixelColor(at + QPoint(2, 16)).name().toStdString();
  EXPECT_TRUE(near(img.pixelColor(at + QPoint(78, 16)), blue));

  rowForm = true;
  toolbar->rebuild();
  for (int i = 0; i < 5; ++i) settle();
  EXPECT_EQ(toolbar->root()->findChild<IconSubmenuButton*>("Select Monitor"), nullptr);
  auto* first = toolbar->root()->findChild<IconMenuButton*>("monitor_1");
  auto* second = toolbar->root()->findChild<IconMenuButton*>("monitor_2");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  img = shot();
  // Each box in its colour at a corner, the white screen left of its number.
  const QRect one = inPage(first), two = inPage(second);
  const QPoint top(18, 8);  // 2 px into the box, above the screen
  EXPECT_TRUE(near(img.pixelColor(one.topLeft() + top), blue)) << img.pixelColor(one.topLeft() + top).name().toStdString();
  EXPECT_TRUE(near(img.pixelColor(two.topLeft() + top), ToolbarTheme::inactive()))
      << img.pixelColor(two.topLeft() + top).name().toStdString();
  for (const QRect& r : {one, two}) {
    const QPoint screenLeft(r.center().x() - 10, r.y() + 6 + 16 - 10 + 4);  // 3 px inside the screen's left edge
    EXPECT_TRUE(near(img.pixelColor(screenLeft), Qt::white)) << img.pixelColor(screenLeft).name().toStdString();
  }
}

}  // namespace
}  // namespace veltrano::ui::testing

// The QApplication comes after the X screen.
int main(int argc, char** argv) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1280x1024x24", .randr = false});
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::marivolte::testing::qt_runtime_dir();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
