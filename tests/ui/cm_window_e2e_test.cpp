// The `--cm` window over a real `veltrano --server` that asks the local user
// ("approve-mode" "click"): the server is this side's own, so the manager
// window runs in this process (as the server's uid) on a private X screen,
// its core binding the process's own; the peer is a TestPeer.
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <optional>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/avatar.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/server_page.hpp"
#include "ui/desktop/widgets/connection_card.hpp"
#include "tests/ui/support/fake_host.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;

class CmWindowE2eTest : public ServerProcessTest {
 protected:
  // Runs the GUI loop until `done`, for at most 30 s.
};

TEST_F(CmWindowE2eTest, ACardForTheWaitingPeerAndItsAcceptLogsThePeerIn) {
  hide_virtual_terminals();
  auto xvfb = fakes::XvfbServer::start({.screen = "1024x768x24", .randr = false});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  ::setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "ui_cm_window_e2e_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  options_["approve-mode"] = "click";
  display_ = (*xvfb)->display();  // the server shares the screen it is to show
  start_server();
  const std::string id = device_id();
  ASSERT_FALSE(id.empty()) << logs();

  ui::testing::FakeHost host;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  QWidget window;  // goes before the engine its page uses
  host.own = &window;
  bool started = false;
  QObject::connect(&engine, &ui::UiEngine::started, [&] { started = true; });
  engine.main({"--cm"});
  ASSERT_TRUE(guiUntil([&] { return started; })) << logs();
  ASSERT_TRUE(guiUntil([&] { return std::filesystem::exists(ipc_path("_cm")); })) << logs();
  auto* page = window.findChild<ui::DesktopServerPage*>();
  ASSERT_NE(page, nullptr);

  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok());
  ASSERT_TRUE(peer.read_until([](const kmr::Message& m) { return m.has_hash(); })) << logs();
  kmr::LoginRequest r;
  r.username = id;
  r.my_id = "987654321";
  r.my_name = "e2e peer";
  r.version = "1.5.5";
  kmr::Message m;
  m.set_login_request(std::move(r));
  ASSERT_TRUE(peer.send(m).ok());
  auto waiting = peer.read_until([](const kmr::Message& x) { return x.has_login_response(); }, 30000);
  ASSERT_TRUE(waiting) << logs();
  EXPECT_EQ(waiting->login_response().error(), "No Password Access");

  ui::ConnectionCard* card = nullptr;
  ASSERT_TRUE(guiUntil([&] {
    card = page->findChild<ui::ConnectionCard*>();
    return card != nullptr && card->isVisible();
  })) << logs();
  EXPECT_EQ(card->findChild<QLabel*>("name")->text(), "e2e peer");
  EXPECT_EQ(card->findChild<QLabel*>("peerId")->text(), "(987654321)");
  EXPECT_EQ(card->findChild<QLabel*>("status")->text(), "Request access to your device...");

  // The window: 300 x 490 at the screen's top right, the letter avatar in the name's colour.
  const QRect screen = window.screen()->geometry();
  ASSERT_TRUE(guiUntil([&] { return window.geometry().topLeft() == QPoint(screen.right() - 299, screen.top()); }));
  EXPECT_EQ(window.size(), QSize(ui::kCmWidth, ui::kCmHeight));
  auto* avatar = card->findChild<ui::AvatarView*>("avatar");
  ASSERT_NE(avatar, nullptr);
  QImage shot;
  const QPoint at = avatar->mapTo(&window, QPoint(avatar->width() / 2, 8));
  ASSERT_TRUE(guiUntil([&] {
    shot = window.grab().toImage();
    return shot.pixelColor(at) == ui::str2color("e2e peer");
  })) << shot.pixelColor(at).name().toStdString() << " at " << at.x() << "," << at.y();

  QPushButton* accept = card->findChild<QPushButton*>("Accept");
  ASSERT_NE(accept, nullptr);
  QTest::mouseClick(accept, Qt::LeftButton);
  // The click check runs on the GUI loop before the answer goes out.
  ASSERT_TRUE(guiUntil([&] { return !page->server().clients().empty() && page->server().clients()[0]->authorized; }));
  auto reply = peer.read_until([](const kmr::Message& x) { return x.has_login_response(); }, 30000);
  ASSERT_TRUE(reply) << logs();
  EXPECT_TRUE(reply->login_response().has_peer_info()) << reply->login_response().error() << logs();

  // Keyboard off and on again mid-session: the peer is told each time and the icon follows.
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    // Looked up afresh each time: a reload of the clients makes new cards.
    auto keyboardIcon = [&]() -> QToolButton* {
      auto* c = page->findChild<ui::ConnectionCard*>();
      return c != nullptr ? c->findChild<QToolButton*>("perm_keyboard") : nullptr;
    };
    auto* keyboard = keyboardIcon();
    ASSERT_NE(keyboard, nullptr);
    ASSERT_EQ(keyboard->isChecked(), !enabled);
    QTest::mouseClick(keyboard, Qt::LeftButton);
    // The click check runs on the GUI loop: short reads between its turns.
    std::optional<kmr::Message> told;
    ASSERT_TRUE(guiUntil([&] {
      if (told) return true;
      told = peer.read_until(
          [](const kmr::Message& x) {
            return x.has_misc() && x.misc().has_permission_info() &&
                   x.misc().permission_info().permission == kmr::PermissionInfo::Permission::Keyboard;
          },
          20);
      return told.has_value();
    })) << logs();
    EXPECT_EQ(told->misc().permission_info().enabled, enabled);
    ASSERT_TRUE(guiUntil([&] {
      auto* b = keyboardIcon();
      const auto& all = page->server().clients();
      return b != nullptr && b->isChecked() == enabled && !all.empty() && all[0]->keyboard == enabled;
    })) << logs();
  }

  peer.disconnect();
  ASSERT_TRUE(guiUntil([&] { return page->server().clients().empty() || page->server().clients()[0]->disconnected; }))
      << logs();
}

}  // namespace
}  // namespace marivolte::e2e
