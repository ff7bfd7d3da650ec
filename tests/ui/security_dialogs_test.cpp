// The change-ID, whitelist and PIN dialogs: what reaches the core, the
// messages shown in place, and the change job's polling.
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/common/dialog_fields.hpp"
#include "ui/common/widgets/password_rules.hpp"
#include "ui/common/widgets/security_dialogs.hpp"

namespace veltrano::ui::testing {
namespace {

class SecurityDialogsTest : public UiFixture {
 protected:
  SecurityDialogsTest() { window->show(); }
  QWidget* top() {
    settle();
    return dialogs->tags().isEmpty() ? nullptr : dialogs->view(dialogs->tags().back());
  }
  void press(const QString& name) { QTest::mouseClick(top()->findChild<QPushButton*>(name), Qt::LeftButton); }
  QString shown(const char* name) {
    auto* l = top()->findChild<QLabel*>(name);
    return l && l->isVisible() ? l->text() : QString();
  }
  int count(const QString& name) const { return static_cast<int>(core.argsOf(name).size()); }
};

TEST_F(SecurityDialogsTest, ChangeIdShowsItsRulesAndPollsTheJobOnceAtATime) {
  changeIdDialog(engine, *dialogs);
  auto* edit = top()->findChild<QLineEdit*>("newId");
  QTest::keyClicks(edit, "ab1cd");
  auto* chips = top()->findChild<ValidationRuleChips*>();
  EXPECT_FALSE(chips->chip(1)->property("passed").toBool());
  EXPECT_TRUE(chips->chip(1)->styleSheet().contains("color:#C6569D;background:#F7CDE8"));
  EXPECT_TRUE(chips->chip(0)->property("passed").toBool() && chips->chip(2)->property("passed").toBool());
  press("OK");
  EXPECT_EQ(shown("message"), "Prompt:  length 6 to 16");
  EXPECT_EQ(count("main_change_id"), 0);
  QTest::keyClicks(edit, "efghijklmnopq");  // 18 typed, 16 kept
  EXPECT_EQ(edit->text(), "ab1cdefghijklmno");
  EXPECT_EQ(shown("counter"), "16/16");
  EXPECT_EQ(shown("message"), "");  // typing clears it
  core.answers["main_get_async_status"] = QString(" ");
  press("OK");
  press("OK");  // a second OK while the job runs starts nothing
  settle();
  EXPECT_EQ(count("main_change_id"), 1);
  EXPECT_EQ(core.argsOf("main_change_id")[0], QVariantList{"ab1cdefghijklmno"});
  EXPECT_EQ(count("main_get_async_status"), 1);
  clock.advance(100);
  settle();
  EXPECT_EQ(count("main_get_async_status"), 2);
  core.answers["main_get_async_status"] = QString("Too frequent");
  clock.advance(100);
  settle();
  EXPECT_EQ(shown("message"), "Prompt: Too frequent");
  EXPECT_FALSE(top()->findChild<QWidget*>("progress")->isVisible());
  core.answers["main_get_async_status"] = QString("");
  press("OK");
  settle();
  EXPECT_TRUE(dialogs->tags().isEmpty());  // success closes
}

TEST_F(SecurityDialogsTest, PollingEndsWhenTheDialogCloses) {
  changeIdDialog(engine, *dialogs);
  top()->findChild<QLineEdit*>("newId")->setText("abcdef");
  core.answers["main_get_async_status"] = QString(" ");
  press("OK");
  settle();
  press("Cancel");
  settle();
  const int polls = count("main_get_async_status");
  clock.advance(1000);
  settle();
  EXPECT_EQ(count("main_get_async_status"), polls);
}

TEST_F(SecurityDialogsTest, IpWhitelistItemsByTable) {
  struct Case {
    const char* text;
    const char* stored;  // null: refused with `error`
    const char* error;
  };
  for (const Case& c : {Case{"1.2.3.4, 10.0.0.0/8; ::1/64", "1.2.3.4,10.0.0.0/8,::1/64", nullptr},
                        Case{"1.2.3.4\n\n5.6.7.8,", "1.2.3.4,5.6.7.8", nullptr},
                        Case{"01.1.1.1", nullptr, "Invalid IP 01.1.1.1"},
                        Case{"1.2.3.4/33", nullptr, "Invalid IP 1.2.3.4/33"},
                        Case{"256.1.1.1", nullptr, "Invalid IP 256.1.1.1"},
                        Case{",1.2.3.4", nullptr, "Invalid IP "},
                        Case{"<b>x</b>", nullptr, "Invalid IP <b>x</b>"}}) {
    auto r = parseIpWhitelist(engine, c.text);
    if (c.stored) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.stored);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(QString::fromStdString(r.error()), c.error);
    }
  }
  EXPECT_EQ(*parseIdWhitelist(engine, ",a  b;;c,"), "a,b,c");
  EXPECT_EQ(QString::fromStdString(parseIdWhitelist(engine, QString("a\u0085b")).error()), QString("Invalid ID a\u0085b"));
}

