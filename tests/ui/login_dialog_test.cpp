// The login dialogs of a connecting session on its tab page: what reaches
// session_login and session_send2fa, the in-place refusals, the waiting
// dialog and the two-factor field's typing rule.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/common/dialog_fields.hpp"
#include "ui/common/login_dialogs.hpp"
#include "ui/common/theme.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui::testing {
namespace {

class LoginTest : public UiFixture {
 protected:
  LoginTest() {
    putTabs(tabs);
    for (const char* key : {"peer1", "peer2"}) {
      tabs.add({.key = key, .label = key, .selectedIcon = {}, .unselectedIcon = {}, .closable = true, .onClose = {},
                .onTap = {}, .page = nullptr});
    }
    window->show();
  }
  LoginSession session() { return {engine, *dialogs, QByteArray("session-id-bytes"), "peer1"}; }
  QWidget* top() {
    settle();
    return dialogs->tags().isEmpty() ? nullptr : dialogs->view(dialogs->tags().back());
  }
  QLineEdit* edit(const char* name) {
    auto* f = top()->findChild<DialogTextField*>(name);
    return f ? f->edit() : nullptr;
  }
  QString error(const char* name) { return top()->findChild<DialogTextField*>(name)->errorText(); }
  bool shows(const QString& text) {
    for (auto* l : top()->findChildren<QLabel*>()) {
      if (l->text().contains(text)) return true;
    }
    return false;
  }
  void press(const QString& name) { QTest::mouseClick(top()->findChild<QPushButton*>(name), Qt::LeftButton); }
  DesktopTabController tabs{engine, DesktopTabType::remoteScreen};
};

TEST_F(LoginTest, APasswordReachesTheCoreTrimmedAndBlanksAreRefused) {
  core.answers["session_get_remember"] = true;
  enterPasswordDialog(session());
  ASSERT_NE(top(), nullptr);
  EXPECT_TRUE(top()->findChild<QCheckBox*>("remember")->isChecked());
  edit("password")->setText("   ");
  press("OK");
  EXPECT_TRUE(core.argsOf("session_login").empty());  // refused in place
  edit("password")->setText("  secret pw \t");
  press("OK");
  ASSERT_EQ(core.argsOf("session_login").size(), 1u);
  EXPECT_EQ(core.argsOf("session_login")[0], (QVariantList{QByteArray("session-id-bytes"), "", "", "secret pw", true}));
  EXPECT_TRUE(shows("Logging in..."));
  press("Cancel");  // the busy dialog's cancel closes the session
  EXPECT_EQ(tabs.length(), 1);
}

// The keys work without a click: the field has them as soon as the dialog
// shows, with no time passing (keys typed at once are not lost), and Enter
// in it submits.
TEST_F(LoginTest, ThePasswordFieldTakesTheKeysAsItShowsAndEnterSubmits) {
  enterPasswordDialog(session());
  ASSERT_NE(top(), nullptr);
  ASSERT_EQ(window->focusWidget(), edit("password"));
  QTest::keyClicks(window->focusWidget(), "pw");
  QTest::keyClick(window->focusWidget(), Qt::Key_Return);
  ASSERT_EQ(core.argsOf("session_login").size(), 1u);
  EXPECT_EQ(core.argsOf("session_login")[0].value(3), "pw");
}

// The password, Tab to "Remember password", Enter: the login starts, with
// the box's choice.
TEST_F(LoginTest, PasswordTabEnterLogsIn) {
  enterPasswordDialog(session());
  ASSERT_NE(top(), nullptr);
  ASSERT_EQ(window->focusWidget(), edit("password"));
  QTest::keyClicks(window->focusWidget(), "pw");
  QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(window->focusWidget(), top()->findChild<QCheckBox*>("remember"));
  QTest::keyClick(window->focusWidget(), Qt::Key_Space);
  QTest::keyClick(window->focusWidget(), Qt::Key_Return);
  ASSERT_EQ(core.argsOf("session_login").size(), 1u);
  EXPECT_EQ(core.argsOf("session_login")[0], (QVariantList{QByteArray("session-id-bytes"), "", "", "pw", true}));
  EXPECT_TRUE(shows("Logging in..."));
}

TEST_F(LoginTest, AnEmptyUserNameShowsItsErrorUntilACharacterIsTyped) {
  enterUserLoginAndPasswordDialog(session());
  settle();
  ASSERT_NE(top(), nullptr);
  press("OK");
  EXPECT_EQ(error("osUsername"), "Empty Username");
  EXPECT_TRUE(core.argsOf("session_login").empty());
  // Its own line in the error colour, 12 px letters, 8 px under the input and 12 in.
  auto* field = top()->findChild<DialogTextField*>("osUsername");
  auto* line = field->findChild<QLabel*>("fieldError");
  settle();
  const QRect text = line->contentsRect().translated(line->mapTo(field, QPoint(0, 0)));
  const QRect input(edit("osUsername")->mapTo(field, QPoint(0, 0)), edit("osUsername")->size());
  EXPECT_EQ(text.top() - (input.bottom() + 1), 8);
  EXPECT_EQ(text.left() - input.left(), 12);
  EXPECT_EQ(line->font().pixelSize(), 12);
  EXPECT_TRUE(line->styleSheet().contains(MyTheme::current().error.name())) << line->styleSheet().toStdString();
  EXPECT_EQ(MyTheme::lightTheme().error, QColor("#B00020"));
  QTest::keyClicks(edit("osUsername"), "a");
  EXPECT_EQ(error("osUsername"), "");
  QTest::keyClick(top(), Qt::Key_Escape);  // Escape closes the session's tab
  settle();
  EXPECT_EQ(tabs.length(), 1);
}

// The title is the blue lock and "Password Required" (19 pt), centred over the
// dialog; each tip is at 16 points and takes at most three lines.
TEST_F(LoginTest, TheTitleIsCentredWithItsLockAndTheTipsAreLarger) {
  enterUserLoginAndPasswordDialog(session());
  settle();
  ASSERT_NE(top(), nullptr);
  auto* icon = top()->findChild<QLabel*>("title-icon");
  auto* text = top()->findChild<QLabel*>("title-text");
  ASSERT_TRUE(icon && text);
  EXPECT_EQ(text->text(), "Password Required");
  EXPECT_EQ(text->font().pointSizeF(), 19);
  const QImage lock = icon->pixmap().toImage();
  ASSERT_FALSE(lock.isNull());
  EXPECT_EQ(lock.pixelColor(lock.width() / 2, lock.height() - 4), QColor(0, 113, 255));
  const int left = icon->mapTo(top(), QPoint(0, 0)).x();
  const int right = text->mapTo(top(), QPoint(text->width(), 0)).x();
  EXPECT_EQ(text->mapTo(top(), QPoint(0, 0)).x() - (left + icon->width()), 10);
  EXPECT_NEAR((left + right) / 2.0, top()->width() / 2.0, 2);
  const auto tips = top()->findChildren<QLabel*>("loginTip");
  ASSERT_EQ(tips.size(), 2);  // the account's, the password's
  for (QLabel* t : tips) {
    EXPECT_EQ(t->font().pointSizeF(), 16);
    EXPECT_LE(t->height(), t->fontMetrics().lineSpacing() * 3);
  }
}

// The peer's system login: a name, Tab, a password and Enter log in with both.
TEST_F(LoginTest, NameTabPasswordEnterLogsInWithBoth) {
  enterUserLoginDialog(session(), false);
  settle();
  ASSERT_NE(top(), nullptr);
  QTest::mouseClick(edit("osUsername"), Qt::LeftButton);
  ASSERT_EQ(QApplication::focusWidget(), edit("osUsername"));
  QTest::keyClicks(QApplication::focusWidget(), "alice");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), edit("osPassword"));
  QTest::keyClicks(QApplication::focusWidget(), "os-pw");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_EQ(core.argsOf("session_login").size(), 1u);
  const QVariantList sent = core.argsOf("session_login")[0];
  EXPECT_EQ(sent.value(1), "alice");
  EXPECT_EQ(sent.value(2), "os-pw");
}

