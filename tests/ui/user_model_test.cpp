// The account model against the fake web API server on loopback: the login
// answers, the options list, the refresh and the logout with its time limit.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/ui/sign_in_fixture.hpp"
#include "ui/desktop/widgets/account_login_dialogs.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/widgets/server_settings.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui::testing {
namespace {

using marivolte::testing::WebApiReply;

// Runs the account model against a scripted HTTP server. Each test queues replies for a path,
// calls the model and waits for the callback or state change, then checks the requests received,
// the options stored in the core and the number of address book resets.
class UserModelTest : public SignInFixture {
 protected:
  UserModelTest() {
    // Stands in for the real reset: it counts the call and reports completion at once, so whatever
    // waits for `done` goes on.
    user.resetAb = [this](std::function<void()> done) {
      ++abResets;
      done();
    };
  }
  // Turns the callback login into a plain call by waiting for the answer. With no answer in time
  // the test is marked failed and a LoginFailure holding text is returned, so the optional is
  // never read empty.
  LoginResult login() {
    std::optional<LoginResult> got;
    user.login({.username = "u", .password = "p", .id = "123456789", .uuid = "uuid-1", .autoLogin = true,
                .type = "account", .verificationCode = {}, .tfaCode = {}, .secret = {}},
               [&](LoginResult r) { got = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return got.has_value(); }));
    return got.value_or(LoginFailure(QString("no answer")));
  }
  int abResets = 0;
};

