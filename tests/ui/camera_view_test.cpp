// The camera-view window and its pages, offscreen over the recording core:
// the window answers only its own method, a moved camera tab keeps its core
// session without touching the remote pages' map, leaving the picture, and
// the dialogs kept after a privacy-mode toggle.
#include <QApplication>
#include <QEnterEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTextDocument>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "tests/ui/remote_fixture.hpp"
#include "ui/desktop/pages/connection_tab_page.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/widgets/remote/mobile_actions.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/image_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/quality_monitor_model.hpp"

namespace veltrano::ui::testing {
namespace {

QString arg(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

class CameraViewTest : public RemoteFixture {
 protected:
  CameraViewTest() { becomeSessionWindow(4, WindowType::ViewCamera, DesktopType::viewCamera); }
  ~CameraViewTest() override {
    window_.reset();
    page.reset();
  }
  ConnectionTabPage& cameraWindow() {
    window_ = std::make_unique<ConnectionTabPage>(
        engine, QVariantMap{{"id", "cam1"}, {"windowId", 4}},
        [this](const QVariantMap& p) {
          RemotePage::Args a;
          a.id = p.value("id").toString();
          a.isViewCamera = true;
          return std::unique_ptr<SessionPage>(std::make_unique<RemotePage>(engine, std::move(a)));
        },
        ConnectionTabPage::Kind::viewCamera);
    return *window_;
  }
  RemotePage& cameraPage(bool withInput) {
    RemotePage::Args a;
    a.isViewCamera = true;
    if (withInput) a.installInput = installRemotePageInput;
    open(std::move(a));
    return *page;
  }
  // The page with its input regions in the shown test window.
  RemotePage& shownCameraPage() {
    cameraPage(true);
    auto* lay = new QVBoxLayout(window.get());
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(page->widget());
    window->resize(800, 600);
    window->show();
    settle();
    return *page;
  }
  Display display(int w, int h) {
    Display d;
    d.width = w;
    d.height = h;
    return d;
  }
  std::unique_ptr<ConnectionTabPage> window_;
};

TEST_F(CameraViewTest, TheWindowOpensTabsOnlyByItsOwnMethod) {
  auto& w = cameraWindow();
  EXPECT_FALSE(w.handleMethod("new_remote_desktop", arg({{"id", "cam2"}}), 0).isValid());
  EXPECT_EQ(w.tabs().length(), 1);
  w.handleMethod("new_view_camera", arg({{"id", "cam2"}}), 0);
  EXPECT_EQ(w.tabs().length(), 2);
  QStringList menu;
  for (const auto& e : w.tabMenu("cam1")) menu << e.text;
  EXPECT_EQ(menu, (QStringList{"Hide Toolbar", "Move tab to new window", "", "Copy Fingerprint", "Close"}));
  // A camera session starts as one.
  ASSERT_FALSE(core.argsOf("session_add_sync").empty());
  EXPECT_TRUE(core.argsOf("session_add_sync")[0].value(3).toBool());
}

// "active_display_session" selects the camera tab of that peer only when it
// shows the asked display.
TEST_F(CameraViewTest, ActiveDisplaySessionSelectsTheTabShowingThatDisplay) {
  auto& w = cameraWindow();
  w.handleMethod("new_view_camera", arg({{"id", "cam2"}}), 0);
  w.page("cam2")->ffiModel().pi.currentDisplay = 1;
  w.tabs().jumpTo(0);
  struct Case {
    const char* id;
    int display;
    bool found;
    int selected;
  };
  for (const Case& c : {Case{"cam2", 0, false, 0}, Case{"nobody", 1, false, 0}, Case{"cam2", 1, true, 1},
                        Case{"cam1", 0, true, 0}}) {
    EXPECT_EQ(w.handleMethod("active_display_session", arg({{"id", c.id}, {"display", c.display}}), 0).toBool(),
              c.found)
        << c.id << " " << c.display;
    EXPECT_EQ(w.tabs().selected(), c.selected) << c.id << " " << c.display;
  }
}

TEST_F(CameraViewTest, PeerTextsOnTheCameraTabShowAsWritten) {
  auto& w = cameraWindow();
  w.page("cam1")->ffiModel().setConnectionType("cam1", true, false, "vp9");
  FingerprintState::find(engine, "cam1").value()->set("<b>x</b><img src=\"http://127.0.0.1:9/\">");
  std::unique_ptr<QLabel> icon(w.connectionIcon("cam1"));
  ASSERT_NE(icon, nullptr);
  QTextDocument shown;
  shown.setHtml(icon->toolTip());
  EXPECT_EQ(shown.toPlainText(), w.tooltipOf("cam1"));
  EXPECT_TRUE(w.tooltipOf("cam1").endsWith("<b>x</b><img src=\"http://127.0.0.1:9/\">"));
}

TEST_F(CameraViewTest, AMovedCameraTabKeepsItsSessionAndTheRemoteMapUntouched) {
  auto& w = cameraWindow();
  closeSessionOnDispose(engine)["cam1"] = true;  // a remote page of the same peer
  w.handleMethod("get_cached_session_data", arg({{"id", "cam1"}, {"close", true}}), 0);
  settle();
  EXPECT_EQ(w.tabs().length(), 0);
  EXPECT_TRUE(core.argsOf("session_close").empty());
  EXPECT_EQ(closeSessionOnDispose(engine).at("cam1"), true);
  EXPECT_TRUE(cameraCloseSessionOnDispose(engine).empty());  // taken by the dispose
}

TEST_F(CameraViewTest, LeavingThePictureWithoutKeyboardSendsNoEdgeMoveButLeaves) {
  cameraPage(true);
  peerDisplays({});
  page->ffiModel().cachedPeerData.permissions["keyboard"] = false;
  int told = 0;
  page->setImageHoverListener("throws", [&](bool) {
    ++told;
    throw std::runtime_error("listener");
  });
  page->enterView();
  const auto before = core.calls.size();
  page->leaveView();
  EXPECT_EQ(told, 2);
  EXPECT_EQ(grabs, (QStringList{"enter", "leave"}));
  QStringList sent;
  for (size_t i = before; i < core.calls.size(); ++i) sent << core.calls[i].name;
  EXPECT_FALSE(sent.contains("session_send_mouse")) << sent.join(",").toStdString();
}

// The camera picture has the camera region: hover and clicks move only the
// canvas, keys go nowhere; nothing reaches the peer.
TEST_F(CameraViewTest, TheCameraPictureNeverDrivesThePeer) {
  cameraPage(true);
  page->widget()->resize(800, 600);
  peerDisplays({});
  page->ffiModel().rect = QRectF(0, 0, 1920, 1080);
  QWidget* image = page->view().imageSurface();
  ASSERT_NE(image, nullptr);
  QMouseEvent hover(QEvent::MouseMove, QPointF(200, 100), image->mapToGlobal(QPointF(200, 100)), Qt::NoButton,
                    Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(image, &hover);
  QTest::mouseClick(image, Qt::LeftButton, Qt::NoModifier, {200, 100});
  QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, "a");
  QApplication::sendEvent(image, &key);
  EXPECT_TRUE(core.argsOf("session_send_mouse").empty());
  EXPECT_TRUE(core.argsOf("session_handle_ux_key_event").empty());
}

// Before the peer's information the picture asks for no texture; then the camera is painted at the canvas scale, where a Linux
// peer's screen would have its display scale taken out.
TEST_F(CameraViewTest, NoTextureBeforeThePeerInfoAndTheCanvasScaleAfterIt) {
  for (bool camera : {true, false}) {
    RemotePage::Args a;
    a.isViewCamera = camera;
    open(std::move(a));
    auto& view = page->view();
    view.resize(800, 600);
    EXPECT_TRUE(core.argsOf("session_register_pixelbuffer_texture").empty()) << camera;
    Display d;
    d.width = 300;
    d.height = 200;
    d.scale = 2;
    peerDisplays({d}, "Linux");
    EXPECT_EQ(core.argsOf("session_register_pixelbuffer_texture").size(), 1u) << camera;
    page->canvasModel().setStoredViewStyle("custom", std::nullopt);  // scale 1
    page->canvasModel().updateViewStyle();
    EXPECT_DOUBLE_EQ(view.paintScale(), camera ? 1 : 0.5);
    page.reset();
    core.calls.clear();
  }
}

// The camera picture's regions: a press and a hover send nothing;
// over the picture the system keeps its own keys, off it they propagate.
TEST_F(CameraViewTest, APressSendsNothingAndTheSystemKeysFollowThePicture) {
  cameraPage(true);
  peerDisplays({});
  QWidget* view = &page->view();
  QWidget* surface = page->view().imageSurface();
  core.calls.clear();
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), view->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(view, &enter);
  QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(5, 5));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view, &leave);
  settle();
  EXPECT_TRUE(core.argsOf("session_send_mouse").empty());
  EXPECT_TRUE(core.argsOf("session_input_key").empty());
  EXPECT_EQ(core.argsOf("host_stop_system_key_propagate"), (std::vector<QVariantList>{{false}, {true}}));
}

