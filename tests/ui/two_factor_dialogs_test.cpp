// The two-factor setup, the chat bot and the trusted devices: what reaches
// the core, once, and what the dialogs show.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include "tests/ui/ui_fixture.hpp"
#include "ui/common/dialog_fields.hpp"
#include "ui/common/widgets/two_factor_dialogs.hpp"

namespace veltrano::ui::testing {
namespace {

// Drives the two-factor setup, chat bot and trusted device dialogs through a recording core, then
// checks the calls it received and the widgets left on screen. A test first puts canned replies in
// core.answers or core.failures, then opens a dialog and clicks or types in it. Replies are
// queued, so results show after settle() or top() has run the event loop. Dialogs stack in the
// shared manager, and top() finds the latest one, which is how a confirmation is reached over the
// list that opened it.
constexpr const char* kLink =
    "otpauth://totp/Veltrano%20Connection:123456789?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=Veltrano%20Connection";

// Gives the tests a visible window, access to the topmost dialog and builders for the device
// list's JSON. Widget pointers taken before an event loop run may be stale once a dialog rebuilds
// its content, so look them up again through top().
class TwoFactorTest : public UiFixture {
 protected:
  TwoFactorTest() { window->show(); }
  // Runs the event loop before looking, so a call to it can also deliver pending answers. Returns
  // null when no dialog is open.
  QWidget* top() {
    for (int i = 0; i < 4; ++i) settle();  // answers that start further calls
    return dialogs->tags().isEmpty() ? nullptr : dialogs->view(dialogs->tags().back());
  }
  // Needs an open dialog that has a button of this name, as neither lookup is checked. Answers to
  // the click stay queued until the next settle() or top().
  void press(const QString& name) { QTest::mouseClick(top()->findChild<QPushButton*>(name), Qt::LeftButton); }
  size_t count(const QString& name) const { return core.argsOf(name).size(); }
  static QString devices(const QString& items) { return R"({"devices":[)" + items + "]}"; }
  // The name goes into the JSON unescaped, so an escape written in it is decoded by the parser.
  // The id and name are filled in by one arg call, so a percent marker inside the id is not
  // replaced by the name. For example, device(1, 5, 0, "older") has record_id [1,2], time 5 and
  // expires_at 0.
  static QString device(int rid, qint64 time, qint64 expires, const QString& id, const QString& name = "<b>n</b>") {
    return QString(R"({"record_id":[%1,2],"time":%2,"expires_at":%3,"id":"%4","name":"%5","platform":"Linux"})")
        .arg(rid)
        .arg(time)
        .arg(expires)
        .arg(id, name);
  }
};

TEST_F(TwoFactorTest, SetupShowsTheSecretAndVerifiesEachCodeOnce) {
  core.answers["main_has_valid_2fa_sync"] = false;
  core.answers["main_generate2fa"] = QString(kLink);
  core.answers["main_verify2fa"] = false;
  int done = 0;
  change2fa(engine, *dialogs, [&] { ++done; });
  settle();
  ASSERT_NE(top(), nullptr);
  EXPECT_EQ(top()->findChild<QLabel*>("secret")->text(), "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  EXPECT_TRUE(top()->findChild<QrCodeView*>()->encoded());
  auto* field = top()->findChild<Dialog2FaField*>();
  auto* ok = top()->findChild<QPushButton*>("OK");
  QTest::keyClicks(field->edit(), "12345");
  EXPECT_FALSE(ok->isEnabled());
  QTest::keyClicks(field->edit(), "6");  // the sixth digit verifies
  EXPECT_TRUE(ok->isEnabled());
  QTest::mouseClick(ok, Qt::LeftButton);  // the same code is not sent again
  settle();
  // Typing the sixth digit and clicking OK both came before settle(), yet the whole record holds a
  // single call.
  EXPECT_EQ(core.argsOf("main_verify2fa"), (std::vector<QVariantList>{{"123456"}}));
  EXPECT_EQ(field->errorText(), "wrong-2fa-code");  // shown on the answer
  EXPECT_EQ(done, 0);
  core.answers["main_verify2fa"] = true;
  // A different code replaces the refused one in a single edit and is sent without a click, making
  // the second call.
  field->edit()->setText("654321");
  settle();
  EXPECT_EQ(count("main_verify2fa"), 2u);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(dialogs->tags().isEmpty());
}

TEST_F(TwoFactorTest, RemovingTwoFactorOrTheBotOpensNoDialog) {
  core.answers["main_has_valid_2fa_sync"] = true;
  core.answers["main_has_valid_bot_sync"] = true;
  int done = 0;
  // With both features reported as set up, the same entry points remove them instead of opening a
  // setup dialog.
  change2fa(engine, *dialogs, [&] { ++done; });
  changeBot(engine, *dialogs, [&] { ++done; });
  settle();
  EXPECT_TRUE(dialogs->tags().isEmpty());
  EXPECT_EQ(core.changes(), (QStringList{"main_set_option 2fa=", "main_set_option bot="}));
  EXPECT_EQ(done, 2);
}

TEST_F(TwoFactorTest, TheBotsRefusalShowsAsPlainTextAndSuccessCloses) {
  core.answers["main_has_valid_bot_sync"] = false;
  core.answers["main_verify_bot"] = QString("<b>Telegram API error</b>");
  changeBot(engine, *dialogs, {});
  auto* token = top()->findChild<QLineEdit*>("token");
  press("OK");
  EXPECT_EQ(count("main_verify_bot"), 0u);  // an empty token does nothing
  // The spaces must be trimmed before the token reaches the core; the last recorded call is
  // checked for this below.
  token->setText(" tok ");
  press("OK");
  settle();
  auto* message = top()->findChild<QLabel*>("message");
  EXPECT_EQ(message->text(), "<b>Telegram API error</b>");
  // The reply contains markup, which a label in automatic format could render instead of showing
  // literally.
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  core.answers["main_verify_bot"] = QString("");
  press("OK");
  settle();
  EXPECT_EQ(core.argsOf("main_verify_bot").back(), QVariantList{"tok"});
  EXPECT_TRUE(dialogs->tags().isEmpty());
}

TEST_F(TwoFactorTest, DaysRemainingByTable) {
  const qint64 now = 1'700'000'000'000;
  struct Case {
    qint64 expires;
    const char* days;
  };
  // Zero means no expiry, and a time at or before now leaves 0 days. Otherwise the result rounds
  // to the nearest day: 36 hours is 1.5 days and gives 2, while 35 hours is about 1.46 and gives
  // 1.
  for (const Case& c : {Case{0, "Forever"}, Case{now - 1, "0"}, Case{now + 36 * 3600 * 1000LL, "2"},
                        Case{now + 35 * 3600 * 1000LL, "1"}, Case{now, "0"}}) {
    TrustedDevice d;
    d.expiresAt = c.expires;
    EXPECT_EQ(d.daysRemaining(now), c.days) << c.expires;
  }
  // In order: a top level that is not an object, devices that is not an array, missing fields, an
  // id element too large for a byte, and an id that is not an array.
  for (const char* bad : {"[]", R"({"devices":{}})", R"({"devices":[{"record_id":[1],"time":1}]})",
                          R"({"devices":[{"record_id":[300],"time":1,"expires_at":0,"id":"","name":"","platform":""}]})",
                          R"({"devices":[{"record_id":"x","time":1,"expires_at":0,"id":"","name":"","platform":""}]})"}) {
    EXPECT_FALSE(TrustedDevice::parseList(bad).ok()) << bad;
  }
}

TEST_F(TwoFactorTest, TheDeviceListRenewsAndDeletesBySelection) {
  clock.advance(1'700'000'000'000);
  const qint64 now = clock.nowMs();
  // The older device comes first in the reply, so the row order below proves sorting by time. Its
  // name carries a line break and a right-to-left override as JSON escapes; the break becomes a
  // space and the override is dropped.
  core.answers["main_get_trusted_devices"] =
      devices(device(1, 5, 0, "older", R"(a\nb\u202ec)") + "," + device(2, 9, now + 36 * 3600 * 1000LL, "newer"));
  manageTrustedDeviceDialog(engine, *dialogs);
  settle();
  auto* table = top()->findChild<QTableWidget*>("devices");
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 2)->text(), "newer");  // newest first
  EXPECT_EQ(table->item(0, 3)->text(), "<b>n</b>");
  EXPECT_EQ(table->item(1, 3)->text(), "a bc");  // a peer's name on one line, its order kept
  EXPECT_EQ(table->cellWidget(0, 4)->findChild<QLabel*>("days")->text(), "2");
  EXPECT_EQ(table->cellWidget(1, 4)->findChild<QLabel*>("days")->text(), "Forever");
  // A device that never expires has nothing to renew.
  EXPECT_EQ(table->cellWidget(1, 4)->findChild<QToolButton*>("renew"), nullptr);
  auto* del = top()->findChild<QPushButton*>("Delete");
  EXPECT_FALSE(del->isEnabled());
  QTest::mouseClick(table->cellWidget(0, 4)->findChild<QToolButton*>("renew"), Qt::LeftButton);
  // top() lets the renewal and the reload it starts finish, and the table is looked up afresh
  // afterwards.
  table = top()->findChild<QTableWidget*>("devices");
  EXPECT_EQ(core.names().count("main_get_trusted_devices"), 2);  // reloaded
  EXPECT_EQ(core.argsOf("main_renew_trusted_devices"), (std::vector<QVariantList>{{"[[2,2]]"}}));
  // One selected: removed by id.
  static_cast<QCheckBox*>(table->cellWidget(1, 0))->setChecked(true);
  settle();
  EXPECT_TRUE(del->isEnabled());
  QTest::mouseClick(del, Qt::LeftButton);
  // The confirmation is now the topmost dialog, so this OK belongs to it and not to the device
  // list.
  press("OK");  // the confirmation
  settle();
  // Row 1 is the older device, whose record id is [1,2].
  EXPECT_EQ(core.argsOf("main_remove_trusted_devices"), (std::vector<QVariantList>{{"[[1,2]]"}}));
  table = top()->findChild<QTableWidget*>("devices");
  // The canned reply still lists two devices, so a single row shows that the dialog dropped the
  // deleted one itself.
  ASSERT_EQ(table->rowCount(), 1);
  // All selected: cleared at once.
  top()->findChild<QCheckBox*>("selectAll")->setChecked(true);
  settle();
  QTest::mouseClick(top()->findChild<QPushButton*>("Delete"), Qt::LeftButton);
  press("OK");
  settle();
  // Selecting everything takes the clear call instead of sending a list of ids.
  EXPECT_EQ(count("main_clear_trusted_devices"), 1u);
  EXPECT_EQ(top()->findChild<QTableWidget*>("devices")->rowCount(), 0);
}

TEST_F(TwoFactorTest, TheExpirationDropDownFallsBackToNinetyAndStoresItsKey) {
  core.options["trusted-device-expiration-days"] = "45";
  int changed = 0;
  // The row is created without a parent, so the test owns it.
  std::unique_ptr<QWidget> row(trustedDeviceExpiration(engine, true, [&] { ++changed; }));
  auto* combo = row->findChild<QComboBox*>("expirationDays");
  // 45 is not among the offered periods, so the default is selected.
  EXPECT_EQ(combo->currentData().toString(), "90");
  EXPECT_EQ(combo->itemText(4), "Forever");
  combo->setCurrentIndex(4);
  // setCurrentIndex does not emit activated, which Qt reserves for a user's choice, so the test
  // emits it.
  emit combo->activated(4);
  settle();
  EXPECT_EQ(core.options.value("trusted-device-expiration-days"), "0");
  EXPECT_EQ(changed, 1);
  std::unique_ptr<QWidget> off(trustedDeviceExpiration(engine, false, {}));
  EXPECT_FALSE(off->findChild<QComboBox*>()->isEnabled());
}

}  // namespace
}  // namespace veltrano::ui::testing

