// The remote page over a real `veltrano --server` of uid 65534 whose 1280x720
// X screen shows a desktop scene: the page in this process on a second X
// screen (xcb) paints the streamed frames so that a screenshot of where it
// paints them matches the server's screen (the scene, and the connection
// manager's windows over it), on the RGBA road and with texture rendering,
// and paints the peer's cursor where the peer's pointer is.
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"

#include <xcb/xcb.h>
#include "tests/ui/inner_run.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/user_default.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/pixelbuffer_textures.hpp"
#include "tests/ui/gui_wait.hpp"
#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/desktop/pages/remote_page_toolbar.hpp"
#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/desktop/pages/toolbar_session_menus.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/image_model.hpp"
#include "ui/models/texture_model.hpp"
#include "tests/ui/support/fake_host.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;
namespace fs = std::filesystem;

constexpr int kW = 1280, kH = 720;

// What the server's screen shows now (BGRA rows of kW * 4 bytes): the scene
// and the windows the server opened over it (its connection manager).
std::vector<uint8_t> serverScreen(const std::string& display) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
  std::vector<uint8_t> out;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_get_image_reply_t* r =
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, kW, kH, ~0u), nullptr);
    if (r != nullptr && xcb_get_image_data_length(r) == kW * kH * 4) {
      const uint8_t* d = xcb_get_image_data(r);
      out.assign(d, d + size_t{kW} * kH * 4);
    }
    std::free(r);
  }
  xcb_disconnect(c);
  return out;
}

