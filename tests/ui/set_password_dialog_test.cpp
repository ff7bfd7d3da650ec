// The permanent password dialog over a recording core: the rules, the
// confirmation, the core's answer and the Remove button.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/widgets/set_password_dialog.hpp"

namespace veltrano::ui::testing {
namespace {

class SetPasswordDialogTest : public UiFixture {
 protected:
  void open(std::function<void()> notEmpty = {}) {
    setPasswordDialog(engine, std::move(notEmpty));
    ASSERT_TRUE(dialogs->existing(kSetPasswordDialogTag));
  }
  QWidget* view() { return dialogs->view(kSetPasswordDialogTag); }
  void type(const QString& name, const QString& text) {
    auto* f = view()->findChild<QLineEdit*>(name);
    f->clear();
    QTest::keyClicks(f, text);
  }
  QString shown(const QString& name) { return view()->findChild<QLabel*>(name)->text(); }
  void ok() {
    QTest::mouseClick(button(kSetPasswordDialogTag, "OK"), Qt::LeftButton);
    settle();
  }
};

TEST_F(SetPasswordDialogTest, RulesAndTheConfirmationGuardTheCore) {
  int stored = 0;
  open([&] { ++stored; });
  EXPECT_FALSE(button(kSetPasswordDialogTag, "OK")->isEnabled());
  EXPECT_EQ(button(kSetPasswordDialogTag, "Remove"), nullptr);

  type("password", "Abcdef1");
  ok();
  EXPECT_EQ(shown("passwordError"), "Prompt: length>=8");
  type("password", "  Abcdefg1 ");
  ok();
  EXPECT_EQ(shown("confirmError"), "Prompt: The confirmation is not identical.");
  type("password", "");
  type("confirmation", "x");
  ok();
  EXPECT_EQ(shown("passwordError"), "");
  EXPECT_EQ(shown("confirmError"), "Prompt: The confirmation is not identical.");
  EXPECT_TRUE(core.argsOf("main_set_permanent_password_with_result").empty());

  // Refused by the core: "Failed", the dialog stays.
  core.answers["main_set_permanent_password_with_result"] = false;
  type("password", "  Abcdefg1 ");
  type("confirmation", "Abcdefg1");
  ok();
  EXPECT_EQ(shown("passwordError"), "Prompt: Failed");
  EXPECT_EQ(stored, 0);
  core.answers["main_set_permanent_password_with_result"] = true;
  ok();
  EXPECT_EQ(core.argsOf("main_set_permanent_password_with_result").back(), QVariantList{"Abcdefg1"});
  EXPECT_EQ(stored, 1);
  EXPECT_FALSE(dialogs->existing(kSetPasswordDialogTag));
}

TEST_F(SetPasswordDialogTest, RemoveOnlyWithALocalPasswordAndTheTips) {
  core.common["permanent-password-set"] = "true";
  open();
  EXPECT_EQ(button(kSetPasswordDialogTag, "Remove"), nullptr);
  EXPECT_EQ(shown("tip"), "preset-password-in-use-tip");
  dialogs->dismissAll();
  settle();

  core.common["local-permanent-password-set"] = "true";
  core.answers["main_set_permanent_password_with_result"] = true;
  int stored = 0;
  open([&] { ++stored; });
  EXPECT_EQ(shown("tip"), "password-hidden-tip");
  QTest::mouseClick(button(kSetPasswordDialogTag, "Remove"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.argsOf("main_set_permanent_password_with_result").back(), QVariantList{""});
  EXPECT_EQ(stored, 0);
  EXPECT_FALSE(dialogs->existing(kSetPasswordDialogTag));
}

}  // namespace
}  // namespace veltrano::ui::testing
