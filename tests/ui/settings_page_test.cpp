// The settings page over a recording core: its tabs, switch2page, the
// unlock card, the option controls and the General and Security tabs.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVariantAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "tests/ui/settings_fixture.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/setting_controls.hpp"
#include "ui/desktop/widgets/set_password_dialog.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/server_model.hpp"

namespace veltrano::ui::testing {
namespace {

// Drives the settings page with simulated clicks, keys and wheel turns, then compares its widgets
// with what the recording core stored or was asked. Options and answers are set before a tab
// opens, and settle() runs between an action and its check wherever a reply or a page rebuild
// arrives later. A case that needs a fresh page deletes the old one and clears the tab list before
// opening again. In this first case the hidden network tab opens nothing, and the later switches
// share one tab.
TEST_F(SettingsPageTest, Switch2pageOpensMovesAndIgnoresHiddenTabs) {
  core.buildinOptions["hide-network-settings"] = "Y";
  switch2page(engine, SettingsTabKey::network);
  // The tab count is checked here rather than selectedTab(), because page() is null while no
  // settings tab exists.
  EXPECT_EQ(tabs.length(), 0);
  switch2page(engine, SettingsTabKey::safety);
  ASSERT_EQ(tabs.length(), 1);
  EXPECT_EQ(page()->selectedTab(), SettingsTabKey::safety);
  switch2page(engine, SettingsTabKey::about);
  EXPECT_EQ(tabs.length(), 1);
  EXPECT_EQ(page()->selectedTab(), SettingsTabKey::about);
  EXPECT_EQ(settingsTabKeys(engine), (std::vector<SettingsTabKey>{SettingsTabKey::general, SettingsTabKey::safety,
                                                                  SettingsTabKey::display, SettingsTabKey::account,
                                                                  SettingsTabKey::about}));
}

// Two ways to have no usable PIN: none stored, or "1234" stored with disable-unlock-pin set to Y.
// Either way a click on unlock must go to the core's permission check without a dialog asking for
// a PIN.
TEST_F(SettingsPageTest, AnEmptyPinOrADisabledPinGoesStraightToTheAdministratorCheck) {
  // An installed core makes the cards start locked. Cases that leave this unset change security
  // options without unlocking first.
  core.installed = true;
  core.superUser = false;
  struct Case {
    QString pin, disable;
  };
  for (const Case& c : {Case{"", ""}, Case{"1234", "Y"}}) {
    core.answers["main_get_unlock_pin"] = c.pin;
    core.buildinOptions["disable-unlock-pin"] = c.disable;
    // Drops the calls of the previous round; otherwise its permission check would satisfy the log
    // test of this one.
    core.log.clear();
    onAddSetting(engine, SettingsTabKey::safety);
    auto* unlock = find<QPushButton>("unlock");
    ASSERT_NE(unlock, nullptr);
    EXPECT_FALSE(find<QWidget>("safetyCards")->isEnabled());
    QTest::mouseClick(unlock, Qt::LeftButton);
    settle();  // the prompt answers later
    EXPECT_TRUE(core.log.contains("main_check_super_user_permission"));
    EXPECT_TRUE(dialogs->tags().isEmpty());
    EXPECT_FALSE(find<QWidget>("safetyCards")->isEnabled());  // refused: still locked
    // Both steps are needed for the next round: the page is deleted, and the emptied list makes
    // onAddSetting build a new, locked one.
    delete tabs.tabs()[0].page.data();
    tabs.clear();
  }
  // The values of the last round still apply, so a PIN is stored but disabled. The click takes the
  // same path as before, and only the answer of the permission check differs.
  core.superUser = true;
  onAddSetting(engine, SettingsTabKey::safety);
  QTest::mouseClick(find<QPushButton>("unlock"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(find<QWidget>("safetyCards")->isEnabled());
}

TEST_F(SettingsPageTest, OptionCheckBoxesShowWhatTheStoreHoldsAfterTheirWrite) {
  // Parent of the three controls below, so it deletes them when the test ends.
  QWidget host;
  core.options["enable-lan-discovery"] = "";  // true
  OptionCheckBoxArgs reversed;
  reversed.reverse = true;
  // Optional, so that a callback that never ran can be told from one that ran with false.
  std::optional<bool> updated;
  reversed.update = [&](bool v) { updated = v; };
  auto* deny = new OptionCheckBox(engine, "Deny LAN discovery", "enable-lan-discovery", reversed, &host);
  EXPECT_FALSE(deny->box()->isChecked());
  QTest::mouseClick(deny->box(), Qt::LeftButton);
  settle();
  // Reversed means that box and option are opposites: checking "Deny" stores N.
  EXPECT_EQ(core.options["enable-lan-discovery"], "N");
  EXPECT_TRUE(deny->box()->isChecked());
  // The callback receives the option's value, not the box's state: the box is checked, yet update
  // gets false.
  EXPECT_EQ(updated, false);

  // A store that keeps its value: the box goes back.
  core.answer = [](const QString& name, const QVariantList&) -> QVariant {
    // Only the write gets an answer here. An invalid QVariant leaves the other calls to the core's
    // usual handling, so the write reports success while the stored option stays as it was.
    return name == "main_set_option" ? QVariant(true) : QVariant();
  };
  core.options["enable-abr"] = "";
  auto* kept = new OptionCheckBox(engine, "Adaptive bitrate", "enable-abr", {}, &host);
  QTest::mouseClick(kept->box(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(kept->box()->isChecked());
  core.answer = {};

  OptionCheckBoxArgs fake;
  // A fake value wins over the store: the option is N, yet the box shows checked and is disabled.
  fake.fakeValue = true;
  core.options["enable-audio"] = "N";
  auto* faked = new OptionCheckBox(engine, "Enable audio", "enable-audio", fake, &host);
  EXPECT_TRUE(faked->box()->isChecked());
  EXPECT_FALSE(faked->box()->isEnabled());
  core.log.clear();
  // Clicks the control around the box, not the box itself, because the title area must not write
  // either when the value is fake.
  QTest::mouseClick(faked, Qt::LeftButton);
  settle();
  EXPECT_TRUE(core.changes().isEmpty());
}

TEST_F(SettingsPageTest, PunchKeysStoreYOrNAndTheRelayDelayApply) {
  core.localOptions["enable-webrtc"] = "Y";
  core.localOptions["relay-fallback-delay"] = "3";
  onAddSetting(engine);
  // The key has no stored value in this test, and the first click stores N, so the box starts out
  // checked.
  QTest::mouseClick(box("enable-udp-punch")->box(), Qt::LeftButton);
  // Checked before settle(), so the local write has to happen within the click itself.
  EXPECT_EQ(core.localOptions["enable-udp-punch"], "N");
  settle();
  QTest::mouseClick(box("enable-udp-punch")->box(), Qt::LeftButton);
  EXPECT_EQ(core.localOptions["enable-udp-punch"], "Y");

  auto* field = find<QLineEdit>("relayDelay");
  auto* apply = find<QPushButton>("Apply");
  ASSERT_NE(field, nullptr);
  field->show();
  // Neither an unfinished number nor zero may be applied. Each text is typed into a cleared field,
  // so the second does not build on the first.
  for (const char* t : {"1.", "0"}) {
    field->clear();
    QTest::keyClicks(field, t);
    EXPECT_FALSE(apply->isEnabled()) << t;
  }
  // Clearing the field is a valid edit of its own: Apply becomes available, replaces the stored 3
  // with an empty text and then hides.
  field->clear();
  EXPECT_TRUE(apply->isEnabled());
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_EQ(core.localOptions["relay-fallback-delay"], "");
  EXPECT_TRUE(apply->isHidden());
}

TEST_F(SettingsPageTest, GeneralFindsTheHomePagesStopServiceFlag) {
  // The test keeps a share of the flag, so it can flip the same object that the page finds in the
  // engine. It has to be registered before the tab opens.
  auto stopped = std::make_shared<Reactive<bool>>(true);
  putInstance(engine, "stop-service", stopped);
  onAddSetting(engine);
  auto* service = find<QPushButton>("serviceButton");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->text(), "Start");
  stopped->set(false);
  // The same button is read again without settle(), so it follows the flag directly and not
  // through a rebuild.
  EXPECT_EQ(service->text(), "Stop");
}

TEST_F(SettingsPageTest, SecurityPermissionsApproveModeAndThePermanentPassword) {
  core.options["access-mode"] = "full";
  onAddSetting(engine, SettingsTabKey::safety);
  // Access mode "full" shows these permissions as granted and takes away the choice for each
  // single one.
  for (const char* k : {"enable-keyboard", "enable-clipboard", "allow-remote-config-modification"}) {
    ASSERT_NE(box(k), nullptr) << k;
    EXPECT_TRUE(box(k)->box()->isChecked()) << k;
    EXPECT_FALSE(box(k)->box()->isEnabled()) << k;
  }

  core.options["approve-mode"] = "click";
  page()->server().updatePasswordModel();
  settle();
  settle();
  ASSERT_NE(find<QComboBox>("approveMode"), nullptr);
  // With approval by click there is no password to choose, so the password radio buttons are
  // absent rather than disabled.
  EXPECT_EQ(find<QRadioButton>("use-permanent-password"), nullptr);

  core.options["approve-mode"] = "password";
  core.options["verification-method"] = "use-temporary-password";
  page()->server().updatePasswordModel();
  settle();
  settle();
  // Looked up only after the model update has settled, because the radio buttons exist only once
  // the approve mode is "password".
  auto* permanent = find<QRadioButton>("use-permanent-password");
  ASSERT_NE(permanent, nullptr);
  // The choice alone writes nothing. The password dialog opens first, and the method changes only
  // after OK and a true answer from the core.
  permanent->click();
  ASSERT_TRUE(dialogs->existing(kSetPasswordDialogTag)) << core.names().join(",").toStdString();
  EXPECT_EQ(core.options["verification-method"], "use-temporary-password");
  core.answers["main_set_permanent_password_with_result"] = true;
  QWidget* v = dialogs->view(kSetPasswordDialogTag);
  QTest::keyClicks(v->findChild<QLineEdit*>("password"), "Abcdefg1");
  QTest::keyClicks(v->findChild<QLineEdit*>("confirmation"), "Abcdefg1");
  QTest::mouseClick(button(kSetPasswordDialogTag, "OK"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.options["verification-method"], "use-permanent-password");
}

TEST_F(SettingsPageTest, AFixedWhitelistDisablesTheWhitelistAndPinBoxes) {
  core.installed = true;
  // Only the whitelist option is reported as fixed. The PIN row is disabled along with it,
  // although its own option is not.
  core.answer = [](const QString& name, const QVariantList& args) -> QVariant {
    if (name == "main_is_option_fixed") return args.value(0).toString() == "whitelist";
    return {};
  };
  onAddSetting(engine, SettingsTabKey::safety);
  // Unlocking comes first because children of a disabled card report isEnabled() as false too, and
  // the checks below would then hold whatever the option says. The find() calls that follow
  // settle, which lets the prompt answer.
  QTest::mouseClick(find<QPushButton>("unlock"), Qt::LeftButton);
  EXPECT_FALSE(find<QWidget>("whitelistRow")->findChild<QCheckBox*>("box")->isEnabled());
  EXPECT_FALSE(find<QWidget>("unlockPinRow")->findChild<QCheckBox*>("box")->isEnabled());
}

TEST_F(SettingsPageTest, TheProxyIsTestedWithoutItsSchemeAndStoredAsTyped) {
  EXPECT_EQ(proxyTestAddress("socks5://h:1080"), "h:1080");
  EXPECT_EQ(proxyTestAddress("h:1080"), "h:1080");
  EXPECT_EQ(proxyTestAddress("http://a://b"), "a");
  // The first text fills the proxy field. The other two are left alone in the dialog and must
  // reach main_set_socks unchanged.
  core.answers["main_get_socks"] = QStringList{"old:1", "u", "p"};
  changeSocks5Proxy(engine);
  settle();
  ASSERT_TRUE(dialogs->existing("socks5-proxy"));
  QWidget* v = dialogs->view("socks5-proxy");
  EXPECT_EQ(v->findChild<QLineEdit*>("proxy")->text(), "old:1");
  v->findChild<QLineEdit*>("proxy")->setText(" socks5://h:1080 ");
  // A text as answer is an error: it appears under the field, the dialog stays open and nothing is
  // stored. An empty answer means the address was accepted.
  core.answers["main_test_if_valid_server"] = QString("Invalid server");
  QTest::mouseClick(button("socks5-proxy", "OK"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.argsOf("main_test_if_valid_server").back(), (QVariantList{"h:1080", false}));
  EXPECT_EQ(v->findChild<QLabel*>("proxyError")->text(), "Invalid server");
  EXPECT_TRUE(core.argsOf("main_set_socks").empty());
  core.answers["main_test_if_valid_server"] = QString();
  QTest::mouseClick(button("socks5-proxy", "OK"), Qt::LeftButton);
  settle();
  settle();
  EXPECT_EQ(core.argsOf("main_set_socks").back(), (QVariantList{"socks5://h:1080", "u", "p"}));
  EXPECT_FALSE(dialogs->existing("socks5-proxy"));

  // A fixed proxy: read-only, no OK.
  core.answer = [](const QString& name, const QVariantList& args) -> QVariant {
    if (name == "main_is_option_fixed") return args.value(0).toString() == "proxy-url";
    return {};
  };
  changeSocks5Proxy(engine);
  settle();
  EXPECT_EQ(buttonNames("socks5-proxy"), QStringList{"Cancel"});
  EXPECT_FALSE(dialogs->view("socks5-proxy")->findChild<QLineEdit*>("proxy")->isEnabled());
}

TEST_F(SettingsPageTest, DisplayPrivacyCardAndTheOtherDefaultOptions) {
  // A single implementation leaves nothing to choose, so the privacy card is absent. With the two
  // set further down it appears.
  core.answers["main_supported_privacy_mode_impls"] = QString(R"([["a","Impl A"]])");
  core.answer = [](const QString& name, const QVariantList&) -> QVariant {
    // Each user default reads as Y, so both boxes below start out checked and a click turns them
    // off.
    return name == "main_get_user_default_option" ? QVariant("Y") : QVariant();
  };
  onAddSetting(engine, SettingsTabKey::display);
  EXPECT_EQ(find<QWidget>("card:Privacy mode"), nullptr);
  auto* mute = find<QCheckBox>("disable_audio");
  ASSERT_NE(mute, nullptr);
  EXPECT_TRUE(mute->isChecked());
  mute->click();
  // Asserted before back(), which needs a non-empty list.
  ASSERT_EQ(core.argsOf("main_set_user_default_option").size(), 1u);
  EXPECT_EQ(core.argsOf("main_set_user_default_option").back(), (QVariantList{"disable_audio", ""}));
  find<QCheckBox>("enable-file-copy-paste")->click();
  ASSERT_EQ(core.argsOf("main_set_user_default_option").size(), 2u);
  // Off is stored differently by kind of key: disable_audio goes back to an empty text, while an
  // "enable-" key needs an explicit N.
  EXPECT_EQ(core.argsOf("main_set_user_default_option").back(), (QVariantList{"enable-file-copy-paste", "N"}));

  core.answers["main_supported_privacy_mode_impls"] = QString(R"([["a","Impl A"],["b","Impl B"]])");
  delete tabs.tabs()[0].page.data();
  tabs.clear();
  onAddSetting(engine, SettingsTabKey::display);
  EXPECT_NE(find<QWidget>("card:Privacy mode"), nullptr);
}

TEST_F(SettingsPageTest, AboutAsksItsFourTextsInOrder) {
  core.answers["main_get_version"] = QString("1.2.3");
  core.answers["main_get_my_id"] = QString("<b>123</b>");
  onAddSetting(engine, SettingsTabKey::about);
  // The texts are asked one after another, each after the reply to the one before, so four rounds
  // are needed.
  settle();
  settle();
  settle();
  settle();
  QStringList asked;
  // Building the page makes other main_get_ calls as well. Leaving those three out keeps just the
  // questions of the About tab, in their order.
  for (const QString& n : core.names())
    if (n.startsWith("main_get_") && n != "main_get_buildin_option" && n != "main_get_option_sync" &&
        n != "main_get_common_sync") asked << n;
  EXPECT_EQ(asked, (QStringList{"main_get_version", "main_get_build_date", "main_get_fingerprint", "main_get_my_id"}));
  EXPECT_EQ(find<QLabel>("Version")->text(), "Version: 1.2.3");
  EXPECT_EQ(find<QLabel>("ID")->text(), "ID: <b>123</b>");
  // Plain text shows the tags in the ID as characters. With automatic detection the label would
  // render it in bold.
  EXPECT_EQ(find<QLabel>("ID")->textFormat(), Qt::PlainText);
  // A device whose key no server confirmed has no fingerprint: no row, not an empty one.
  EXPECT_TRUE(find<QLabel>("Fingerprint")->isHidden());
  EXPECT_FALSE(find<QLabel>("Version")->isHidden());
}

TEST_F(SettingsPageTest, AboutShowsTheFingerprintOfAConfirmedKey) {
  core.answers["main_get_fingerprint"] = QString("0a1b 2c3d 4e5f");
  onAddSetting(engine, SettingsTabKey::about);
  for (int i = 0; i < 4; ++i) settle();
  EXPECT_FALSE(find<QLabel>("Fingerprint")->isHidden());
  EXPECT_EQ(find<QLabel>("Fingerprint")->text(), "Fingerprint: 0a1b 2c3d 4e5f");
}

// A control that rebuilds its page (here the direct-access box, which adds
// the port row) leaves the person where they were: the box sits at the end
// of the page, and the page jumped back to its top.
// One notch of the wheel, delivered as the toolkit delivers a real one: to
// the widget under the pointer, then up its parents until one takes it.
void wheelOver(QWidget* target, int dy) {
  // Kept as a global point, so that each parent on the way up gets the same spot in its own
  // coordinates.
  const QPoint at = target->rect().center();
  const QPointF global = target->mapToGlobal(QPointF(at));
  for (QWidget* w = target; w != nullptr; w = w->parentWidget()) {
    // A new event for each receiver, since the local position differs and acceptance must not
    // carry over from the widget below. A dy of 120 is one notch, away from the user.
    QWheelEvent e(w->mapFromGlobal(global), global, QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
    if (e.isAccepted() || w->isWindow()) return;
  }
}

// Scrolling the Security page over its boxes scrolls the page and changes
// no setting; a box the person clicked into takes the wheel.
TEST_F(SettingsPageTest, AWheelOverABoxScrollsThePageUnlessTheBoxHasTheKeys) {
  // These values place each list where the tested notch could change it: approve mode is not on
  // its first item, access mode not on its last.
  core.options["approve-mode"] = "password";
  core.options["access-mode"] = "full";
  onAddSetting(engine, SettingsTabKey::safety);
  page()->resize(800, 400);
  page()->show();
  page()->activateWindow();
  // A widget reports hasFocus() only in the active window, so the second half of the loop depends
  // on this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(page()));
  // Each box one notch the way that would choose another of its items.
  struct Case {
    const char* name;
    int dy;
  };
  for (const Case& c : {Case{"approveMode", 120}, Case{"accessMode", -120}}) {
    SCOPED_TRACE(c.name);
    auto* area = find<QScrollArea>("scroll:Security");
    QScrollBar* bar = area->verticalScrollBar();
    auto* box = find<QComboBox>(c.name);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->focusPolicy(), Qt::StrongFocus);  // a wheel never hands it the keys
    // Starts at the end that leaves room to scroll: a notch of 120 moves up, so from the maximum,
    // and -120 moves down, so from 0. The place is read only after ensureWidgetVisible, which may
    // move the bar.
    bar->setValue(c.dy > 0 ? bar->maximum() : 0);
    area->ensureWidgetVisible(box);
    const int place = bar->value();
    ASSERT_TRUE(c.dy > 0 ? place > 0 : place < bar->maximum());  // the page can scroll that way
    ASSERT_TRUE(c.dy > 0 ? box->currentIndex() > 0 : box->currentIndex() < box->count() - 1);
    const QString shown = box->currentText();
    const QStringList written = core.names().filter("main_set_option");
    wheelOver(box, c.dy);
    settle();
    EXPECT_EQ(box->currentText(), shown);
    EXPECT_EQ(core.names().filter("main_set_option"), written);
    EXPECT_NE(bar->value(), place);  // the page scrolled instead
    // Holds in both directions: for 120 the new value must be smaller than the old place, for -120
    // it must not be.
    EXPECT_EQ(bar->value() < place, c.dy > 0);
    EXPECT_FALSE(box->hasFocus());

    // Focus is given directly, because a real click would also open the list.
    box->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(box->hasFocus());
    wheelOver(box, c.dy);
    settle();
    EXPECT_EQ(core.names().filter("main_set_option").size(), written.size() + 1);
  }
}

TEST_F(SettingsPageTest, APageRebuiltByItsOwnControlKeepsItsPlace) {
  onAddSetting(engine, SettingsTabKey::safety);
  page()->resize(800, 400);
  page()->show();
  // Looked up on each call, since a rebuild may replace the scroll area and its bar.
  const auto bar = [&] { return find<QScrollArea>("scroll:Security")->verticalScrollBar(); };
  // Without something to scroll, the place would be 0 before and after, and the comparison would
  // prove nothing.
  ASSERT_GT(bar()->maximum(), 0);
  bar()->setValue(bar()->maximum());
  const int place = bar()->value();
  box("direct-server")->box()->click();
  settle();
  ASSERT_NE(find<QWidget>("directPortRow"), nullptr);
  EXPECT_EQ(bar()->value(), place);
  // Opened again from the list, a page starts at its top.
  page()->select(SettingsTabKey::general);
  page()->select(SettingsTabKey::safety);
  settle();
  EXPECT_EQ(bar()->value(), 0);
}

// The row that the monitor switch adds lies below the view: turning the
// switch on glides it to the middle.
TEST_F(SettingsPageTest, TurningOnTheMonitorSwitchBringsItsNewRowIntoView) {
  onAddSetting(engine, SettingsTabKey::general);
  page()->resize(800, 400);
  page()->show();
  const auto area = [&] { return find<QScrollArea>("scroll:General"); };
  ASSERT_GT(area()->verticalScrollBar()->maximum(), 0);
  // The row must be absent at first, so that the click below is what adds it.
  ASSERT_EQ(box("allow-monitor-switch-min-toolbar"), nullptr);
  box("allow-monitor-switch-main-toolbar")->box()->click();
  settle();
  OptionCheckBox* row = box("allow-monitor-switch-min-toolbar");
  ASSERT_NE(row, nullptr);
  auto* glide = area()->findChild<QVariantAnimation*>("revealRow");
  ASSERT_NE(glide, nullptr);
  EXPECT_EQ(glide->duration(), 250);
  glide->setCurrentTime(glide->duration());  // the end of the glide, without waiting for it
  QWidget* view = area()->viewport();
  // The row's rectangle in viewport coordinates, so it can be compared with the visible area
  // directly.
  const QRect shown(row->mapTo(view, QPoint(0, 0)), row->size());
  EXPECT_TRUE(view->rect().contains(shown)) << shown.y() << " in " << view->height();
  // Centred, unless the page ends first.
  const int middle = shown.center().y();
  // At the maximum the page cannot scroll further and the row may sit below the middle. Elsewhere
  // it may be off by at most one row height.
  if (area()->verticalScrollBar()->value() < area()->verticalScrollBar()->maximum()) {
    EXPECT_NEAR(middle, view->height() / 2, row->height());
  }
}

}  // namespace
}  // namespace veltrano::ui::testing
