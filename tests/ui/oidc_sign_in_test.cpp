// The OpenID Connect sign-in over a recording core and a manual clock: the
// controller's queue and attempts, the button's 1 s poll, the address opened
// once and only when it is a web address, and a finished login handed on.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTest>

#include "tests/ui/hostile_texts.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/oidc_sign_in.hpp"

namespace veltrano::ui::testing {
namespace {

class OidcTest : public UiFixture {
 protected:
  OidcTest() {
    core.answer = [this](const QString& name, const QVariantList&) -> QVariant {
      if (name == "main_account_auth_result") return result;
      return {};
    };
  }
  void settleAll() {
    for (int i = 0; i < 8; ++i) settle();
  }
  QStringList coreCalls() {
    QStringList out;
    for (const auto& c : core.calls) {
      if (c.name.startsWith("main_account_auth") && c.name != "main_account_auth_result")
        out << c.name + (c.args.isEmpty() ? "" : " " + c.args.value(0).toString());
    }
    return out;
  }
  QString result = "";
  std::shared_ptr<QString> curOP = std::make_shared<QString>();
  std::shared_ptr<OidcAuthController> controller = std::make_shared<OidcAuthController>(engine, curOP);
};

TEST_F(OidcTest, AnAddressSentTwiceOpensOnceAndTheBodyIsHandedOn) {
  std::vector<QJsonObject> bodies;
  OidcSignInWidget a(engine, controller, "github", [&](const QJsonObject& b) { bodies.push_back(b); });
  EXPECT_EQ(a.button()->text(), "Continue with {GitHub}");
  QTest::mouseClick(a.button(), Qt::LeftButton);
  result = R"({"state_msg":"Requesting account auth","failed_msg":"","url":"https://idp/x","auth_body":null})";
  settleAll();
  EXPECT_EQ(coreCalls(), (QStringList{"main_account_auth_cancel", "main_account_auth github"}));
  EXPECT_EQ(opened, QStringList{"https://idp/x"});
  clock.advance(1000);
  settleAll();
  EXPECT_EQ(opened.size(), 1);  // the same address again: not reopened
  EXPECT_TRUE(a.findChild<QLabel*>("url")->text().contains("https://idp/x"));
  QTest::mouseClick(a.findChild<QPushButton*>("copyUrl"), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), "https://idp/x");
  result = R"({"state_msg":"","failed_msg":"","url":null,"auth_body":{"access_token":"t","type":"access_token"}})";
  clock.advance(1000);
  settleAll();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("access_token").toString(), "t");
  EXPECT_TRUE(curOP->isEmpty());
  const int polls = static_cast<int>(core.argsOf("main_account_auth_result").size());
  clock.advance(5000);
  settleAll();
  EXPECT_EQ(static_cast<int>(core.argsOf("main_account_auth_result").size()), polls);  // polling ended
}

TEST_F(OidcTest, OnlyWebAddressesOpenAndAFailureShowsAsPlainText) {
  OidcSignInWidget a(engine, controller, "okta", {});
  QTest::mouseClick(a.button(), Qt::LeftButton);
  result = R"({"state_msg":"Waiting account auth","failed_msg":"","url":"file:///etc/passwd"})";
  settleAll();
  EXPECT_TRUE(opened.isEmpty());
  result = R"({"state_msg":"","failed_msg":"<b>denied</b>","url":null})";
  clock.advance(1000);
  settleAll();
  auto* status = a.findChild<QLabel*>("status");
  EXPECT_EQ(status->text(), "<b>denied</b>");
  EXPECT_EQ(status->textFormat(), Qt::PlainText);
  EXPECT_TRUE(curOP->isEmpty());
}

// A refused core call (the start, then a status query) shows "Failed",
// stops the poll, cancels the core's login and frees curOP for another try.
TEST_F(OidcTest, AFailedStartOrQueryShowsFailedAndCancels) {
  for (const char* failing : {"main_account_auth", "main_account_auth_result"}) {
    SCOPED_TRACE(failing);
    core.failures.clear();
    core.failures[failing] = "no route to the account server";
    OidcSignInWidget a(engine, controller, "okta", {});
    const auto cancels = core.argsOf("main_account_auth_cancel").size();
    QTest::mouseClick(a.button(), Qt::LeftButton);
    settleAll();
    auto* status = a.findChild<QLabel*>("status");
    EXPECT_EQ(status->text(), "Failed");
    EXPECT_TRUE(status->isVisibleTo(&a));
    // One cancel before the start, one for the failure.
    EXPECT_EQ(core.argsOf("main_account_auth_cancel").size(), cancels + 2);
    EXPECT_TRUE(curOP->isEmpty());
    EXPECT_TRUE(controller->canStart());
    const auto polls = core.argsOf("main_account_auth_result").size();
    clock.advance(5000);
    settleAll();
    EXPECT_EQ(core.argsOf("main_account_auth_result").size(), polls);  // no poll after the failure
  }
  // A failed cancel is only logged: the start after it gives up, the status says so.
  core.failures.clear();
  core.failures["main_account_auth_cancel"] = "cancel refused";
  OidcSignInWidget b(engine, controller, "b", {});
  const auto starts = core.argsOf("main_account_auth").size();
  QTest::mouseClick(b.button(), Qt::LeftButton);
  settleAll();
  EXPECT_EQ(b.findChild<QLabel*>("status")->text(), "Failed");
  EXPECT_EQ(core.argsOf("main_account_auth").size(), starts);
}

