// A card of a shared address book connects with the book's default shared
// password to a real `veltrano --server` of uid 65534 in its own home: the
// book comes from the fake web API server, the session logs in with that
// permanent password and no password dialog is asked for.
// The core and test headers before Qt's, whose keyword macros they would meet.
#include "tests/e2e/bridge_fixture.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/ui/gui_wait.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/peers/peer_card.hpp"
#include "ui/desktop/widgets/peers/peers_view.hpp"
#include "ui/models/account_ab_model.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/home_models.hpp"
#include "ui/models/user_model.hpp"
#include "ui/common/host_window.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/kmrs_http_route.hpp"

namespace marivolte::e2e {
namespace {

using veltrano::ui::testing::guiUntil;

namespace ui = veltrano::ui;

// What the main window's new remote window does here: it starts a real
// session with the connection's parameters and records its events.
struct SessionStarter {
  QVariantMap params;
  QStringList events;
  std::unique_ptr<ui::FFI> ffi;
  int start(ui::UiEngine& engine, const QString& argText) {
    // Kept whole, so the test can check what the card passed as well as how the session went.
    params = QJsonDocument::fromJson(argText.toUtf8()).object().toVariantMap();
    ffi = std::make_unique<ui::FFI>(engine.platformFFI());
    // Set before start(), so no early event is missed. It captures `this`, so the starter must
    // stay where it is for as long as `ffi` lives.
    ffi->onEvent = [this](const QJsonObject& e) {
      // Stored as name:type; an event without a type keeps the colon, as in "peer_info:". The test
      // searches the joined list for parts of these.
      events << e.value("name").toString() + ":" + e.value("type").toString();
    };
    ui::FFI::Start s;
    s.password = params.value("password").toString();
    s.isSharedPassword = params.value("isSharedPassword").toBool();
    ffi->start(params.value("id").toString(), s);
    return 1;
  }
};

class AbE2eTest : public BridgeServerTest {
 protected:
  AbE2eTest() : BridgeServerTest("1280x800x24") {}
};

TEST_F(AbE2eTest, SharedBookCardLogsInWithTheBooksPassword) {
  hide_virtual_terminals();
  // Put in place before start_server(), so the server starts with it; the password is set once it
  // runs.
  options_["approve-mode"] = "password";
  start_server();
  ASSERT_TRUE(set_password_as_nobody("Ab1-shared")) << logs();
  // The book must name the real server's ID, or the card would connect to nothing.
  const std::string peer = device_id();
  ASSERT_FALSE(peer.empty()) << logs();

  auto web = testing::FakeWebApiServer::start();
  ASSERT_TRUE(web.ok()) << web.error();
  (*web)->script("/api/ab/personal", {R"({"guid":"g-me"})"});
  (*web)->set_list("/api/ab/shared/profiles",
                   {R"({"guid":"g-s","name":"team","owner":"bob","rule":2,"info":{"password":"Ab1-shared"}})"});
  (*web)->set_list("/api/ab/peers?ab=g-s", {R"({"id":")" + peer + R"("})"});
  (*web)->set_list("/api/ab/peers?ab=g-me", {});
  (*web)->set_list("/api/ab/tags/g-s", {});
  (*web)->set_list("/api/ab/tags/g-me", {});
  // The options are stored before the engine and the models are built. The token here is the same
  // "tok" as in the login reply given to the user model below.
  kmr_common::config::Config::set_option("api-server", (*web)->base_url());
  kmr_common::config::LocalConfig::set_option("enable-ux-http-on-core", "N");
  kmr_common::config::LocalConfig::set_option("access_token", "tok");
  kmr_common::config::LocalConfig::set_option("user_info", "");

  ui::testing::FakeHost host;
  SessionStarter started;
  QWidget window;
  window.resize(1000, 640);
  host.own = &window;
  ui::UiEngine engine(ui::makeProcessCore(), host);
  engine.composeWindow(&window);
  // The way from the card to the session: the window the double click asks the host for is
  // answered by starting the session.
  host.onCreate = [&](const QString& argText) { return started.start(engine, argText); };
  engine.currentDesktopType = ui::DesktopType::main;
  ui::KmrsHttpRoute route;
  ui::HttpService http(engine, &route);
  ui::UserModel user(engine, http);
  (void)user.getLoginResponseFromAuthBody(
      QJsonObject{{"type", "access_token"}, {"access_token", "tok"}, {"user", QJsonObject{{"name", "alice"}}}});
  ui::AccountAbModel ab(engine, http, user, engine.platformFFI(), false);
  ui::HomeModels models(engine.platformFFI());
  models.abModel = &ab;
  // The session and the widgets go before the engine and models they use, on every way out.
  struct BeforeEngine {
    SessionStarter& started;
    QWidget& window;
    // Locals go in reverse order, so this object runs before the models, the HTTP service and the
    // engine are destroyed, also when an ASSERT returns early. `window` was declared before the
    // engine, and without this its widgets would outlive it.
    ~BeforeEngine() {
      // The session is closed while its object still exists, then the object is freed; `ffi` is
      // null when the test ended before the double click.
      if (started.ffi) started.ffi->close();
      started.ffi.reset();
      // The view was made with new and belongs to the window; only direct children are deleted
      // here, as each takes its own children with it.
      qDeleteAll(window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    }
  } beforeEngine{started, window};
  auto* view = new ui::PeersView(engine, models, ab.peersModel(), ui::PeerTabIndex::ab, {}, &window);
  view->resize(window.size());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  engine.core().set_local_ux_option("current-ab-name", "team");
  bool pulled = false;
  ab.pullAb(ui::ForcePullAb::listAndCurrent, false, [&] { pulled = true; });
  ASSERT_TRUE(guiUntil([&] { return pulled; }, 30000));
  // The pull may end on another book; then the switch is made by hand and waited for, since the
  // password and the cards are those of the current book.
  if (ab.currentName() != "team") {
    bool set = false;
    ab.setCurrentName("team", [&] { set = true; });
    ASSERT_TRUE(guiUntil([&] { return set; }, 30000));
  }
  const auto asked = [&] {
    std::string out;
    for (const auto& r : (*web)->requests()) out += r.method + " " + r.target + "; ";
    return out;
  };
  // Checked before connecting, so a book that came without its password fails here with the
  // requests made, and not as a login that runs into the long wait below.
  ASSERT_EQ(ab.getdefaultSharedPassword(), QString("Ab1-shared"))
      << asked() << " user: " << user.userName().toStdString() << " disabled: " << engine.core().is_disable_ab() << " net: " << user.networkError().toStdString() << " books: " << ab.addressBookNames().join(",").toStdString() << " error: " << ab.abPullError().toStdString();
  // The shared book holds one peer, so its card is the first and only one.
  ASSERT_TRUE(guiUntil([&] { return view->cards().size() == 1; }, 30000));
  QTest::mouseDClick(view->cards()[0], Qt::LeftButton);
  ASSERT_TRUE(guiUntil([&] { return started.ffi != nullptr; }, 10000));
  EXPECT_EQ(started.params.value("isSharedPassword").toBool(), true);
  // peer_info is taken as the sign that the login went through; the wait is long because a real
  // server and session are behind it.
  const bool loggedIn = guiUntil([&] { return started.events.join(",").contains("peer_info"); }, 90000);
  EXPECT_TRUE(loggedIn) << started.events.join(",").toStdString() << logs();
  // Looks through the whole record, so a password prompt fails the test even when the login went
  // through after it.
  EXPECT_FALSE(started.events.join(",").contains("input-password")) << started.events.join(",").toStdString();
  (*web)->stop();
}

}  // namespace
}  // namespace marivolte::e2e