TEST_F(LoginTest, WaitingForAcceptAfterTheLoginAndItsCancelClosesTheTab) {
  enterUserLoginDialog(session(), true);
  ASSERT_NE(top(), nullptr);
  edit("osUsername")->setText(" root ");
  edit("osPassword")->setText("pw");
  press("OK");
  EXPECT_EQ(core.argsOf("session_login").at(0), (QVariantList{QByteArray("session-id-bytes"), "root", "pw", "", false}));
  ASSERT_EQ(dialogs->tags().size(), 1);
  EXPECT_TRUE(shows("Please wait for the remote side to accept your session request..."));
  press("Cancel");
  EXPECT_EQ(tabs.length(), 1);
  EXPECT_EQ(tabs.tabs()[0].key, "peer2");
}

// The core's wait for the peer's accept may come before the answer the
// password dialog waits for: the later box stays.
TEST_F(LoginTest, AWaitThatComesBeforeThePasswordDialogsAnswerStays) {
  enterPasswordDialog(session());
  showWaitAcceptDialog(session(), "wait-remote-accept-nook", "Prompt",
                       "Please wait for the remote side to accept your session request...");
  ASSERT_NE(top(), nullptr);
  EXPECT_EQ(dialogs->tags().size(), 1);
  EXPECT_TRUE(shows("Please wait for the remote side to accept your session request..."));
  EXPECT_FALSE(shows("Password Required"));
}