TEST_F(CameraViewTest, NoRemoteCursorIsPaintedOverTheCamera) {
  cameraPage(false);
  ShowRemoteCursorState::find(engine, "peer1").value()->set(true);
  EXPECT_FALSE(page->view().showsRemoteCursor());
}

TEST_F(CameraViewTest, WithinThreeSecondsOfAPrivacyToggleTheFirstImageKeepsTheDialogs) {
  cameraPage(false);
  peerDisplays({});
  const QString open = page->dialogs().showLoading("waiting");
  togglePrivacyModeTime(engine) = clock.nowMs();
  page->ffiModel().waitForFirstImage = false;
  emit page->ffiModel().changed();
  EXPECT_TRUE(page->dialogs().existing(open));
}

// The quality monitor sits in the picture's top-right corner under the
// toolbar layer; a click on it sends nothing and is no pointer on the camera.
TEST_F(CameraViewTest, TheQualityMonitorSitsInTheCornerAndIsNoPartOfTheCamera) {
  core.answers["session_get_toggle_option"] = true;
  shownCameraPage();
  peerDisplays({display(640, 480)});
  settle();
  QualityMonitor* monitor = page->qualityMonitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->isVisible());
  QWidget* overlay = monitor->parentWidget();
  EXPECT_EQ(monitor->geometry().topRight(), QPoint(overlay->width() - 10 - 1, 10));
  const QObjectList& layers = overlay->children();  // bottom to top
  EXPECT_LT(layers.indexOf(&page->view()), layers.indexOf(monitor));
  EXPECT_LT(layers.indexOf(monitor), layers.indexOf(page->toolbarLayer()));
  grabs.clear();
  core.calls.clear();
  QTest::mouseClick(monitor, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  settle();
  EXPECT_TRUE(core.argsOf("session_send_mouse").empty());
  EXPECT_TRUE(grabs.isEmpty());
  EXPECT_FALSE(page->cursorOverImage());
}

