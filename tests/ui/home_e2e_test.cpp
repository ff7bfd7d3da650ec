// The home window over this process's core binding, against a real
// `veltrano --server` of uid 65534 that asks its local user ("approve-mode"
// "click"): the peer's connection manager core runs in a child of uid 65534
// on the server's "_cm" socket. Typing the peer's ID and pressing Connect
// opens a remote tab whose session reaches the peer's manager as this side.
// The core and test headers before Qt's, whose keyword macros they would meet.
#include "kmr_common/config/config.hpp"
#include "tests/e2e/bridge_fixture.hpp"
#include "tests/ui/peer_manager_child.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/ui/gui_wait.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/pages/connection_page.hpp"
#include "ui/desktop/pages/connection_tab_page.hpp"
#include "ui/desktop/pages/desktop_home_page.hpp"
#include "ui/desktop/widgets/online_status.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/home_models.hpp"
#include "ui/models/peer_states.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/support/recording_core.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;

// A remote tab with a real session of this process's core.
class SessionTab final : public ui::SessionPage {
 public:
  SessionTab(ui::UiEngine& engine, ui::OverlayDialogManager& dialogs, const QString& peer)
      : ffi_(engine.platformFFI()), model_(engine, ffi_, dialogs) {
    ffi_.onEvent = [this](const QJsonObject& e) {
      events << e.value("name").toString() + ":" + e.value("type").toString() + ":" + e.value("text").toString();
    };
    ffi_.start(peer, {});
    ui::initSharedStates(engine, peer);
  }
  QStringList events;
  ~SessionTab() override { ffi_.close(); }
  QString peerId() const override { return ffi_.id(); }
  QString sessionId() const override { return model_.sessionId(); }
  ui::FFI& ffi() override { return ffi_; }
  ui::FfiModel& ffiModel() override { return model_; }
  QWidget* widget() override { return &widget_; }
  ui::ToolbarState& toolbar() override { return toolbar_; }
  void releaseForTabTransfer() override {}

 private:
  ui::FFI ffi_;
  ui::FfiModel model_;
  QWidget widget_;
  ui::ToolbarState toolbar_;
};

// The main window's host: a new remote window is a tab page of its own
// instance in this process, as the host's multi-window facility makes it.
class TabbingHost final : public ui::HostWindow {
 public:
  explicit TabbingHost(std::shared_ptr<ui::CoreBridge> core) : core_(std::move(core)) {}
  QWidget* own = nullptr;
  int createWindow(const QString& argText) override {
    QVariantMap params = QJsonDocument::fromJson(argText.toUtf8()).object().toVariantMap();
    params["windowId"] = 1;
    remote_ = std::make_unique<ui::UiEngine>(core_, remoteHost_);
    remote_->currentWindowId = 1;
    remote_->currentWindowType = ui::WindowType::RemoteDesktop;
    remote_->currentDesktopType = ui::DesktopType::remote;
    remoteWindow_ = std::make_unique<QWidget>();
    remoteHost_.own = remoteWindow_.get();
    dialogs_ = std::make_unique<ui::OverlayDialogManager>(*remote_);
    dialogs_->setOverlayHost(remoteWindow_.get());
    tabs_ = std::make_unique<ui::ConnectionTabPage>(*remote_, params, [this](const QVariantMap& p) {
      return std::make_unique<SessionTab>(*remote_, *dialogs_, p.value("id").toString());
    });
    return 1;
  }
  QWidget* window(int id) override { return id == 0 ? own : remoteWindow_.get(); }
  QList<int> subWindowIds() const override { return remote_ ? QList<int>{1} : QList<int>{}; }
  void setPreventClose(int, bool) override {}
  int addEventListener(int, EventListener) override { return 0; }
  void removeEventListener(int, int) override {}
  void setMethodHandler(int, MethodHandler) override {}
  void invokeMethod(int, const QString&, const QVariant&, int, Answer answer) override {
    if (answer) answer({});
  }
  QList<ui::ScreenInfo> screens() const override { return {ui::ScreenInfo{QRect(0, 0, 1280, 800), QRect(0, 0, 1280, 800), 1.0}}; }
  QVariant platformCall(const QString&, const QVariantMap&) override { return {}; }
  ui::ConnectionTabPage* tabs() const { return tabs_.get(); }
  void close() {
    tabs_.reset();
    dialogs_.reset();
    remote_.reset();
    remoteWindow_.reset();
  }

