// The home page under a private Xvfb: the own ID in its board, grouped, and
// the status dot painted red while the rendezvous status is -1.
#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/qt_runtime_dir.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/connection_page.hpp"
#include "ui/desktop/pages/desktop_home_page.hpp"
#include "ui/desktop/widgets/online_status.hpp"
#include "ui/models/home_models.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/support/manual_clock.hpp"
#include "tests/ui/support/recording_core.hpp"

namespace veltrano::ui::testing {
namespace {

// Runs the page against a fake host and a core with canned answers, on an X server that lives as
// long as the test. It waits for the ID to reach its field, then checks one pixel grabbed from the
// X screen. Later locals use earlier ones, so destruction in reverse order takes the window down
// before the models, the engine and the server.
TEST(HomePicture, OwnIdBoardAndTheRedStatusDot) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1280x800x24", .randr = false});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  // Both variables must be set before QApplication is constructed, which picks its platform plugin
  // and connects to the display then.
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "ui_home_picture_tests";
  char* argv[] = {name, nullptr};
  ::marivolte::testing::qt_runtime_dir();
  QApplication app(argc, argv);

  ManualClock clock;
  FakeHost host;
  auto core = std::make_shared<RecordingCore>();
  core->answers["main_get_my_id"] = QString("123456789");
  core->answers["main_get_connect_status"] = QString(R"({"status_num":-1})");
  UiEngine engine(core, host);
  engine.clock = &clock;
  HomeModels models(engine.platformFFI());
  QWidget window;
  window.resize(1000, 640);
  // The window owns the page as its child and deletes it.
  auto* page = new DesktopHomePage(engine, models, &window);
  page->resize(window.size());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Runs the event loop while waiting, up to 10 seconds, for 123456789 to appear in groups of
  // three.
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->idField()->text() == "123 456 789"; }, 10000));
  StatusDot* dot = page->connectionPage()->statusLine()->dot();
  QApplication::processEvents();
  window.repaint();
  const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
  // With equal sizes, a window coordinate is also a pixel coordinate in the shot.
  ASSERT_EQ(shot.size(), window.size());
  const QPoint centre = dot->mapTo(&window, dot->rect().center());
  EXPECT_EQ(shot.pixelColor(centre), QColor(224, 79, 95)) << shot.pixelColor(centre).name().toStdString();
  EXPECT_EQ(page->idField()->text(), "123 456 789");
  EXPECT_TRUE(page->idField()->isVisible());
}

}  // namespace
}  // namespace veltrano::ui::testing
