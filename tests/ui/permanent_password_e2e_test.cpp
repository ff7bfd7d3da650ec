// The main window as `veltrano` starts it, over this process's core binding,
// against a real `veltrano --server` of this user (the window sets the
// password over its own user's IPC). A binary of its own: the bridge's
// threads keep the private /tmp of the first test that started them.
// The core and test headers before Qt's, whose keyword macros they would meet.
#include "tests/e2e/bridge_fixture.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "host/window_host.hpp"
#include "tests/ui/gui_wait.hpp"
#include "ui/app/app.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;

class PermanentPasswordE2eTest : public BridgeServerTest {
 protected:
  PermanentPasswordE2eTest() : BridgeServerTest("1280x800x24") {}
};

// The host's window set, except that "terminate" would end the test's event loop.
class KeptHost final : public veltrano::host::WindowHost {
 public:
  QVariant platformCall(const QString& method, const QVariantMap& arg) override {
    if (method == QLatin1String("terminate")) return {};
    return WindowHost::platformCall(method, arg);
  }
};

// The main window as `veltrano` starts it over this process's core: Settings →
// Security → "Set permanent password" stores the typed password in the
// running server, and a peer logs in with it while a wrong one is refused.
TEST_F(PermanentPasswordE2eTest, ThePermanentPasswordSetInSettingsLetsAPeerLogIn) {
  uid_ = 0;  // the server of this user's IPC, the one the window's core talks to
  start_server();
  const std::string id = device_id();
  ASSERT_FALSE(id.empty()) << logs();
  KeptHost host;
  ui::App app(host, [] { return ui::makeProcessCore(); });
  ui::UiEngine& engine = app.main({});
  ASSERT_TRUE(guiUntil([&] { return engine.window() != nullptr && engine.window()->isVisible(); }, 10000));
  auto* more = engine.window()->findChild<QToolButton*>("home-settings-button");
  ASSERT_NE(more, nullptr);
  QTest::mouseClick(more, Qt::LeftButton);
  ui::DesktopSettingPage* page = nullptr;
  ASSERT_TRUE(guiUntil([&] {
    return (page = ui::findInstance<ui::DesktopSettingPage>(engine, ui::kSettingPageControllerTag)) != nullptr;
  }, 5000));
  page->select(ui::SettingsTabKey::safety);
  QAbstractButton* set = nullptr;
  ASSERT_TRUE(guiUntil([&] {
    set = page->currentPage()->findChild<QAbstractButton*>("Set permanent password");
    return set != nullptr && set->isEnabled() && set->isVisible();
  }, 5000));
  QTest::mouseClick(set, Qt::LeftButton);
  ui::OverlayDialogManager* dialogs = ui::globalDialogs(engine);
  ASSERT_NE(dialogs, nullptr);
  ASSERT_TRUE(guiUntil([&] { return !dialogs->tags().isEmpty(); }, 5000));
  QWidget* d = dialogs->view(dialogs->tags().back());
  ASSERT_NE(d, nullptr);
  const std::string password = "Pw-from-settings-" + std::to_string(::getpid());
  for (const char* field : {"password", "confirmation"}) {
    auto* f = d->findChild<QLineEdit*>(field);
    ASSERT_NE(f, nullptr) << field;
    QTest::keyClicks(f, QString::fromStdString(password));
  }
  auto* ok = d->findChild<QPushButton*>("OK");
  ASSERT_NE(ok, nullptr);
  QTest::mouseClick(ok, Qt::LeftButton);
  const auto shown = [&] {
    QStringList t;
    if (!dialogs->tags().isEmpty())
      for (auto* l : d->findChildren<QLabel*>()) t << l->text();
    return t.join(" | ").toStdString();
  };
  ASSERT_TRUE(guiUntil([&] { return dialogs->tags().isEmpty(); }, 20000)) << shown() << logs();  // stored: it closes

  struct Case {
    std::string password;
    bool admitted;
  };
  for (const Case& c : {Case{"not-" + password, false}, Case{password, true}}) {
    SCOPED_TRACE(c.password);
    TestPeer peer;
    ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
    auto login = peer.login(id, c.password);
    ASSERT_TRUE(login.ok()) << login.error() << logs();
    EXPECT_EQ(login->has_peer_info(), c.admitted) << logs();
  }
}

}  // namespace
}  // namespace marivolte::e2e
