// The OpenID Connect sign-in through this process's core binding and the
// core's own login against the web API fake on loopback: the button starts
// the core's login, opens the address the server gave, and hands the login's
// body on once the server has it; the core stored the token itself.
// The core and test headers before Qt's, whose keyword macros they would meet.
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/testing.hpp"
#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/ui/gui_wait.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "ui/common/oidc_sign_in.hpp"
#include "ui/common/ui_engine.hpp"
#include "tests/ui/support/fake_host.hpp"
#include "tests/ui/support/recording_core.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {
namespace {

using marivolte::testing::FakeWebApiServer;
using veltrano::ui::testing::guiUntil;

// The process's configuration in a home of this test's own while it runs.
class OwnHome {
 public:
  OwnHome() {
    env_.set("HOME", dir_.path().toStdString());
    kmr_common::config::testing::reset_process_state();
  }
  // HOME goes back before the state is dropped: a core thread that loads the
  // configuration in between would otherwise keep this folder as its home
  // and write there after the folder is gone.
  ~OwnHome() {
    env_.restore();
    kmr_common::config::testing::reset_process_state();
  }

 private:
  QTemporaryDir dir_;
  ::marivolte::testing::ScopedEnv env_;
};


TEST(OidcE2e, TheCoresLoginAgainstTheFakeHandsItsBodyToTheButton) {
  OwnHome home;
  auto started = FakeWebApiServer::start();
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<FakeWebApiServer> server = std::move(started).value();
  const QString base = QString::fromStdString(server->base_url());
  kmr_common::config::Config::set_option("api-server", server->base_url());
  testing::FakeHost host;
  UiEngine engine(makeProcessCore(), host);
  QStringList opened;
  engine.openUrl = [&](const QString& url) {
    opened << url;
    return true;
  };
  auto curOP = std::make_shared<QString>();
  auto controller = std::make_shared<OidcAuthController>(engine, curOP);
  std::vector<QJsonObject> bodies;
  {
    OidcSignInWidget button(engine, controller, "test", [&](const QJsonObject& b) { bodies.push_back(b); });
    QTest::mouseClick(button.button(), Qt::LeftButton);
    ASSERT_TRUE(guiUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QStringList{base + "/oidc/login?code=code-1"});
    EXPECT_EQ(button.authUrl(), opened[0]);
    ASSERT_EQ(server->count("/api/oidc/auth"), 1u);
    EXPECT_NE(server->bodies("/api/oidc/auth")[0].find(R"("op":"test")"), std::string::npos);
    server->complete_oidc(
        R"({"access_token":"tok-1","type":"access_token","user":{"name":"ann","display_name":"Ann","info":{},"note":""}})");
    ASSERT_TRUE(guiUntil([&] { return !bodies.empty(); }));
    EXPECT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].value("access_token").toString(), "tok-1");
    EXPECT_EQ(bodies[0].value("user").toObject().value("name").toString(), "ann");
    EXPECT_TRUE(curOP->isEmpty());
    EXPECT_EQ(opened.size(), 1);  // the address opened once
  }
  // The core's login kept the token for the account.
  EXPECT_EQ(kmr_common::config::LocalConfig::get_option("access_token"), "tok-1");
  controller->close();
  server->stop();
}

// A home of the test's own and the web API fake on loopback.
class OwnHttpE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeWebApiServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(started).value();
    base = QString::fromStdString(server->base_url());
  }
  OwnHome home;
  std::unique_ptr<FakeWebApiServer> server;
  QString base;
};