class RemotePageE2eTest : public BridgeServerTest {
 protected:
  RemotePageE2eTest() : BridgeServerTest("1280x720x24") {}
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "runs on its own X screen (xcb)";
    BridgeServerTest::SetUp();
  }
  // The scene's frame 0 on the server's screen, a server, the page on this
  // process's screen; the PSNR of the painted frame and the cursor checks.
  void run(bool textures) {
    variz::testing::DesktopScene scene(kW, kH);
    const auto& frame = scene.frame(0);
    {
      platform::testing::XPainter painter(display_);
      ASSERT_TRUE(painter.ok());
      painter.put_bgra(frame.data.data(), frame.stride, kW, kH);
      painter.warp_pointer(10, 10);
    }
    start_server();
    ASSERT_TRUE(set_password_as_nobody("e2e-Page-66")) << logs();
    const QString peer = QString::fromStdString(device_id());
    ASSERT_FALSE(peer.isEmpty()) << logs();
    // The controlling side's defaults: one remote pixel per pixel, the peer's cursor shown.
    auto defaults = kmr_common::config::UserDefaultConfig::load();
    defaults.set("view_style", "original");
    defaults.set("scroll_style", "scrollbar");  // a smaller window scrolls by its bars
    defaults.set("show_remote_cursor", "Y");
    defaults.store();
    kmr_common::config::reset_user_default_cache();
    kmr_common::config::LocalConfig::set_option("use-texture-render", textures ? "Y" : "");

    ui::testing::FakeHost host;
    host.textures = &veltrano::host::PixelbufferTextures::process();
    QWidget window;
    window.setWindowTitle("remote page e2e");
    window.resize(kW, kH);
    host.own = &window;
    ui::UiEngine engine(ui::makeProcessCore(), host);
    ui::RemotePage::Args args;
    args.id = peer;
    args.password = QStringLiteral("e2e-Page-66");
    auto page = std::make_unique<ui::RemotePage>(engine, args);
    // The session's own view style and cursor toggle, before the peer answers.
    engine.core().session_set_view_style(page->ffi().sessionIdBytes(), "original");
    if (!engine.core().session_get_toggle_option_sync(page->ffi().sessionIdBytes(), "show-remote-cursor"))
      engine.core().session_toggle_option(page->ffi().sessionIdBytes(), "show-remote-cursor");
    auto* lay = new QVBoxLayout(&window);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(page->widget());
    window.move(0, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto& view = page->view();
    const auto painted = [&] {
      return textures ? page->textureModel().textureId(0) != -1 && !page->ffiModel().waitForFirstImage
                      : page->imageModel().image() != nullptr;
    };
    ASSERT_TRUE(guiUntil(painted)) << logs();
    EXPECT_EQ(page->imageModel().useTextureRender(), textures);
    ASSERT_EQ(page->ffiModel().pi.displaysCount(), 1);
    ASSERT_TRUE(guiUntil([&] { return view.size() == QSize(kW, kH); })) << view.width() << "x" << view.height();
    // The canvas reads the session's style in a chain of core calls that may
    // still run after the first frame: wait for what it takes.
    EXPECT_TRUE(guiUntil([&] { return page->canvasModel().viewStyle().style == "original"; }, 20000))
        << page->canvasModel().viewStyle().style.toStdString();
    // The frame's rectangle on this screen, grabbed until the stream has sharpened it.
    const auto grab = [&] {
      const QPoint at = view.mapToGlobal(QPoint(static_cast<int>(page->canvasModel().x()),
                                                static_cast<int>(page->canvasModel().y())));
      return window.screen()->grabWindow(0, at.x(), at.y(), kW, kH).toImage().convertToFormat(QImage::Format_RGB32);
    };
    // The reference is the scene; where the server has opened its own
    // windows over it (its connection manager), whatever the page shows
    // counts as right: those windows come and go on their own time.
    double psnr = 0;
    QImage shot;
    std::vector<uint8_t> screen, reference;
    size_t covered = 0;
    guiUntil([&] {
      shot = grab();
      screen = serverScreen(display_);
      if (shot.size() != QSize(kW, kH) || screen.empty()) return false;
      reference.assign(size_t{kW} * kH * 4, 0);
      covered = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const uint8_t* picture = frame.data.data() + size_t(y) * frame.stride + size_t(x) * 4;
          const uint8_t* shown = screen.data() + (size_t(y) * kW + size_t(x)) * 4;
          const bool theirs = std::memcmp(picture, shown, 3) != 0;
          covered += theirs;
          std::memcpy(reference.data() + (size_t(y) * kW + size_t(x)) * 4,
                      theirs ? shot.constScanLine(y) + size_t(x) * 4 : picture, 4);
        }
      psnr = variz::testing::psnr_bgra(reference.data(), kW * 4, shot.constBits(),
                                       static_cast<uint32_t>(shot.bytesPerLine()), kW, kH);
      return psnr > 30;
    }, 20000);
    ASSERT_FALSE(screen.empty());
    EXPECT_GT(psnr, 30.0) << (textures ? "texture" : "rgba") << " road";
    EXPECT_LT(covered * 2, size_t{kW} * kH);  // most of the screen is the scene
    if (const char* keep = std::getenv("VELTRANO_E2E_KEEP_SHOT")) {
      shot.save(QString::fromUtf8(keep) + (textures ? "-t.png" : "-r.png"));
      QImage(frame.data.data(), kW, kH, static_cast<qsizetype>(frame.stride), QImage::Format_RGB32)
          .save(QString::fromUtf8(keep) + "-scene.png");
      window.grab().save(QString::fromUtf8(keep) + "-widget.png");
    }
    if (textures) {
      EXPECT_TRUE(page->imageModel().image() == nullptr);  // no RGBA frame was decoded
    }
    if (!textures) {
      // Smaller than the screen at 100 %, then scrolled to its far corner with
      // the peer's screen still: the window holds only the share it shows and
      // shows the newly shown share right.
      window.resize(kW / 2, kH / 2);
      auto* hbar = view.findChild<QScrollBar*>("remote_hscroll");
      auto* vbar = view.findChild<QScrollBar*>("remote_vscroll");
      ASSERT_TRUE(hbar != nullptr && vbar != nullptr);
      // A bar's range is 0..99 until the view lays it out: scroll once the
      // ranges are those of the smaller view.
      ASSERT_TRUE(guiUntil([&] {
        return view.size() == QSize(kW / 2, kH / 2) && hbar->maximum() == kW - view.width() &&
               vbar->maximum() == kH - view.height();
      })) << view.width() << "x" << view.height() << " " << hbar->maximum() << "," << vbar->maximum();
      hbar->setValue(hbar->maximum());
      vbar->setValue(vbar->maximum());
      const QRect shown(hbar->value(), vbar->value(), view.width(), view.height());
      // What the page shows of it, the scroll bars over its right and bottom edges aside.
      const QRect seen(shown.topLeft(), shown.size() - QSize(hbar->height(), vbar->width()));
      const auto part = [&] { return page->imageModel().imagePart(); };
      ASSERT_TRUE(guiUntil([&] {
        return part() && part()->whole == QSize(kW, kH) && part()->part.topLeft() == shown.topLeft();
      })) << logs();
      EXPECT_EQ(part()->part, shown);
      EXPECT_EQ(page->imageModel().image()->size(), shown.size());
      EXPECT_LT(part()->part.width() * part()->part.height() * 3, kW * kH);
      double scrolled = 0;
      size_t theirsSeen = 0;
      guiUntil([&] {
        const QPoint at = view.mapToGlobal(QPoint(0, 0));
        const QImage got = window.screen()->grabWindow(0, at.x(), at.y(), seen.width(), seen.height())
                               .toImage().convertToFormat(QImage::Format_RGB32);
        screen = serverScreen(display_);
        if (got.size() != seen.size() || screen.empty()) return false;
        std::vector<uint8_t> want(size_t(seen.width()) * seen.height() * 4);
        theirsSeen = 0;
        for (int y = 0; y < seen.height(); ++y)
          for (int x = 0; x < seen.width(); ++x) {
            const int sx = shown.x() + x, sy = shown.y() + y;
            const uint8_t* picture = frame.data.data() + size_t(sy) * frame.stride + size_t(sx) * 4;
            const bool theirs = std::memcmp(picture, screen.data() + (size_t(sy) * kW + size_t(sx)) * 4, 3) != 0;
            theirsSeen += theirs;
            std::memcpy(want.data() + (size_t(y) * seen.width() + size_t(x)) * 4,
                        theirs ? got.constScanLine(y) + size_t(x) * 4 : picture, 4);
          }
        scrolled = variz::testing::psnr_bgra(want.data(), static_cast<uint32_t>(seen.width()) * 4, got.constBits(),
                                             static_cast<uint32_t>(got.bytesPerLine()),
                                             static_cast<uint32_t>(seen.width()), static_cast<uint32_t>(seen.height()));
        if (const char* keep = std::getenv("VELTRANO_E2E_KEEP_SHOT")) {
          got.save(QString::fromUtf8(keep) + "-scrolled-got.png");
          QImage(want.data(), seen.width(), seen.height(), QImage::Format_RGB32)
              .save(QString::fromUtf8(keep) + "-scrolled-want.png");
          window.grab().save(QString::fromUtf8(keep) + "-scrolled-widget.png");
        }
        return scrolled > 30;
      }, 10000);
      EXPECT_GT(scrolled, 30.0) << "the scrolled share";
      EXPECT_LT(theirsSeen * 2, size_t(seen.width()) * seen.height());  // most of it is the scene
      window.resize(kW, kH);
    }

    // The peer's pointer reaches the cursor model and the painted cursor.
    {
      platform::testing::XPainter painter(display_);
      painter.warp_pointer(400, 300);
    }
    ASSERT_TRUE(guiUntil([&] { return page->cursorModel().offset() == QPointF(400, 300); }))
        << page->cursorModel().offset().x() << "," << page->cursorModel().offset().y() << logs();
    auto& cursor = page->cursorModel();
    ASSERT_TRUE(guiUntil([&] { return !view.cursorRect().isEmpty(); }));
    guiUntil([&] { return cursor.image() != nullptr; }, 5000);
    EXPECT_NE(cursor.image(), nullptr) << "the peer's shape";
    const QImage* shape = cursor.image() ? cursor.image() : &ui::defaultCursorImage();
    const double hx = cursor.image() ? cursor.hotx() : shape->width() / 2.0;
    const double hy = cursor.image() ? cursor.hoty() : shape->height() / 2.0;
    view.repaint();
    const QRect r = view.cursorRect();
    EXPECT_EQ(r.topLeft(), QPoint(400 - static_cast<int>(hx), 300 - static_cast<int>(hy))) << "hot spot " << hx << "," << hy;
    // Where the shape is opaque, the screen shows it rather than the picture.
    QImage now;
    int opaque = 0, differs = 0;
    guiUntil([&] {
      now = grab();
      opaque = differs = 0;
      for (int y = 0; y < shape->height(); ++y)
        for (int x = 0; x < shape->width(); ++x) {
          if (qAlpha(shape->pixel(x, y)) != 255) continue;
          const int sx = r.x() + x, sy = r.y() + y;
          if (sx < 0 || sy < 0 || sx >= kW || sy >= kH) continue;
          ++opaque;
          const uint8_t* p = frame.data.data() + size_t(sy) * frame.stride + size_t(sx) * 4;
          const QRgb got = now.pixel(sx, sy);
          const int d = std::abs(qBlue(got) - p[0]) + std::abs(qGreen(got) - p[1]) + std::abs(qRed(got) - p[2]);
          differs += d > 60;
        }
      return opaque > 0 && differs * 2 > opaque;
    }, 10000);
    EXPECT_GT(opaque, 0);
    EXPECT_GT(differs * 2, opaque) << differs << " of " << opaque;
    page.reset();
    kmr_common::config::LocalConfig::set_option("use-texture-render", "");
  }
};