TEST_F(LoginTest, TwoFactorCodesAreSixDigitsAndEnterSubmitsOnlyAReadyOne) {
  core.answers["session_get_enable_trusted_devices"] = false;
  enter2FaDialog(session());
  ASSERT_NE(top(), nullptr);
  EXPECT_EQ(top()->findChild<QCheckBox*>("trust"), nullptr);
  auto* field = top()->findChild<Dialog2FaField*>();
  auto* ok = top()->findChild<QPushButton*>("OK");
  QTest::keyClicks(field->edit(), "1234567");
  EXPECT_EQ(field->errorText(), "2FA code must be 6 digits.");
  EXPECT_FALSE(ok->isEnabled());
  QTest::keyClick(top(), Qt::Key_Return);
  EXPECT_TRUE(core.argsOf("session_send2fa").empty());
  field->edit()->clear();
  field->edit()->insert("123 456");  // a paste keeps only its digits
  EXPECT_EQ(field->text(), "123456");
  EXPECT_TRUE(field->isReady() && ok->isEnabled());
  QTest::keyClick(field->edit(), Qt::Key_Return);
  ASSERT_EQ(core.argsOf("session_send2fa").size(), 1u);
  EXPECT_EQ(core.argsOf("session_send2fa")[0], (QVariantList{QByteArray("session-id-bytes"), "123456", false}));
}

TEST_F(UiFixture, TheCodeFieldsRunTheirRuleOnTrimmedChangesAndTheOwnersErrorWins) {
  int changes = 0, readies = 0;
  DialogEmailCodeField email(engine, [&] { ++changes; }, [&] { ++readies; }, window.get());
  window->show();
  EXPECT_EQ(window->focusWidget(), email.edit());  // at once, as it shows
  email.edit()->setText("abC12z");
  EXPECT_TRUE(email.isReady());
  EXPECT_EQ(readies, 1);
  email.edit()->setText("abC12z ");  // only a blank more: no change
  EXPECT_EQ(changes, 1);
  email.edit()->setText("abC12zq");
  EXPECT_EQ(email.errorText(), "Email verification code must be 6 characters.");
  EXPECT_FALSE(email.isReady());
  email.edit()->setText("abC12z");  // ready again; the message stays
  EXPECT_EQ(readies, 2);
  EXPECT_EQ(email.errorText(), "Email verification code must be 6 characters.");
  email.setErrorText("Wrong code");  // the owner's error wins while set
  EXPECT_EQ(email.errorText(), "Wrong code");
  email.setErrorText({});
  email.edit()->setText("abC1");
  EXPECT_EQ(email.errorText(), "");
  EXPECT_EQ(changes, 4);

  Dialog2FaField tfa(engine, {}, {}, [&] { ++readies; });
  tfa.setErrorText("Wrong code");
  tfa.edit()->setText("12a");  // filtered to digits
  EXPECT_EQ(tfa.text(), "12");
  EXPECT_EQ(tfa.errorText(), "Wrong code");
}

TEST(TwoFaCodeRule, ChangesByTable) {
  struct Case {
    const char* text;
    bool errorBefore, showError, ready;
  };
  for (const Case& c : {Case{"", false, false, false}, Case{"12345", true, false, false},
                        Case{"123456", true, true, true}, Case{"123456", false, false, true},
                        Case{"1234567", false, true, false}, Case{"12a", false, true, false}}) {
    const auto o = TwoFaCodeRule::onChanged(c.text, c.errorBefore);
    EXPECT_EQ(o.showError, c.showError) << c.text;
    EXPECT_EQ(o.ready, c.ready) << c.text;
  }
  EXPECT_TRUE(TwoFaCodeRule::isAllDigits(""));
  EXPECT_FALSE(TwoFaCodeRule::isReady(""));
}

}  // namespace
}  // namespace veltrano::ui::testing