// With "enable-ux-http-on-core" "N" and no proxy, a request takes the own
// route: the core's main_ux_http_request, through this process's binding.
TEST_F(OwnHttpE2e, TheOwnRouteReachesTheServerThroughTheCoresExport) {
  kmr_common::config::LocalConfig::set_option("enable-ux-http-on-core", "N");
  kmr_common::config::LocalConfig::set_option("access_token", "tok");
  testing::FakeHost host;
  UiEngine engine(makeProcessCore(), host);
  HttpService http(engine, nullptr);
  HttpHeaders headers = getHttpHeaders(engine);
  headers.insert("Content-Type", "application/json");
  std::optional<HttpResult> got;
  http.sendRequest({.url = base + "/api/audit", .method = HttpMethod::put, .headers = headers,
                    .body = QString(R"({"guid":"g","note":"n\u00e9"})")},
                   [&](HttpResult r) { got = std::move(r); });
  EXPECT_FALSE(got.has_value());  // never inside the call
  ASSERT_TRUE(guiUntil([&] { return got.has_value(); }));
  ASSERT_TRUE(got->ok()) << got->error();
  EXPECT_EQ((*got)->statusCode, 200);
  const auto seen = server->requests("/api/audit");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].body, R"({"guid":"g","note":"n\u00e9"})");

  // An answer body the server sends as is, then one over the client's 64 MiB.
  server->script("/api/text", {"\xff plain"});
  server->script("/api/big", {std::string(kMaxHttpBodyBytes + 1, 'x')});
  for (const char* path : {"/api/text", "/api/big"}) {
    got.reset();
    http.sendRequest({.url = base + path, .method = HttpMethod::get, .headers = {}, .body = {}},
                     [&](HttpResult r) { got = std::move(r); });
    ASSERT_TRUE(guiUntil([&] { return got.has_value(); })) << path;
    if (std::string(path) == "/api/big") {
      EXPECT_FALSE(got->ok());
    } else {
      ASSERT_TRUE(got->ok()) << got->error();
      EXPECT_EQ(QString::fromUtf8((*got)->body), QString::fromUtf8("\xef\xbf\xbd plain"));  // malformed UTF-8 replaced
    }
  }
  // Nobody listening fails with the client's text.
  server->stop();
  got.reset();
  http.sendRequest({.url = "http://127.0.0.1:1/api/audit", .method = HttpMethod::get, .headers = {}, .body = {}},
                   [&](HttpResult r) { got = std::move(r); });
  ASSERT_TRUE(guiUntil([&] { return got.has_value(); }));
  EXPECT_FALSE(got->ok());
  EXPECT_FALSE(got->error().empty());
}

// The bridge entry itself, as the own route calls it: a method the client
// does not know is refused with its text before anything is sent.
TEST_F(OwnHttpE2e, ABadMethodThroughTheCoresExportIsRefused) {
  testing::FakeHost host;
  UiEngine engine(makeProcessCore(), host);
  std::optional<CallResult> got;
  testing::byName(engine.core()).callChecked("main_ux_http_request", {base + "/api/audit", "patch", QVariant(), "{}", 1024},
                            [&](const CallResult& r) { got = r; });
  ASSERT_TRUE(guiUntil([&] { return got.has_value(); }));
  EXPECT_FALSE(got->ok());
  EXPECT_TRUE(got->error.contains("The HTTP request method is not supported!")) << got->error.toStdString();
  EXPECT_TRUE(server->requests().empty());
}

// Own-route requests that a server holds keep none of the bridge's workers:
// with more of them waiting than the bridge has workers, another
// asynchronous call still answers; the held ones finish once the server answers.
TEST_F(OwnHttpE2e, HeldRequestsKeepNoBridgeWorker) {
  kmr_common::config::LocalConfig::set_option("enable-ux-http-on-core", "N");
  testing::FakeHost host;
  UiEngine engine(makeProcessCore(), host);
  HttpService http(engine, nullptr);
  server->set_hang(true);
  constexpr int kHeld = 5;  // one more than the bridge's workers
  std::vector<std::optional<HttpResult>> held(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    http.sendRequest({.url = base + "/api/held" + QString::number(i), .method = HttpMethod::get, .headers = {},
                      .body = {}},
                     [&held, i](HttpResult r) { held[static_cast<size_t>(i)] = std::move(r); });
  }
  ASSERT_TRUE(guiUntil([&] { return server->requests().size() >= 4; }));  // the server holds them
  bool answered = false;
  engine.core().main_get_option("custom-rendezvous-server", [&](const QString&) { answered = true; });
  ASSERT_TRUE(guiUntil([&] { return answered; }));
  for (const auto& r : held) EXPECT_FALSE(r.has_value()) << "a held request finished before the other call";
  server->set_hang(false);
  ASSERT_TRUE(guiUntil([&] {
    for (const auto& r : held)
      if (!r.has_value()) return false;
    return true;
  }));
  for (const auto& r : held) EXPECT_TRUE(r->ok()) << r->error();
  server->stop();
}

}  // namespace
}  // namespace veltrano::ui