// The toolbar's record button records the session into the video folder as
// WebM; a second press stops it.
TEST_F(RemotePageE2eTest, TheRecordButtonRecordsTheSession) {
  variz::testing::DesktopScene scene(kW, kH);
  {
    platform::testing::XPainter painter(display_);
    ASSERT_TRUE(painter.ok());
    painter.put_bgra(scene.frame(0).data.data(), scene.frame(0).stride, kW, kH);
  }
  start_server();
  ASSERT_TRUE(set_password_as_nobody("e2e-Page-66")) << logs();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();
  const fs::path videos = fs::path(std::getenv("HOME")) / "recordings";
  fs::create_directories(videos);
  kmr_common::config::LocalConfig::set_option("video-save-directory", videos.string());

  ui::testing::FakeHost host;
  host.textures = &veltrano::host::PixelbufferTextures::process();
  QWidget window;
  window.resize(kW, kH);
  host.own = &window;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  engine.currentWindowType = ui::WindowType::RemoteDesktop;
  ui::RemoteToolbar* toolbar = nullptr;
  ui::RemotePage::Args args;
  args.id = peer;
  args.password = QStringLiteral("e2e-Page-66");
  args.installToolbar = [&toolbar](ui::RemotePage& p) { toolbar = ui::installRemoteToolbar(p); };
  auto page = std::make_unique<ui::RemotePage>(engine, args);
  auto* lay = new QVBoxLayout(&window);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(page->widget());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // After the first frame: the core sets the recording request when the first video arrives.
  ASSERT_TRUE(guiUntil([&] { return !page->ffiModel().waitForFirstImage; })) << logs();
  auto recordButton = [&](const char* tooltip) -> ui::IconMenuButton* {
    if (toolbar == nullptr || toolbar->root() == nullptr || !toolbar->isVisible()) return nullptr;
    return toolbar->root()->findChild<ui::IconMenuButton*>(tooltip);
  };
  ASSERT_TRUE(guiUntil([&] { return recordButton("Start session recording") != nullptr; })) << logs();
  QTest::mouseClick(recordButton("Start session recording"), Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return recordButton("Stop session recording") != nullptr; })) << logs();

  // "outgoing_<peer id>_…_display0_…", growing while frames come.
  const std::string prefix = "outgoing_" + peer.toStdString() + "_";
  fs::path file;
  const auto found = [&] {
    for (const auto& e : fs::directory_iterator(videos)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0 && n.find("_display0_") != std::string::npos && fs::file_size(e.path()) > 0) {
        file = e.path();
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(guiUntil(found)) << logs();
  const auto first = fs::file_size(file);
  int k = 1;
  ASSERT_TRUE(guiUntil([&] {
    platform::testing::XPainter painter(display_);
    const auto& f = scene.frame(k++ % 8);
    painter.put_bgra(f.data.data(), f.stride, kW, kH);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    return fs::file_size(file) > first;
  })) << first;
  char magic[4] = {};
  {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::fread(magic, 1, 4, in), 4u);
    std::fclose(in);
  }
  EXPECT_EQ(std::memcmp(magic, "\x1A\x45\xDF\xA3", 4), 0);

  QTest::mouseClick(recordButton("Stop session recording"), Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return recordButton("Start session recording") != nullptr; })) << logs();
  EXPECT_EQ(recordButton("Start session recording")->toolTip(), "Start session recording");
  page.reset();
  kmr_common::config::LocalConfig::set_option("video-save-directory", "");
}