namespace veltrano::ui::testing {
namespace {

// A refused core call shows the core's text as a toast, as plain text, and
// changes nothing the user sees as done.
TEST_F(TwoFactorTest, FailedCoreCallsToastTheCoresText) {
  clock.advance(1'700'000'000'000);
  const qint64 later = clock.nowMs() + 36 * 3600 * 1000LL;
  // Removing two-factor: the toast, and no callback that would show it off.
  core.answers["main_has_valid_2fa_sync"] = true;
  core.failures["main_set_option"] = "<b>store refused</b>";
  int done = 0;
  change2fa(engine, *dialogs, [&] { ++done; });
  settle();
  EXPECT_EQ(toasts(), QStringList{"<b>store refused</b>"});
  for (auto* l : window->findChildren<QLabel*>("toast")) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(done, 0);
  // The fallback value comes back only while nothing is stored under the key, so the refused write
  // left no trace.
  EXPECT_EQ(core.options.value("2fa", "kept"), "kept");
  // The expiry drop-down: the toast, and the change callback still runs.
  std::unique_ptr<QWidget> row(trustedDeviceExpiration(engine, true, [&] { ++done; }));
  emit row->findChild<QComboBox*>()->activated(0);
  settle();
  EXPECT_EQ(toasts().count("<b>store refused</b>"), 2);
  // Still 0 after the refused removal, so this one call comes from the drop-down.
  EXPECT_EQ(done, 1);
  // A list the core cannot read opens no dialog.
  core.failures["main_get_trusted_devices"] = "Failed to reach the service";
  manageTrustedDeviceDialog(engine, *dialogs);
  EXPECT_EQ(top(), nullptr);
  EXPECT_TRUE(toasts().contains("Failed to reach the service"));
  // Renew and delete refused: no reload, the list and the selection stay.
  core.failures.remove("main_get_trusted_devices");
  // Both devices expire later, so the first row has a renew button whichever way they are sorted.
  core.answers["main_get_trusted_devices"] = devices(device(1, 5, later, "a") + "," + device(2, 9, later, "b"));
  core.failures["main_renew_trusted_devices"] = "renew refused";
  core.failures["main_remove_trusted_devices"] = "remove refused";
  core.failures["main_clear_trusted_devices"] = "clear refused";
  manageTrustedDeviceDialog(engine, *dialogs);
  auto* table = top()->findChild<QTableWidget*>("devices");
  QTest::mouseClick(table->cellWidget(0, 4)->findChild<QToolButton*>("renew"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(toasts().contains("renew refused"));
  // One opening failed and one succeeded; a reload after the refused renewal would make it three.
  EXPECT_EQ(core.names().count("main_get_trusted_devices"), 2);  // the two openings only
  static_cast<QCheckBox*>(table->cellWidget(0, 0))->setChecked(true);
  settle();
  press("Delete");
  press("OK");
  settle();
  EXPECT_TRUE(toasts().contains("remove refused"));
  table = top()->findChild<QTableWidget*>("devices");
  EXPECT_EQ(table->rowCount(), 2);
  // The tick survives the refusal, so the user can retry without selecting again.
  EXPECT_TRUE(static_cast<QCheckBox*>(table->cellWidget(0, 0))->isChecked());
  // With both rows selected, the deletion goes through the clear call, whose refusal must leave
  // the rows in place too.
  top()->findChild<QCheckBox*>("selectAll")->setChecked(true);
  settle();
  press("Delete");
  press("OK");
  settle();
  EXPECT_TRUE(toasts().contains("clear refused"));
  EXPECT_EQ(top()->findChild<QTableWidget*>("devices")->rowCount(), 2);
}

}  // namespace
}  // namespace veltrano::ui::testing