TEST_F(UserModelTest, LoginAnswersByTable) {
  // The replies are used up in order, one for each login below. The fifth login finds none left.
  server->script_replies("/api/login", {WebApiReply{200, R"({"error":"Wrong password"})"}, WebApiReply{401, ""},
                                        WebApiReply{403, R"({"error":"<b>No</b>"})"},
                                        WebApiReply{200, R"({"type":"access_token","access_token":"tok",
                                          "user":{"name":"alice","display_name":"Alice","is_admin":true}})"}});
  auto r = login();
  ASSERT_TRUE(std::holds_alternative<LoginFailure>(r));
  auto ex = std::get<RequestException>(std::get<LoginFailure>(r));
  // An error in the body of a 200 reply is still a failure, and its statusCode is 0, not the HTTP
  // status.
  EXPECT_EQ(ex.statusCode, 0);
  EXPECT_EQ(ex.error, "Wrong password");
  r = login();
  // The 401 has an empty body, so there is nothing to decode: the failure holds a text in place of
  // a RequestException, and the status is shown as a toast.
  ASSERT_TRUE(std::holds_alternative<QString>(std::get<LoginFailure>(r)));  // the decode error
  EXPECT_TRUE(toasts().contains("HTTP 401"));
  r = login();
  // The server's markup is passed on unchanged; making it harmless is left to whoever shows it.
  EXPECT_EQ(std::get<RequestException>(std::get<LoginFailure>(r)).error, "<b>No</b>");
  r = login();
  ASSERT_TRUE(std::holds_alternative<LoginResponse>(r));
  // This makes the fifth login, while `r` still holds the fourth answer. The checks that follow
  // therefore also show that a failed login leaves the signed-in user in place.
  EXPECT_EQ(std::get<RequestException>(std::get<LoginFailure>(login())).statusCode, 401);  // unscripted
  EXPECT_EQ(std::get<LoginResponse>(r).accessToken, QString("tok"));
  EXPECT_EQ(user.userName(), "alice");
  EXPECT_TRUE(user.isAdmin());
  EXPECT_EQ(user.accountLabelWithHandle(), "Alice (@alice)");
  // The stored copy is not the reply as received: avatar and status are filled in although the
  // server sent neither, and is_admin is left out.
  EXPECT_EQ(core.localOptions.value("user_info"), R"({"name":"alice","display_name":"Alice","avatar":"","status":1})");
  const auto sent = server->requests("/api/login");
  ASSERT_EQ(sent.size(), 5u);
  // Compared as exact text, which fixes the key order and shows that the unset verificationCode,
  // tfaCode and secret are left out, not sent empty.
  EXPECT_EQ(sent[0].body,
            R"({"username":"u","password":"p","id":"123456789","uuid":"uuid-1","autoLogin":true,"type":"account","deviceInfo":{"os":"linux"}})");
}

TEST_F(UserModelTest, LoginOptionsByTable) {
  struct Case {
    const char* body;
    QStringList names;  // empty with ok false: refused
    bool ok;
  };
  // A common-oidc entry carries its own JSON list and wins over the plain ones, so the first case
  // gives only "g". Without it the oidc/ prefix is cut off and "x", which lacks it, is dropped. A
  // non-string entry or a top-level object refuses the whole answer.
  for (const Case& c : {Case{R"(["oidc/a","common-oidc/[{\"name\":\"g\",\"icon\":\"<svg/>\"}]","oidc/b"])", {"g"}, true},
                        Case{R"(["x","oidc/a","oidc/b"])", {"a", "b"}, true}, Case{R"([1])", {}, false},
                        Case{R"({"a":1})", {}, false}}) {
    auto r = UserModel::parseLoginOptions(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.body;
    if (!r.ok()) continue;
    QStringList names;
    for (const auto& o : *r) names << o.name;
    EXPECT_EQ(names, c.names) << c.body;
  }
  QStringList many;
  for (int i = 0; i < 40; ++i) many << QString("\"oidc/p%1\"").arg(i);
  // Forty well-formed options are cut to the limit, not refused.
  EXPECT_EQ(UserModel::parseLoginOptions(("[" + many.join(',') + "]").toUtf8())->size(), kMaxLoginOptions);
  std::optional<LoginOptionsResult> got;
  user.queryOidcLoginOptions([&](LoginOptionsResult r) { got = std::move(r); });
  ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<QList<LoginOption>>(*got));
  EXPECT_EQ(std::get<QList<LoginOption>>(*got).value(0).name, "test");
}

TEST_F(UserModelTest, RefreshKeepsOrResetsByTheServersAnswer) {
  core.localOptions["access_token"] = "tok";
  core.localOptions["user_info"] = R"({"name":"bob","display_name":"Bob"})";
  server->script_replies("/api/currentUser", {WebApiReply{200, R"({"name":"bob","display_name":"B"})"},
                                              WebApiReply{400, ""}});
  user.refreshCurrentUser();
  EXPECT_EQ(user.userName(), "bob");  // the stored user at once
  // The name is "bob" before and after, so only the display name, "Bob" turning into "B", shows
  // that the server's answer has arrived.
  ASSERT_TRUE(waitUntil([&] { return user.displayName() == "B"; }));
  EXPECT_EQ(server->requests("/api/currentUser")[0].header("Authorization"), "Bearer tok");
  user.refreshCurrentUser();
  ASSERT_TRUE(waitUntil([&] { return !user.isLogin(); }));
  EXPECT_EQ(abResets, 0);  // 400 keeps the models
  EXPECT_EQ(core.localOptions.value("access_token"), "");
  // The 400 cleared the token, so it is put back to give the next refresh one to send.
  core.localOptions["access_token"] = "tok";
  server->script_replies("/api/currentUser", {WebApiReply{401, ""}});
  user.refreshCurrentUser();
  // Waits on the reset count because isLogin() was already false after the 400 and would prove
  // nothing. Unlike 400, a 401 resets the models too.
  ASSERT_TRUE(waitUntil([&] { return abResets == 1; }));
  EXPECT_FALSE(user.isLogin());
  // A 200 reply with an error in its body is reported as the server's own refusal, with its text
  // as the network error.
  server->script_replies("/api/currentUser", {WebApiReply{200, R"({"error":"disabled"})"}});
  core.localOptions["access_token"] = "tok";
  user.refreshCurrentUser();
  ASSERT_TRUE(waitUntil([&] { return user.serverReportedError(); }));
  EXPECT_EQ(user.networkError(), "disabled");
}

TEST_F(UserModelTest, TheNetworkErrorViewShowsTheErrorAsPlainTextAndRetries) {
  window->show();
  QWidget* view = netWorkErrorWidget(engine, user, window.get());
  view->show();
  EXPECT_FALSE(view->findChild<QLabel*>("networkErrorTip")->isHidden());
  core.localOptions["access_token"] = "tok";
  core.localOptions["user_info"] = R"({"name":"bob"})";
  const WebApiReply refused{200, R"({"error":"<b>disabled</b>"})"};
  // Two equal replies: one for the refresh below, one for the click on Retry.
  server->script_replies("/api/currentUser", {refused, refused});
  user.refreshCurrentUser();
  ASSERT_TRUE(waitUntil([&] { return user.serverReportedError(); }));
  auto* error = view->findChild<QLabel*>("networkErrorText");
  EXPECT_EQ(error->text(), "<b>disabled</b>");
  // QLabel's default format would detect the tags and render them, so the label must be set to
  // plain text for the server's words to show as sent.
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_TRUE(view->findChild<QLabel*>("networkErrorTip")->isHidden());  // the server itself refused
  QTest::mouseClick(view->findChild<QPushButton*>("Retry"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return server->requests("/api/currentUser").size() == 2; }));
}

TEST_F(UserModelTest, AHungLogoutEndsAtTwoSeconds) {
  core.localOptions["access_token"] = "tok";
  server->script_replies("/api/login", {WebApiReply{200, R"({"type":"access_token","access_token":"tok","user":{"name":"a"}})"}});
  login();
  ASSERT_TRUE(user.isLogin());
  // Set only after the login, which needed an answer. From here the logout request arrives but
  // gets no reply.
  server->set_hang(true);
  logOutConfirmDialog(engine, *dialogs, user);
  settle();
  QTest::keyClick(dialogs->view(dialogs->tags().back()), Qt::Key_Return);  // Enter is OK
  settle();
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/logout") == 1; }));
  // The limit runs on the fixture's clock: at 1999 ms the user is still signed in and the waiting
  // dialog is up, and one more millisecond ends the login without the server.
  clock.advance(1999);
  settle();
  EXPECT_TRUE(user.isLogin());
  EXPECT_EQ(dialogs->tags().size(), 1);  // "Waiting"
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return !user.isLogin(); }));
  EXPECT_TRUE(waitUntil([&] { return dialogs->tags().isEmpty(); }));
  // The models are reset although the server never confirmed the logout.
  EXPECT_EQ(abResets, 1);
  EXPECT_EQ(server->requests("/api/logout")[0].header("Authorization"), "Bearer tok");
  server->set_hang(false);
}