 private:
  std::shared_ptr<ui::CoreBridge> core_;
  ui::testing::FakeHost remoteHost_;
  std::unique_ptr<ui::UiEngine> remote_;
  std::unique_ptr<QWidget> remoteWindow_;
  std::unique_ptr<ui::OverlayDialogManager> dialogs_;
  std::unique_ptr<ui::ConnectionTabPage> tabs_;
};

class HomeE2eTest : public BridgeServerTest {
 protected:
  HomeE2eTest() : BridgeServerTest("1280x800x24") {}
};

// Over the real binding, a failing asynchronous call reaches a caller that
// asks for the outcome with the core's error text; a success without one.
TEST(ProcessCoreChecked, AFailureComesWithItsTextAndASuccessWithout) {
  auto core = ui::makeProcessCore();
  struct Case {
    QByteArray sessionId;
    bool fails;
  } cases[] = {{QByteArray("short"), true}, {QByteArray(16, 'a'), false}};
  for (const Case& c : cases) {
    std::optional<ui::CallResult> got;
    ui::testing::byName(*core).callChecked("session_set_keyboard_mode", {c.sessionId, "map"}, [&](const ui::CallResult& r) { got = r; });
    ASSERT_TRUE(veltrano::ui::testing::guiUntil([&] { return got.has_value(); }, 60000)) << "got.has_value()";
    EXPECT_EQ(!got->ok(), c.fails);
    if (c.fails) {
      EXPECT_TRUE(got->error.contains("16 bytes")) << got->error.toStdString();
    }
  }
}

TEST_F(HomeE2eTest, TypingThePeersIdAndConnectReachesItsManagerAndOpensARemoteTab) {
  hide_virtual_terminals();
  options_["approve-mode"] = "click";
  start_server();
  const QString peer = QString::fromStdString(device_id());
  ASSERT_FALSE(peer.isEmpty()) << logs();

  // The peer's manager core, as its own user, in the server's home.
  ui::testing::PeerManagerChild manager(home_.string(), false);
  ASSERT_EQ(manager.readLine(30000), "listening") << logs();

  auto core = ui::makeProcessCore();
  TabbingHost host(core);
  QWidget window;
  window.resize(1000, 640);
  host.own = &window;
  ui::UiEngine engine(core, host);
  engine.currentDesktopType = ui::DesktopType::main;
  engine.composeWindow(&window);
  ui::HomeModels models(engine.platformFFI());
  // The main window's link to its own background server, as at start-up:
  // with none for this side, the status goes to "not ready".
  engine.core().main_check_connect_status();
  auto* page = new ui::DesktopHomePage(engine, models, &window);
  page->resize(window.size());
  window.show();
  // Identifier-like text keys read as English over the real core, not raw.
  auto* tip = page->findChild<QLabel*>("home-tip");
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->text(), "Your desktop can be accessed with this ID and password.");
  const QStringList emptyTexts = {"No recent sessions yet.\nTime to plan a new one.",
                                  "No favorite peers yet?\nFind someone to connect with and add them to your favorites.",
                                  "No peers discovered on the local network yet.",
                                  "There are no peers in this address book yet.", "Empty"};
  const auto empties = page->findChildren<QLabel*>("peers-empty");
  ASSERT_FALSE(empties.isEmpty());
  for (auto* l : empties) EXPECT_TRUE(emptyTexts.contains(l->text().mid(2))) << l->text().toStdString();
  ui::ConnectionPage* box = page->connectionPage();
  ASSERT_NE(box, nullptr);
  box->idField()->setFocus();
  QTest::keyClicks(box->idField(), peer);
  QTest::mouseClick(box->connectButton(), Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return host.tabs() != nullptr; }, 10000)) << box->idField()->text().toStdString();
  const auto events = [&] {
    auto* tab = host.tabs() ? dynamic_cast<SessionTab*>(host.tabs()->page(peer)) : nullptr;
    return tab ? tab->events.join("\n").toStdString() : std::string("no tab");
  };

  const std::string seen = manager.readLine(90000);
  EXPECT_EQ(seen, kmr_common::config::Config::get_id()) << events() << logs();
  ASSERT_NE(host.tabs(), nullptr);
  EXPECT_EQ(host.tabs()->tabs().length(), 1);
  EXPECT_NE(host.tabs()->page(peer), nullptr);
  EXPECT_TRUE(guiUntil([&] { return box->statusLine()->dotColor() == ui::kStatusRed; }, 10000));  // no server here
  host.close();
  delete page;
  EXPECT_EQ(manager.finish(), 0);
}

}  // namespace
}  // namespace marivolte::e2e
