// The account login dialog and its verification step against the fake web
// API server: one dialog for all callers, the refusals shown in place, the
// two-factor step verified at its sixth digit and completing the login.
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "tests/ui/sign_in_fixture.hpp"
#include "ui/desktop/widgets/account_login_dialogs.hpp"
#include "ui/common/dialog_fields.hpp"
#include "ui/models/user_model.hpp"

namespace veltrano::ui::testing {
namespace {

using marivolte::testing::WebApiReply;

class AccountLoginTest : public SignInFixture {
 protected:
  QWidget* top() { return dialogs->tags().isEmpty() ? nullptr : dialogs->view(dialogs->tags().back()); }
};

TEST_F(AccountLoginTest, OneDialogForTwoCallersAndTheRefusalInPlace) {
  std::vector<bool> results;
  loginDialog(engine, *dialogs, user, [&](bool ok) { results.push_back(ok); });
  loginDialog(engine, *dialogs, user, [&](bool ok) { results.push_back(ok); });
  settle();
  EXPECT_EQ(dialogs->tags().size(), 1);
  ASSERT_TRUE(waitUntil([&] { return top()->findChild<QWidget*>("oidc:test") != nullptr; }));
  EXPECT_EQ(top()->findChild<QWidget*>("oidc:test")->findChild<QPushButton*>("signIn")->text(), "Continue with {Test}");
  auto* name = top()->findChild<DialogTextField*>("username");
  auto* pass = top()->findChild<PasswordWidget*>("password");
  QTest::keyClick(name->edit(), Qt::Key_Return);
  EXPECT_EQ(name->errorText(), "Username missed");
  EXPECT_EQ(server->count("/api/login"), 0u);
  QTest::keyClicks(name->edit(), "alice");
  EXPECT_EQ(name->errorText(), "");
  pass->edit()->setText("pw");
  server->script_replies("/api/login", {WebApiReply{401, R"({"error":"<b>Wrong</b>"})"}});
  QTest::mouseClick(top()->findChild<QPushButton*>("Login"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !pass->errorText().isEmpty(); }));
  EXPECT_EQ(pass->errorText(), "<b>Wrong</b>");
  QTest::mouseClick(top()->findChild<QToolButton*>("closeLogin"), Qt::LeftButton);
  settle();
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  EXPECT_TRUE(dialogs->tags().isEmpty());
}

// No answer the dialog can read: a sentence that says what to do, not the HTTP library's text.
TEST_F(AccountLoginTest, AnUnreadableAnswerReadsAsASentence) {
  loginDialog(engine, *dialogs, user, {});
  settle();
  top()->findChild<DialogTextField*>("username")->edit()->setText("alice");
  auto* pass = top()->findChild<PasswordWidget*>("password");
  pass->edit()->setText("pw");
  server->script_replies("/api/login", {WebApiReply{200, "not json"}});
  QTest::mouseClick(top()->findChild<QPushButton*>("Login"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !pass->errorText().isEmpty(); }));
  EXPECT_EQ(pass->errorText(), "account_server_unreachable_tip");
}

TEST_F(AccountLoginTest, TypingGoesToTheUserNameAtOnceAndTabEnterLogsIn) {
  loginDialog(engine, *dialogs, user, {});
  settle();
  ASSERT_NE(window->focusWidget(), nullptr);
  QTest::keyClicks(window->focusWidget(), "alice");
  EXPECT_EQ(top()->findChild<DialogTextField*>("username")->text(), "alice");
  // Tab, the password and Enter log in with both and close the dialog.
  server->script_replies("/api/login",
                         {WebApiReply{200, R"({"type":"access_token","access_token":"tok1","user":{"name":"alice"}})"}});
  QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(window->focusWidget(), top()->findChild<PasswordWidget*>("password")->edit());
  QTest::keyClicks(window->focusWidget(), "pw-1");
  QTest::keyClick(window->focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return dialogs->tags().isEmpty(); })) << server->count("/api/login");
  const auto bodies = server->bodies("/api/login");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("\"alice\""), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("\"pw-1\""), std::string::npos) << bodies[0];
}

