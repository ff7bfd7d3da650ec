// The session action dialogs: the elevation chain's tags, the in-place
// refusals of the logon fields, the OS password dialog, the restart and
// switch-sides confirmations.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include "tests/ui/hostile_texts.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/dialog_fields.hpp"
#include "ui/common/session_action_dialogs.hpp"
#include "ui/common/toast.hpp"
#include "ui/models/desktop_tab_controller.hpp"

namespace veltrano::ui::testing {
namespace {

class ActionTest : public UiFixture {
 protected:
  ActionTest() { window->show(); }
  ActionSession session() { return {engine, *dialogs, QByteArray("session-id-bytes"), "s1"}; }
  QWidget* top() {
    settle();
    return dialogs->tags().isEmpty() ? nullptr : dialogs->view(dialogs->tags().back());
  }
  void press(const QString& name) { QTest::mouseClick(top()->findChild<QPushButton*>(name), Qt::LeftButton); }
};

TEST_F(ActionTest, BlockNoticesAreIgnoredWhileWaitingOrRequesting) {
  showOnBlockDialog(session(), "on-uac", "Prompt", "Please wait for confirmation of UAC...");
  EXPECT_EQ(dialogs->tags(), QStringList{"s1-on-uac"});
  press("Request Elevation");
  EXPECT_EQ(dialogs->tags(), QStringList{"s1-request-elevation"});
  showOnBlockDialog(session(), "on-uac", "Prompt", "again");
  EXPECT_EQ(dialogs->tags(), QStringList{"s1-request-elevation"});
  press("OK");  // asking the remote user
  EXPECT_EQ(core.argsOf("session_elevate_direct").size(), 1u);
  EXPECT_EQ(dialogs->tags(), QStringList{"s1-wait-uac"});
  showOnBlockDialog(session(), "on-uac", "Prompt", "again");
  EXPECT_EQ(dialogs->tags(), QStringList{"s1-wait-uac"});  // a second notice shows nothing
}

TEST_F(ActionTest, LogonRefusesEmptyFieldsInPlaceAndRevalidatesEachSubmit) {
  showRequestElevationDialog(session());
  ASSERT_NE(top(), nullptr);
  top()->findChild<QRadioButton*>("logon")->setChecked(true);
  auto* user = top()->findChild<DialogTextField*>("elevationUser");
  auto* pass = top()->findChild<PasswordWidget*>("elevationPassword");
  press("OK");
  EXPECT_EQ(user->errorText(), "Empty Username");
  EXPECT_EQ(pass->errorText(), "");
  user->edit()->setText("admin");
  press("OK");
  EXPECT_EQ(user->errorText(), "");  // checked again, no stale error
  EXPECT_EQ(pass->errorText(), "Empty Password");
  EXPECT_TRUE(core.argsOf("session_elevate_with_logon").empty());
  pass->edit()->setText(" p w ");
  press("OK");
  ASSERT_EQ(core.argsOf("session_elevate_with_logon").size(), 1u);
  EXPECT_EQ(core.argsOf("session_elevate_with_logon")[0], (QVariantList{QByteArray("session-id-bytes"), "admin", " p w "}));
}

// The first way's second line says when to take it; it stands between the
// two ways, and a click on it chooses the first way as its button does.
TEST_F(ActionTest, TheFirstWayOfElevationSaysWhenToChooseIt) {
  showRequestElevationDialog(session());
  ASSERT_NE(top(), nullptr);
  const QList<QRadioButton*> ways = top()->findChildren<QRadioButton*>();
  ASSERT_EQ(ways.size(), 2);
  QRadioButton* ask = ways[0]->objectName() == "logon" ? ways[1] : ways[0];
  auto* logon = top()->findChild<QRadioButton*>("logon");
  auto* hint = top()->findChild<QLabel*>("askHint");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->text(), "Choose this if the remote account is administrator");
  EXPECT_EQ(hint->textFormat(), Qt::PlainText);
  EXPECT_EQ(hint->font().pixelSize(), 13);
  EXPECT_GE(hint->y(), ask->geometry().bottom());
  EXPECT_GE(logon->y(), hint->geometry().bottom() + 15);
  EXPECT_GT(hint->x() + hint->contentsMargins().left(), ask->x());  // under the option's text, not its circle
  logon->setChecked(true);
  QTest::mouseClick(hint, Qt::LeftButton);
  EXPECT_TRUE(ask->isChecked());
  press("OK");
  EXPECT_EQ(core.argsOf("session_elevate_direct").size(), 1u);
}

TEST_F(ActionTest, ElevationErrorsAndTheOsPassword) {
  showElevationError(session(), "elevation-error", "Error", "No permission");
  EXPECT_EQ(top()->findChild<QPushButton*>("Retry"), nullptr);
  dialogs->dismissAll();

  bool called = false;
  showSetOSPassword(session(), true, QString("   "), [&] { called = true; });
  press("OK");
  EXPECT_TRUE(called);
  EXPECT_EQ(core.argsOf("session_peer_option")[0], (QVariantList{QByteArray("session-id-bytes"), "os-password", ""}));
  EXPECT_TRUE(core.argsOf("session_input_os_password").empty());  // blanks type nothing

  showSetOSPassword(session(), true, QString(" secret "), {});
  top()->findChild<QCheckBox*>("autoLogin")->setChecked(true);
  press("OK");
  EXPECT_EQ(core.argsOf("session_peer_option")[3], (QVariantList{QByteArray("session-id-bytes"), "auto-login", "Y"}));
  EXPECT_EQ(core.argsOf("session_input_os_password").at(0), (QVariantList{QByteArray("session-id-bytes"), "secret"}));
}

TEST_F(ActionTest, SessionListsChooseBySidAndEmptyOnesShowNothing) {
  showWaitUacDialog(session(), "wait-uac");
  for (const char* bad : {"", "not json", "[]", "{\"sid\":\"1\"}", "[{\"name\":\"no sid\"}]"}) {
    showWindowsSessionsDialog(session(), "Multiple Windows sessions found", "Pick", bad);
    EXPECT_EQ(dialogs->tags(), QStringList{"s1-wait-uac"}) << bad;  // nothing shown, nothing dismissed
  }
  showWindowsSessionsDialog(session(), "Multiple Windows sessions found", "Pick",
                            R"([{"sid":"1","name":"<b>a</b>"},{"sid":"2","name":"b"},{"sid":"3","name":"c"}])");
  auto* combo = top()->findChild<QComboBox*>("sessions");
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->currentData().toString(), "1");
  EXPECT_EQ(combo->itemText(0), "<b>a</b>");
  combo->setCurrentIndex(2);
  press("Connect");
  EXPECT_EQ(core.argsOf("session_send_selected_session_id").at(0), (QVariantList{QByteArray("session-id-bytes"), "3"}));
}

