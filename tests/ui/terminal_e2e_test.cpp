// The terminal window over a real `veltrano --server` of uid 65534 in its
// own temporary home, reached through the fake rendezvous server: typed
// `echo hi` shows "hi", a 30x100 view makes `stty size` print "30 100", and
// on the private X screen a red background shows in the cells' pixels.
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "ux/bridge.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScreen>
#include <QTest>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/terminal_tab_page.hpp"
#include "ui/desktop/widgets/terminal/terminal_view.hpp"
#include "ui/models/terminal_model.hpp"
#include "tests/ui/support/fake_host.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;

class UiTerminalE2eTest : public BridgeServerTest {
 protected:
  UiTerminalE2eTest() : BridgeServerTest("1280x800x24") {}
};

bool shows(ui::VeltranoTerminal& t, const QString& line) {
  for (int i = 0; i < t.lineCount(); ++i)
    if (t.lineText(i) == line) return true;
  return false;
}

TEST_F(UiTerminalE2eTest, EchoSizeAndColoursThroughARealPeer) {
  start_server();
  ASSERT_TRUE(set_password_as_nobody("e2e-Tm-69")) << logs();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();

  setenv("DISPLAY", display_.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "ui_terminal_e2e_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  ui::testing::FakeHost host;
  QWidget window;
  window.resize(1000, 700);
  host.own = &window;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  auto tabs = std::make_unique<ui::TerminalTabPage>(
      engine, QVariantMap{{"windowId", 0}, {"id", peer}, {"password", "e2e-Tm-69"}}, &window);
  QWidget* view = tabs->buildView(&window);
  view->setGeometry(0, 0, 1000, 700);
  window.show();
  ui::TerminalPage* page = tabs->page(peer + "_1");
  ASSERT_TRUE(page);
  ui::TerminalModel& model = page->model();
  ASSERT_TRUE(guiUntil([&] { return model.opened(); }, 20000)) << logs();
  ui::TerminalView& v = page->view();
  v.setFocus();

  QTest::keyClicks(&v, "echo hi");
  QTest::keyClick(&v, Qt::Key_Return);
  ASSERT_TRUE(guiUntil([&] { return shows(model.terminal(), "hi"); })) << logs();

  // A view of exactly 30 rows of 100 cells.
  const QMargins pad = v.padding();
  const int w = 100 * v.cellWidth() + pad.left() + pad.right();
  const int h = 30 * v.cellHeight() + pad.top() + pad.bottom();
  v.setMinimumSize(w, h);
  v.setMaximumSize(w, h);
  ASSERT_TRUE(guiUntil([&] { return model.terminal().cols() == 100 && model.terminal().rows() == 30; }));
  QTest::keyClicks(&v, "stty size");
  QTest::keyClick(&v, Qt::Key_Return);
  ASSERT_TRUE(guiUntil([&] { return shows(model.terminal(), "30 100"); })) << logs();

  QTest::keyClicks(&v, "clear; printf '\\033[48;2;255;0;0m   \\033[0m'");
  QTest::keyClick(&v, Qt::Key_Return);
  ASSERT_TRUE(guiUntil([&] {
    const auto& t = model.terminal();
    for (int i = t.scrollbackLines(); i < t.lineCount(); ++i)
      if (t.cellAt(i, 0).bg == 0xFF0000u) return true;
    return false;
  })) << logs();
  auto& t = model.terminal();
  int row = 0;
  for (int i = t.scrollbackLines(); i < t.lineCount(); ++i)
    if (t.cellAt(i, 0).bg == 0xFF0000u) row = i - v.topLine();
  window.repaint();
  // The X server shows the paint when it has flushed it: read back until the
  // first cell is there, then check every place on that one picture.
  QImage shot;
  const QPoint first = v.viewport()->mapTo(&window, v.cellRect(0, row).center());
  guiUntil([&] {
    shot = window.screen()->grabWindow(window.winId()).toImage();
    return shot.pixelColor(first).name() == "#ff0000";
  }, 10000);
  for (int c = 0; c < 3; ++c) {
    const QPoint at = v.viewport()->mapTo(&window, v.cellRect(c, row).center());
    EXPECT_EQ(shot.pixelColor(at).name(), "#ff0000") << c;
  }
  const QPoint empty = v.viewport()->mapTo(&window, v.cellRect(50, 29).center());
  EXPECT_EQ(shot.pixelColor(empty).name(), "#1e1e1e");

  tabs.reset();
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace marivolte::e2e