TEST_F(SecurityDialogsTest, TheIpWhitelistDialogStoresShowsRefusalsAndClears) {
  core.options["whitelist"] = "1.1.1.1,2.2.2.2";
  int called = 0;
  changeWhiteList(engine, *dialogs, [&] { ++called; });
  auto* input = top()->findChild<QPlainTextEdit*>("whitelistInput");
  EXPECT_EQ(input->toPlainText(), "1.1.1.1\n2.2.2.2");
  input->setPlainText("1.2.3.4/33");
  press("OK");
  EXPECT_EQ(shown("message"), "Invalid IP 1.2.3.4/33");
  EXPECT_EQ(called, 0);
  input->setPlainText("1.2.3.4, 10.0.0.0/8; ::1/64");
  press("OK");
  settle();
  EXPECT_EQ(core.options.value("whitelist"), "1.2.3.4,10.0.0.0/8,::1/64");
  EXPECT_EQ(called, 1);
  // An empty list is the client's empty value.
  for (bool custom : {false, true}) {
    engine.customClient = custom;
    changeWhiteList(engine, *dialogs, {});
    top()->findChild<QPlainTextEdit*>("whitelistInput")->setPlainText("  ");
    press("OK");
    settle();
    EXPECT_EQ(core.options.value("whitelist"), custom ? "," : "");
  }
  changeIdWhiteList(engine, *dialogs, {});
  EXPECT_EQ(top()->findChild<QPlainTextEdit*>("whitelistInput")->toPlainText(), "");
}

TEST_F(SecurityDialogsTest, PinsMustMatchAndTheCoresRefusalShowsUnderThePin) {
  int set = 0;
  core.answers["main_max_encrypt_len"] = 128;
  changeUnlockPinDialog(engine, *dialogs, "", [&] { ++set; });
  auto* pin = top()->findChild<DialogTextField*>("pin");
  auto* confirm = top()->findChild<DialogTextField*>("confirmation");
  EXPECT_EQ(pin->edit()->maxLength(), 128);
  pin->edit()->setText("1234");
  confirm->edit()->setText("1235");
  press("OK");
  EXPECT_EQ(confirm->errorText(), "The confirmation is not identical.");
  EXPECT_EQ(count("main_set_unlock_pin"), 0);
  core.answers["main_set_unlock_pin"] = QString("Requires at least 4 characters");
  pin->edit()->setText("12");
  confirm->edit()->setText("12");
  press("OK");
  EXPECT_EQ(pin->errorText(), "Requires at least 4 characters");
  EXPECT_EQ(confirm->errorText(), "");
  core.answers["main_set_unlock_pin"] = QString("");
  pin->edit()->setText("1234 ");
  confirm->edit()->setText("1234");
  press("OK");
  settle();
  EXPECT_EQ(core.argsOf("main_set_unlock_pin").back(), QVariantList{"1234"});
  EXPECT_EQ(set, 1);
  EXPECT_TRUE(dialogs->tags().isEmpty());
}

TEST_F(SecurityDialogsTest, ThePinCheckIsExact) {
  int unlocked = 0;
  checkUnlockPinDialog(engine, *dialogs, "AbC1", [&] { ++unlocked; });
  auto* field = top()->findChild<PasswordWidget*>("pin");
  field->edit()->setText("abc1");
  press("OK");
  EXPECT_EQ(field->errorText(), "Wrong PIN");
  EXPECT_EQ(field->text(), "abc1");  // not cleared
  field->edit()->setText(" AbC1 ");
  QTest::keyClick(field->edit(), Qt::Key_Return);
  settle();
  EXPECT_EQ(unlocked, 1);
}

}  // namespace
}  // namespace veltrano::ui::testing