TEST_F(AccountLoginTest, AHugeRefusalIsCappedAndWrapsInsideTheDialog) {
  loginDialog(engine, *dialogs, user, {});
  settle();
  top()->findChild<DialogTextField*>("username")->edit()->setText("alice");
  auto* pass = top()->findChild<PasswordWidget*>("password");
  pass->edit()->setText("pw");
  server->script_replies("/api/login", {WebApiReply{401, R"({"error":"<b>x</b>)" + std::string(100000, 'W') + R"("})"}});
  QTest::mouseClick(top()->findChild<QPushButton*>("Login"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !pass->errorText().isEmpty(); }));
  settle();
  auto* error = pass->findChild<QLabel*>("fieldError");
  EXPECT_TRUE(error->text().startsWith("<b>x</b>WWW"));
  EXPECT_LT(error->text().size(), 300);
  EXPECT_LE(error->minimumSizeHint().width(), top()->width());
  EXPECT_LE(top()->width(), kDialogMaxWidth);
}

TEST_F(AccountLoginTest, ATwoFactorStepVerifiesAtTheSixthDigitAndCompletesTheLogin) {
  std::optional<bool> result;
  loginDialog(engine, *dialogs, user, [&](bool ok) { result = ok; });
  settle();
  top()->findChild<DialogTextField*>("username")->edit()->setText("alice");
  top()->findChild<PasswordWidget*>("password")->edit()->setText("pw");
  server->script_replies("/api/login",
                         {WebApiReply{200, R"({"type":"email_check","tfa_type":"tfa_check","secret":"s3",
                                                "user":{"name":"alice","email":"a@x"}})"},
                          WebApiReply{200, R"({"type":"access_token","access_token":"tok2","user":{"name":"alice"}})"}});
  QTest::mouseClick(top()->findChild<QPushButton*>("Login"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return dialogs->tags().size() == 2; }));
  auto* code = top()->findChild<Dialog2FaField*>();
  ASSERT_NE(code, nullptr);
  auto* verify = top()->findChild<QPushButton*>("Verify");
  QTest::keyClicks(code->edit(), "12345");
  EXPECT_FALSE(verify->isEnabled());
  QTest::keyClicks(code->edit(), "6");
  QTest::mouseClick(verify, Qt::LeftButton);  // already sent by the sixth digit
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_TRUE(dialogs->tags().isEmpty());
  const auto sent = server->requests("/api/login");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body,
            R"({"username":"alice","id":"123456789","uuid":"uuid-1","autoLogin":true,"type":"email_code","verificationCode":"123456","tfaCode":"123456","secret":"s3","deviceInfo":{"os":"linux"}})");
  EXPECT_EQ(core.localOptions.value("access_token"), "tok2");
  EXPECT_EQ(user.userName(), "alice");
}

TEST_F(AccountLoginTest, AFailedOptionsQueryOffersRetry) {
  server->script_replies("/api/login-options", {WebApiReply{500, ""}});
  loginDialog(engine, *dialogs, user, {});
  ASSERT_TRUE(waitUntil([&] { return top()->findChild<QPushButton*>("Retry") != nullptr; }));
  EXPECT_EQ(top()->findChild<QLabel*>("optionsError")->text(), "RequestException, statusCode: 500, error: Request failed");
  QTest::mouseClick(top()->findChild<QPushButton*>("Retry"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return top()->findChild<QWidget*>("oidc:test") != nullptr; }));
}

TEST_F(AccountLoginTest, WithoutThePasswordFormAndOptionsItSaysSo) {
  core.buildinOptions["hide-account-password-login"] = "Y";
  server->script_replies("/api/login-options", {WebApiReply{200, "[]"}});
  loginDialog(engine, *dialogs, user, {});
  settle();
  EXPECT_EQ(top()->findChild<DialogTextField*>("username"), nullptr);
  ASSERT_TRUE(waitUntil([&] {
    for (auto* l : top()->findChildren<QLabel*>())
      if (l->text() == "username-login-disabled-oidc-unavailable") return true;
    return false;
  }));
  EXPECT_EQ(top()->findChild<QWidget*>("optionsLoading"), nullptr);
}

}  // namespace
}  // namespace veltrano::ui::testing