TEST_F(ActionTest, RestartIsSentOnlyAfterOk) {
  // Escape, Cancel and OK: only OK restarts; the peer's names show as written.
  for (auto [how, sent] : {std::pair{"Escape", false}, {"Cancel", false}, {"OK", true}}) {
    core.calls.clear();
    showRestartRemoteDevice(session(), "123456789", "<b>root</b>", "<img src=x>");
    ASSERT_NE(top(), nullptr) << how;
    auto* text = top()->findChild<QLabel*>("restartText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text(), "Are you sure you want to restart \n<b>root</b>@<img src=x>(123456789) ?");
    if (QString(how) == "Escape") QTest::keyClick(top(), Qt::Key_Escape);
    else press(how);
    settle();
    EXPECT_TRUE(dialogs->tags().isEmpty()) << how;
    EXPECT_EQ(core.argsOf("session_restart_remote_device").size(), sent ? 1u : 0u) << how;
  }
  EXPECT_EQ(core.argsOf("session_restart_remote_device").at(0), QVariantList{QByteArray("session-id-bytes")});
}

// The peer's user and host names in the question: one plain line each, in
// stored order, capped; the question's own line break stays the only one.
TEST_F(ActionTest, TheRestartQuestionShowsThePeersNamesPlain) {
  for (const HostileText& h : hostileTexts()) {
    showRestartRemoteDevice(session(), "123456789", h.text, h.text);
    ASSERT_NE(top(), nullptr) << h.why;
    const QString text = top()->findChild<QLabel*>("restartText")->text();
    const QStringList lines = text.split('\n');
    ASSERT_EQ(lines.size(), 2) << h.why;
    expectPlainLine(lines[1], 2 * (kMaxPeerNameChars + 1) + QString("@(123456789) ?").size(), h);
    if (!h.shown.isEmpty() && h.shown.size() <= kMaxPeerNameChars) {
      EXPECT_EQ(lines[1], h.shown + "@" + h.shown + "(123456789) ?") << h.why;
    }
    QTest::keyClick(top(), Qt::Key_Escape);
    settle();
  }
  EXPECT_TRUE(core.argsOf("session_restart_remote_device").empty());
}

TEST_F(ActionTest, SwitchSidesClosesTheTabOnlyAfterTheCoreAnswers) {
  DesktopTabController tabs{engine, DesktopTabType::remoteScreen};
  putTabs(tabs);
  tabs.add({.key = "peer1", .label = "peer1", .selectedIcon = {}, .unselectedIcon = {}, .closable = true,
            .onClose = {}, .onTap = {}, .page = nullptr});
  showConfirmSwitchSidesDialog(session(), "peer1");
  press("Cancel");
  settle();
  EXPECT_TRUE(core.argsOf("session_switch_sides").empty());
  EXPECT_EQ(tabs.length(), 1);
  showConfirmSwitchSidesDialog(session(), "peer1");
  QTest::keyClick(top(), Qt::Key_Return);
  EXPECT_EQ(core.argsOf("session_switch_sides").size(), 1u);
  EXPECT_EQ(tabs.length(), 1);  // the answer is still queued
  settle();
  EXPECT_EQ(tabs.length(), 0);
}

TEST_F(ActionTest, ThePresetPasswordAlertGoesOnlyWhenTheBuildRemovesIt) {
  for (auto [preset, option, shown] : {std::tuple{true, "", true}, {true, "N", true}, {true, "Y", false},
                                       {false, "", false}}) {
    core.answers["is_preset_password"] = preset;
    core.buildinOptions["remove-preset-password-warning"] = option;
    QWidget* w = buildPresetPasswordWarning(engine, window.get());
    settle();
    EXPECT_EQ(!w->isHidden(), shown) << preset << option;
    delete w;
  }
}

// The eye lies at the field's right end, clear of the placeholder, and shows
// the typed text.
TEST_F(ActionTest, PasswordEyeSitsAtTheRightEndAndShowsTheText) {
  PasswordWidget field(engine, false, window.get());
  field.resize(240, field.sizeHint().height());
  field.show();
  settle();
  auto* toggle = field.findChild<QToolButton*>("showPassword");
  ASSERT_NE(toggle, nullptr);
  QLineEdit* edit = field.edit();
  EXPECT_EQ(toggle->geometry().right(), edit->width() - 3);
  EXPECT_GT(toggle->geometry().left(), edit->width() / 2);
  EXPECT_FALSE(field.visibleText());
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(field.visibleText());
}

}  // namespace
}  // namespace veltrano::ui::testing