TEST_F(RemotePageE2eTest, RgbaRoadPaintsTheScreen) { run(false); }
TEST_F(RemotePageE2eTest, TextureRoadPaintsTheScreen) { run(true); }

// A peer screen split in two monitors of different widths; the page's UI
// stays offscreen (the rgba road), so it needs no X screen of its own.
class MonitorSwitchE2eTest : public BridgeServerTest {
 protected:
  MonitorSwitchE2eTest() : BridgeServerTest("1280x360x24") {}
};

TEST_F(MonitorSwitchE2eTest, PressingTwoInTheMonitorMenuShowsTheSecondMonitor) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"xrandr", "--setmonitor", "*left", "800/211x360/95+0+0", "screen"},
           {"xrandr", "--setmonitor", "right", "480/127x360/95+800+0", "none"}}) {
    auto r = x_->run_client(argv);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  start_server();
  ASSERT_TRUE(set_password_as_nobody("e2e-Mon-72")) << logs();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();
  kmr_common::config::LocalConfig::set_option("use-texture-render", "");

  ui::testing::FakeHost host;
  host.textures = &veltrano::host::PixelbufferTextures::process();
  QWidget window;
  window.resize(1280, 720);
  host.own = &window;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  engine.currentWindowType = ui::WindowType::RemoteDesktop;
  ui::RemoteToolbar* toolbar = nullptr;
  ui::RemotePage::Args args;
  args.id = peer;
  args.password = QStringLiteral("e2e-Mon-72");
  args.installToolbar = [&toolbar](ui::RemotePage& p) { toolbar = ui::installRemoteToolbar(p, ui::sessionToolbarMenus(p)); };
  auto page = std::make_unique<ui::RemotePage>(engine, args);
  auto* lay = new QVBoxLayout(&window);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(page->widget());
  window.show();
  auto imageWidth = [&] { return page->imageModel().image() != nullptr ? page->imageModel().image()->width() : 0; };
  ASSERT_TRUE(guiUntil([&] { return imageWidth() == 800 && page->ffiModel().pi.displaysCount() == 2; }))
      << imageWidth() << " " << logs();
  auto monitorButton = [&]() -> ui::IconSubmenuButton* {
    if (toolbar == nullptr || toolbar->root() == nullptr || !toolbar->isVisible()) return nullptr;
    return toolbar->root()->findChild<ui::IconSubmenuButton*>("Select Monitor");
  };
  ASSERT_TRUE(guiUntil([&] { return monitorButton() != nullptr; })) << logs();
  QTest::mouseClick(monitorButton(), Qt::LeftButton);
  ui::PopupMenu* menu = monitorButton()->menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(menu->findChild<ui::IconMenuButton*>("monitor_1"), nullptr);
  auto* second = menu->findChild<ui::IconMenuButton*>("monitor_2");
  ASSERT_NE(second, nullptr);
  QTest::mouseClick(second, Qt::LeftButton);
  EXPECT_TRUE(guiUntil([&] { return page->ffiModel().pi.currentDisplay == 1 && imageWidth() == 480; }))
      << page->ffiModel().pi.currentDisplay << " " << imageWidth() << " " << logs();
  page.reset();
}

// The cases above in a process of their own whose UI is on a private X
// screen (this binary's QApplication is offscreen otherwise).
TEST(RemotePageE2e, UnderItsOwnXScreen) {
  if (QGuiApplication::platformName() == QLatin1String("xcb")) GTEST_SKIP() << "the inner run";
  auto x = fakes::XvfbServer::start({.screen = "1600x1000x24", .randr = false});
  ASSERT_TRUE(x.ok()) << x.error();
  const auto run = veltrano::ui::testing::runSelfOnXScreen((*x)->display(), "RemotePageE2eTest.*", 240000);
  ASSERT_TRUE(run.ended) << run.out;
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 3 tests"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace marivolte::e2e