TEST_F(UserModelTest, ANewApiServerLogsOutOfTheOldOne) {
  server->script_replies("/api/login", {WebApiReply{200, R"({"type":"access_token","access_token":"t","user":{"name":"a"}})"}});
  login();
  ASSERT_TRUE(user.isLogin());
  // `inner` copies the current answer function before the assignment replaces it, so other names
  // still reach the fixture's answers. Calling core.answer from inside the lambda would call
  // itself without end.
  core.answer = [this, inner = core.answer](const QString& name, const QVariantList& args) -> QVariant {
    // Gives the fake server's address until a new one is stored, and from then on the new one.
    if (name == "main_get_api_server") return core.options.value("api-server", api);
    if (name == "main_test_if_valid_server") return QString();
    return inner(name, args);
  };
  std::optional<bool> stored;
  setServerConfig(engine, nullptr, std::make_shared<ServerSettingsErrors>(),
                  ServerConfig::make("", "", "https://new.example", ""), serverSettingsAccount(&user),
                  [&](bool ok) { stored = ok; });
  ASSERT_TRUE(waitUntil([&] { return stored.has_value(); }));
  EXPECT_TRUE(*stored);
  // The request is counted on the fake server, which is the old one. It must get there even though
  // the new address is already stored.
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/logout") == 1; }));
  EXPECT_TRUE(waitUntil([&] { return !user.isLogin(); }));
}

// The same through the dialog: a new API server typed and OK sends the
// logout to the old server; OK without a change logs nobody out.
TEST_F(UserModelTest, TheServerDialogLogsOutOfTheOldApiServer) {
  core.localOptions["access_token"] = "t";
  server->script_replies("/api/login", {WebApiReply{200, R"({"type":"access_token","access_token":"t","user":{"name":"a"}})"}});
  login();
  ASSERT_TRUE(user.isLogin());
  core.options["api-server"] = api;
  core.answer = [this, inner = core.answer](const QString& name, const QVariantList& args) -> QVariant {
    if (name == "main_get_api_server") return core.options.value("api-server");
    if (name == "main_test_if_valid_server") return QString();
    // Built from the live option at each call, so the second opening of the dialog shows what the
    // first OK stored.
    if (name == "main_get_options_sync") return QString(R"({"api-server":")" + core.options.value("api-server") + R"("})");
    return inner(name, args);
  };
  // One full pass through the dialog: open, check that the field shows the stored address, type,
  // press OK and wait for the success toast. A failed ASSERT leaves only the lambda, not the test.
  auto ok = [this](const QString& apiText) {
    showServerSettings(engine, *dialogs, serverSettingsAccount(&user));
    settle();
    QWidget* v = dialogs->view(dialogs->tags().value(0));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->findChild<QLineEdit*>("apiServer")->text(), core.options.value("api-server"));
    v->findChild<QLineEdit*>("apiServer")->setText(apiText);
    // The toast of an earlier pass may still be there, so success means one more than before, not
    // just one present.
    const auto before = toasts().count("Successful");
    QTest::mouseClick(v->findChild<QPushButton*>("OK"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return toasts().count("Successful") > before; }));
  };
  ok(api + "/");  // the same server, written with a slash: no logout
  EXPECT_TRUE(dialogs->tags().isEmpty());  // a logout would show "Waiting"
  EXPECT_TRUE(user.isLogin());
  ok("https://new.example");
  // A total of exactly one covers both passes, so the change that only added a slash sent no
  // logout either.
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/logout") == 1; }));
  EXPECT_TRUE(waitUntil([&] { return !user.isLogin(); }));
  EXPECT_EQ(server->requests("/api/logout")[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(core.options.value("api-server"), "https://new.example");
}

}  // namespace
}  // namespace veltrano::ui::testing