TEST_F(OidcTest, BPressedWhileAWaitsDropsAsAnswers) {
  int aBodies = 0, bBodies = 0;
  OidcSignInWidget a(engine, controller, "a", [&](const QJsonObject&) { ++aBodies; });
  OidcSignInWidget b(engine, controller, "b", [&](const QJsonObject&) { ++bBodies; });
  QTest::mouseClick(a.button(), Qt::LeftButton);
  QTest::mouseClick(b.button(), Qt::LeftButton);  // before A's start left the queue
  result = R"({"state_msg":"","failed_msg":"","url":"https://idp/b","auth_body":{"type":"access_token"}})";
  settleAll();
  clock.advance(1000);
  settleAll();
  EXPECT_EQ(aBodies, 0);
  EXPECT_EQ(bBodies, 1);
  // A's queued start gave false without starting the core's login.
  EXPECT_EQ(core.argsOf("main_account_auth"), (std::vector<QVariantList>{{"b", true}}));
}

TEST_F(OidcTest, ClosingCancelsTheCoreLoginTwiceAndStopsStarts) {
  OidcSignInWidget a(engine, controller, "a", {});
  QTest::mouseClick(a.button(), Qt::LeftButton);
  settleAll();
  const auto before = core.argsOf("main_account_auth_cancel").size();
  controller->close();
  settleAll();
  EXPECT_EQ(core.argsOf("main_account_auth_cancel").size(), before + 2);
  EXPECT_FALSE(controller->canStart());
  bool answered = true;
  controller->start("a", [&](bool ok) { answered = ok; });
  EXPECT_FALSE(answered);
  // The password login in progress: nothing to cancel on close.
  auto other = std::make_shared<OidcAuthController>(engine, std::make_shared<QString>(kPasswordLoginOp));
  const auto n = core.argsOf("main_account_auth_cancel").size();
  other->close();
  settleAll();
  EXPECT_EQ(core.argsOf("main_account_auth_cancel").size(), n);
}

// Without an icon from the server a button shows the built-in icon of its
// service (Azure as Microsoft), and an unknown service the default one.
TEST_F(OidcTest, AButtonWithoutAServerIconShowsTheBuiltInOne) {
  struct Case {
    const char* name;
    QPoint at;
    QRgb colour;
  };
  for (const Case& c : {Case{"GitHub", {10, 2}, 0x24292F}, Case{"gitlab", {10, 10}, 0xFC6D26},
                        Case{"google", {15, 3}, 0xEA4335}, Case{"Apple", {10, 13}, 0x555555},
                        Case{"okta", {10, 2}, 0x007DC1}, Case{"facebook", {4, 10}, 0x1877F2},
                        Case{"auth0", {10, 10}, 0xEB5424}, Case{"microsoft", {15, 15}, 0xFFB900},
                        Case{"AZURE", {4, 4}, 0xF25022}, Case{"my-idp", {10, 6}, 0x9E9E9E}}) {
    SCOPED_TRACE(c.name);
    OidcSignInWidget w(engine, controller, c.name, {});
    ASSERT_FALSE(w.button()->icon().isNull());
    const QImage shown = w.button()->icon().pixmap(20, 20).toImage();
    EXPECT_EQ(shown.pixel(c.at) & 0xFFFFFF, c.colour);
  }
}

// The server names the service: its button shows one short plain line, in
// stored order, and no mnemonic of its own.
TEST_F(OidcTest, TheServicesNameShowsAsOneShortPlainLine) {
  std::vector<HostileText> cases = hostileTexts();
  cases.push_back({"a mnemonic", "R&D", "R&&D"});
  for (const HostileText& h : cases) {
    OidcSignInWidget w(engine, controller, h.text, {});
    QString shown = w.button()->text();
    ASSERT_TRUE(shown.startsWith("Continue with {") && shown.endsWith("}")) << h.why;
    shown = shown.mid(15).chopped(1);
    expectPlainLine(shown, kMaxOidcNameChars, h);
    if (!h.shown.isEmpty() && h.shown.size() <= kMaxOidcNameChars) {
      EXPECT_EQ(shown, h.shown.left(1).toUpper() + h.shown.mid(1)) << h.why;
    }
  }
}

TEST_F(OidcTest, OnlySmallIconsWithoutImagesAreDrawn) {
  const QString ok = R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><rect width="20" height="20"/></svg>)";
  EXPECT_TRUE(oidcIconDrawable(ok));
  EXPECT_FALSE(oidcIconDrawable(R"(<svg><image href="http://x/y.png"/></svg>)"));
  EXPECT_FALSE(oidcIconDrawable("<svg>" + QString(64 * 1024, ' ') + "</svg>"));
  OidcSignInWidget drawn(engine, controller, "a", {}, ok);
  EXPECT_FALSE(drawn.button()->icon().isNull());
  OidcSignInWidget refused(engine, controller, "b", {}, R"(<svg><image href="x"/></svg>)");
  EXPECT_TRUE(refused.button()->icon().isNull());
}

}  // namespace
}  // namespace veltrano::ui::testing