// The lower layer of an Android camera peer: nothing before the peer info,
// nothing while the first image is awaited, then the action bar between the
// monitor and the toolbar layer, whose taps reach no peer.
TEST_F(CameraViewTest, AnAndroidCameraPeerGetsItsActionBarOnlyOnceTheImageCame) {
  shownCameraPage();
  struct Step {
    const char* what;
    bool peerInfo, waiting;
    const char* platform;
    bool bar;
  };
  for (const Step& k : {Step{"no peer info", false, true, "Android", false},
                        Step{"waiting for the image", true, true, "Android", false},
                        Step{"another platform", true, false, "Windows", false},
                        Step{"image shown", true, false, "Android", true}}) {
    SCOPED_TRACE(k.what);
    auto& m = page->ffiModel();
    m.pi.platform = k.platform;
    m.pi.displays = {display(1080, 1920)};
    m.pi.isSet = k.peerInfo;
    m.waitForFirstImage = k.waiting;
    m.updateCurDisplay();
    emit m.changed();
    settle();
    EXPECT_EQ(page->mobileActions() != nullptr && page->mobileActions()->isVisible(), k.bar);
  }
  DraggableMobileActions* bar = page->mobileActions();
  ASSERT_NE(bar, nullptr);
  const QObjectList& layers = bar->parentWidget()->children();
  EXPECT_LT(layers.indexOf(page->qualityMonitor()), layers.indexOf(bar));
  EXPECT_LT(layers.indexOf(bar), layers.indexOf(page->toolbarLayer()));
  core.calls.clear();
  QTest::mouseClick(bar->findChild<QToolButton*>("mobile_back"), Qt::LeftButton);
  QTest::mouseClick(bar->findChild<QToolButton*>("mobile_home"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(core.argsOf("session_send_mouse").empty());
  QTest::mouseClick(bar->findChild<QToolButton*>("mobile_hide"), Qt::LeftButton);
  EXPECT_FALSE(bar->isVisible());
  const auto ux = core.argsOf("set_local_ux_option");  // kept among the UI options
  EXPECT_TRUE(!ux.empty() && ux.back() == (QVariantList{"showMobileActions", "N"}));
}

// Every layout of the picture renews the view style once, on the next turn.
TEST_F(CameraViewTest, ALayoutOfThePictureUpdatesTheViewStyleOnTheNextTurn) {
  shownCameraPage();
  peerDisplays({display(1600, 1200)});
  page->canvasModel().setStoredViewStyle("adaptive", std::nullopt);
  window->resize(400, 300);
  settle();
  ASSERT_EQ(page->view().size(), QSize(400, 300));
  ASSERT_DOUBLE_EQ(page->canvasModel().scale(), 0.25);
  QSignalSpy updates(&page->canvasModel(), &CanvasModel::changed);
  window->resize(480, 360);
  window->resize(320, 240);
  EXPECT_EQ(page->view().size(), QSize(320, 240));
  EXPECT_DOUBLE_EQ(page->canvasModel().scale(), 0.25);  // not yet
  settle();
  EXPECT_DOUBLE_EQ(page->canvasModel().scale(), 0.2);
  EXPECT_EQ(updates.count(), 1);
}

}  // namespace
}  // namespace veltrano::ui::testing
