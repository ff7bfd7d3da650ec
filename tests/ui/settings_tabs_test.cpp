// The settings page's Security cards (two-factor, ID, access rules), the
// Network entries, the Account tab and the About links over a recording core.
#include <QCheckBox>
#include <QComboBox>
#include <QSlider>
#include <QFrame>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QEnterEvent>
#include <QFileDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <QTest>
#include <QVBoxLayout>

#include "tests/ui/hostile_texts.hpp"
#include "tests/ui/settings_fixture.hpp"
#include "ui/common/widgets/setting_widgets.hpp"
#include "ui/models/server_model.hpp"
#include "ui/models/user_model.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui::testing {
namespace {

// Opens single settings tabs over a recording core, acts on them with simulated events and
// compares the widgets with the core's options, local options and logged calls. rowBox() reaches
// the check box inside a named row. reopen() deletes the page and builds it again, which the cases
// use after changing answers that a tab reads while it is built. Widgets are looked up again after
// a change that rebuilds the page, since older pointers may then dangle. Timed behaviour runs on a
// manual clock that the cases advance themselves.
class SettingsTabsTest : public SettingsPageTest {
 protected:
  QCheckBox* rowBox(const QString& row) {
    auto* r = find<QWidget>(row);
    // Null when the row is absent, so a case that expects the row asserts on this before using it.
    return r ? r->findChild<QCheckBox*>("box") : nullptr;
  }
  void reopen(SettingsTabKey key) {
    // The page is deleted through the tab list, so this has to come before clear(). The settle()
    // after it lets leftover events finish before a new page is built.
    for (const auto& t : tabs.tabs()) delete t.page.data();
    tabs.clear();
    settle();
    onAddSetting(engine, key);
    settle();
  }
};

TEST_F(SettingsTabsTest, ThePeersPointerBlocksThePageAndAWatchingPeerCoversIt) {
  // This answer makes the page blockable; with "true" a watching peer does not cover it, as the
  // end of the case shows.
  core.common["is-remote-modify-enabled-by-control-permissions"] = "false";
  core.mouseTime = clock.nowMs() - 50;  // the peer moved the mouse 50 ms before the pointer came
  onAddSetting(engine);
  auto* frame = find<QWidget>("remoteBlock");
  auto* content = find<QWidget>("settingsContent");
  ASSERT_NE(frame, nullptr);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(frame, &enter);
  // The decision is not made when the pointer enters but a moment later on the clock, so time has
  // to pass before the content's state means anything.
  clock.advance(120);
  settle();
  EXPECT_FALSE(content->isEnabled());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(frame, &leave);
  // Leaving lifts the block at once, without any clock step.
  EXPECT_TRUE(content->isEnabled());

  // A local pointer: the last peer input lies further back.
  core.mouseTime = 0;
  QCoreApplication::sendEvent(frame, &enter);
  clock.advance(120);
  settle();
  EXPECT_TRUE(content->isEnabled());

  // Blockable and watched by a peer: covered at the next second's check.
  auto* mask = find<QWidget>("remoteBlockMask");
  ASSERT_NE(mask, nullptr);
  EXPECT_TRUE(mask->isHidden());
  // The cover needs both a video connection and the refused permission. Further down the
  // permission alone turns to "true", the count stays 1, and the next check removes the cover.
  engine.stateGlobal().videoConnCount = 1;
  clock.advance(1000);
  EXPECT_FALSE(mask->isHidden());
  EXPECT_FALSE(frame->isEnabled());
  core.common["is-remote-modify-enabled-by-control-permissions"] = "true";
  clock.advance(1000);
  EXPECT_TRUE(mask->isHidden());
  EXPECT_TRUE(frame->isEnabled());
  engine.stateGlobal().videoConnCount = 0;
}

TEST_F(SettingsTabsTest, TwoFactorCardOffersBotAndTrustedDevicesOnlyWhileOn) {
  core.answers["main_has_valid_2fa_sync"] = false;
  onAddSetting(engine, SettingsTabKey::safety);
  ASSERT_NE(rowBox("twoFactorRow"), nullptr);
  EXPECT_FALSE(rowBox("twoFactorRow")->isChecked());
  // While two-factor is off, the rows that depend on it are absent, not just disabled.
  EXPECT_EQ(find<QWidget>("botRow"), nullptr);
  EXPECT_EQ(box("enable-trusted-devices"), nullptr);
  rowBox("twoFactorRow")->click();
  settle();
  EXPECT_FALSE(rowBox("twoFactorRow")->isChecked());  // only the dialog decides
  // The click starts the setup by asking the core for a link, although the box itself stays
  // unchecked.
  EXPECT_TRUE(core.names().contains("main_generate2fa"));

  core.answers["main_has_valid_2fa_sync"] = true;
  core.answers["main_has_valid_bot_sync"] = false;
  core.options["enable-trusted-devices"] = "N";
  // The page is built again because the core's answers were changed behind its back.
  reopen(SettingsTabKey::safety);
  EXPECT_TRUE(rowBox("twoFactorRow")->isChecked());
  ASSERT_NE(rowBox("botRow"), nullptr);
  ASSERT_NE(box("enable-trusted-devices"), nullptr);
  EXPECT_EQ(find<QPushButton>("Manage trusted devices"), nullptr);
  QTest::mouseClick(box("enable-trusted-devices")->box(), Qt::LeftButton);
  settle();
  settle();
  EXPECT_EQ(core.options["enable-trusted-devices"], "");  // on, as an "enable-" key stores it
  EXPECT_NE(find<QPushButton>("Manage trusted devices"), nullptr);

  // Turning two-factor off asks first; only OK clears the secret.
  const int before = static_cast<int>(dialogs->tags().size());
  core.options["2fa"] = "secret";
  rowBox("twoFactorRow")->click();
  settle();
  ASSERT_EQ(static_cast<int>(dialogs->tags().size()), before + 1);
  EXPECT_EQ(core.options["2fa"], "secret");
  // The last tag is the newest dialog, here the question just opened.
  QTest::mouseClick(button(dialogs->tags().back(), "OK"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.options["2fa"], "");
}

// The trusted-devices switch is the write whose refusal is shown: the
// core's text as a toast, and the box keeps what the store holds.
TEST_F(SettingsTabsTest, ARefusedTrustedDevicesSwitchToastsTheCoresText) {
  core.answers["main_has_valid_2fa_sync"] = true;
  core.answers["main_has_valid_bot_sync"] = false;
  core.options["enable-trusted-devices"] = "N";
  // Makes each option write fail with this text. The tags in it must reach the toast as they are.
  core.failures["main_set_option"] = "<i>Failed to reach the service</i>";
  onAddSetting(engine, SettingsTabKey::safety);
  ASSERT_NE(box("enable-trusted-devices"), nullptr);
  QTest::mouseClick(box("enable-trusted-devices")->box(), Qt::LeftButton);
  settle();
  settle();
  EXPECT_EQ(toasts(), QStringList{"<i>Failed to reach the service</i>"});
  EXPECT_EQ(core.options["enable-trusted-devices"], "N");
  EXPECT_FALSE(box("enable-trusted-devices")->box()->isChecked());
  // The button for managing devices depends on the stored value, so a refused write must not bring
  // it up.
  EXPECT_EQ(find<QPushButton>("Manage trusted devices"), nullptr);
  // Stored: no toast.
  core.failures.clear();
  QTest::mouseClick(box("enable-trusted-devices")->box(), Qt::LeftButton);
  settle();
  settle();
  // The first toast is still listed, so a count of one means that the successful write added none.
  EXPECT_EQ(toasts().size(), 1);
  EXPECT_TRUE(box("enable-trusted-devices")->box()->isChecked());
}

TEST_F(SettingsTabsTest, ChangeIdWaitsForTheRendezvousServer) {
  onAddSetting(engine, SettingsTabKey::safety);
  ASSERT_NE(find<QPushButton>("Change ID"), nullptr);
  EXPECT_FALSE(find<QPushButton>("Change ID")->isEnabled());
  // The button is enabled once the server model has read this status. refreshTick() makes it ask
  // now instead of at its next turn.
  core.answers["main_get_connect_status"] = QString(R"({"status_num":1})");
  page()->server().refreshTick();
  settle();
  settle();
  EXPECT_TRUE(find<QPushButton>("Change ID")->isEnabled());

  core.buildinOptions["disable-change-id"] = "Y";
  reopen(SettingsTabKey::safety);
  // The build option removes the button altogether, unlike a missing connection, which only
  // disables it.
  EXPECT_EQ(find<QPushButton>("Change ID"), nullptr);
}

TEST_F(SettingsTabsTest, NumericOneTimePasswordFollowsTheMethod) {
  core.options["approve-mode"] = "password";
  core.options["verification-method"] = "use-permanent-password";
  onAddSetting(engine, SettingsTabKey::safety);
  // The verification method reaches the page through the server model, so the model is told to
  // read the options again.
  page()->server().updatePasswordModel();
  settle();
  settle();
  ASSERT_NE(box("allow-numeric-one-time-password"), nullptr);
  // The two controls are opposites: with the permanent password the numeric switch is inert and
  // the set button works, and with the temporary one it is the other way round.
  EXPECT_FALSE(box("allow-numeric-one-time-password")->interactive());
  EXPECT_TRUE(find<QPushButton>("Set permanent password")->isEnabled());

  core.options["verification-method"] = "use-temporary-password";
  page()->server().updatePasswordModel();
  settle();
  settle();
  EXPECT_FALSE(find<QPushButton>("Set permanent password")->isEnabled());
  ASSERT_TRUE(box("allow-numeric-one-time-password")->interactive());
  // Clicked only after the method allows it; an inert control would store nothing.
  QTest::mouseClick(box("allow-numeric-one-time-password")->box(), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.options["allow-numeric-one-time-password"], "Y");
}

TEST_F(SettingsTabsTest, DirectAccessPortTakesOnlyPortsAndAppliesAfterAnEdit) {
  core.options["direct-access-port"] = "21118";
  onAddSetting(engine, SettingsTabKey::safety);
  // The port row exists only while direct access is on, so it cannot be looked up before the
  // click.
  EXPECT_EQ(find<QWidget>("directPortRow"), nullptr);
  QTest::mouseClick(box("direct-server")->box(), Qt::LeftButton);
  settle();
  settle();
  EXPECT_EQ(core.options["direct-server"], "Y");
  auto* row = find<QWidget>("directPortRow");
  ASSERT_NE(row, nullptr);
  auto* field = row->findChild<QLineEdit*>("field");
  auto* apply = row->findChild<QPushButton*>("Apply");
  EXPECT_EQ(field->text(), "21118");
  // The field holds the stored port, so there is nothing to apply until it is edited.
  EXPECT_FALSE(apply->isEnabled());
  struct Case {
    const char* typed;
    const char* shown;
  };
  // Each key is checked as it is typed. For "65536" the last 6 would pass 65535 and is refused,
  // leaving "6553". For "070" nothing may follow a leading zero, leaving "0". For "x1" the letter
  // is refused, leaving "1".
  for (const Case& c : {Case{"65535", "65535"}, Case{"65536", "6553"}, Case{"070", "0"}, Case{"x1", "1"}}) {
    field->clear();
    QTest::keyClicks(field, c.typed);
    EXPECT_EQ(field->text(), c.shown) << c.typed;
  }
  // The last case left "1" in the field, which is a port and differs from the stored 21118.
  EXPECT_TRUE(apply->isEnabled());
  field->clear();
  QTest::keyClicks(field, "8080");
  QTest::mouseClick(apply, Qt::LeftButton);
  settle();
  EXPECT_EQ(core.options["direct-access-port"], "8080");
  // Once stored, the field matches the option again and Apply goes back to disabled.
  EXPECT_FALSE(apply->isEnabled());

  // The timeout row follows its own switch the same way.
  EXPECT_EQ(find<QWidget>("autoDisconnectRow"), nullptr);
  QTest::mouseClick(box("allow-auto-disconnect")->box(), Qt::LeftButton);
  settle();
  settle();
  ASSERT_NE(find<QWidget>("autoDisconnectRow"), nullptr);
  // The placeholder shows the timeout that stands in the row while no value has been entered.
  EXPECT_EQ(find<QWidget>("autoDisconnectRow")->findChild<QLineEdit*>("field")->placeholderText(), "10");
}

TEST_F(SettingsTabsTest, SecurityRulesReadAndWriteTheirOptions) {
  core.options["id-whitelist"] = ",";
  core.options["enable-lan-discovery"] = "N";
  onAddSetting(engine, SettingsTabKey::safety);
  EXPECT_TRUE(box("enable-lan-discovery")->box()->isChecked());  // reversed: denied
  EXPECT_FALSE(rowBox("idWhitelistRow")->isChecked());           // "," counts as empty
  EXPECT_TRUE(box("keep-awake-during-incoming-sessions")->box()->isChecked());
  EXPECT_EQ(box("allow-only-conn-window-open"), nullptr);  // not installed
  const auto before = dialogs->tags().size();
  // The click only opens the dialog for the list. The box shows whether a list is stored, so it
  // stays unchecked.
  rowBox("idWhitelistRow")->click();
  settle();
  EXPECT_EQ(dialogs->tags().size(), before + 1);
  EXPECT_FALSE(rowBox("idWhitelistRow")->isChecked());
  // This key has no stored value in the test and its box starts checked, so turning it off writes
  // an explicit N.
  QTest::mouseClick(box("keep-awake-during-incoming-sessions")->box(), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.options["keep-awake-during-incoming-sessions"], "N");
}

TEST_F(SettingsTabsTest, NetworkEntriesDividersAndTheSwitchesOfAPrivateServer) {
  // Takes away the server entry, which makes the proxy entry the first one in the card.
  core.buildinOptions["hide-server-settings"] = "Y";
  core.answers["main_is_using_public_server"] = true;
  onAddSetting(engine, SettingsTabKey::network);
  settle();
  auto* card = find<QWidget>("card:Network");
  ASSERT_NE(card, nullptr);
  auto* body = qobject_cast<QVBoxLayout*>(card->layout());
  ASSERT_GE(body->count(), 2);
  EXPECT_EQ(body->itemAt(1)->widget()->objectName(), "proxyEntry");  // no divider above the first
  EXPECT_EQ(find<QWidget>("serverEntry"), nullptr);
  // With the public server these two switches are left out; they return below once the core
  // reports a private one.
  EXPECT_EQ(box("allow-insecure-tls-fallback"), nullptr);
  EXPECT_EQ(box("disable-udp"), nullptr);
  // The core has no translations set here, so the keys themselves appear. The tooltip joins two
  // tips with an empty line between them.
  EXPECT_EQ(box("allow-websocket")->toolTip(), "websocket_tip\n\nserver-oss-not-support-tip");

  core.buildinOptions["hide-server-settings"] = "";
  core.answers["main_is_using_public_server"] = false;
  // Both the hidden entry and the kind of server are read while the tab is built, so the changes
  // need a new page.
  reopen(SettingsTabKey::network);
  settle();
  ASSERT_NE(find<QPushButton>("serverEntry"), nullptr);
  ASSERT_NE(box("allow-insecure-tls-fallback"), nullptr);
  ASSERT_NE(box("disable-udp"), nullptr);
  EXPECT_FALSE(box("disable-udp")->box()->isChecked());
  QTest::mouseClick(box("disable-udp")->box(), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.options["disable-udp"], "Y");
  settle();
  settle();
  // The box is looked up again after the write has settled, so this reads the state the page took
  // from the store.
  EXPECT_TRUE(box("disable-udp")->box()->isChecked());
  QTest::mouseClick(box("disable-udp")->box(), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.options["disable-udp"], "N");
  QTest::mouseClick(box("allow-insecure-tls-fallback")->box(), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.options["allow-insecure-tls-fallback"], "Y");
  const auto before = dialogs->tags().size();
  QTest::mouseClick(find<QPushButton>("serverEntry"), Qt::LeftButton);
  settle();
  EXPECT_EQ(dialogs->tags().size(), before + 1);

  // Each switch with a tip shows a help icon right after its title, carrying the tip.
  page()->resize(900, 600);
  // Visibility and positions count only after the page has been shown and laid out.
  page()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(page()));
  for (const char* key : {"allow-websocket", "allow-insecure-tls-fallback", "disable-udp"}) {
    auto* help = box(key)->findChild<QLabel*>("entryHelp");
    ASSERT_NE(help, nullptr) << key;
    EXPECT_TRUE(help->isVisible()) << key;
    EXPECT_EQ(help->toolTip(), box(key)->toolTip()) << key;
    const QRect title = box(key)->label()->geometry();
    EXPECT_GT(help->geometry().left(), title.right()) << key;
    // The icon must follow the title closely, within 20 pixels of its right edge, and not drift to
    // the far side of the row.
    EXPECT_LT(help->geometry().left(), title.right() + 20) << key;
  }
}

TEST_F(SettingsTabsTest, NetworkSwitchesOfALockedTabShowButDoNotChange) {
  // An installed core locks the tab until it is unlocked, and this case never unlocks it. The
  // stored Y must still be shown, since a locked tab hides no state.
  core.installed = true;
  core.options["disable-udp"] = "Y";
  core.answers["main_is_using_public_server"] = false;
  onAddSetting(engine, SettingsTabKey::network);
  settle();
  ASSERT_NE(box("disable-udp"), nullptr);
  EXPECT_TRUE(box("disable-udp")->box()->isChecked());
  EXPECT_FALSE(box("disable-udp")->interactive());
  EXPECT_FALSE(find<QWidget>("card:Network")->isEnabled());
}

TEST_F(SettingsTabsTest, DisplayDefaultCardsStoreUserDefaultsAndShowWhatIsOffered) {
  // A small store that the lambda below reads and writes by reference, so later changes to it, to
  // the fixed keys and to the hardware list take effect without a new lambda.
  QMap<QString, QString> ud{{"scroll_style", "scrolledge"}, {"codec-preference", "h265"}, {"image_quality", "custom"}};
  QStringList fixed{"edge-scroll-edge-thickness"};
  QString hw = R"({"h264":true})";
  core.answer = [&](const QString& name, const QVariantList& args) -> QVariant {
    const QString k = args.value(0).toString();
    // A key without a value yields an empty string inside a valid QVariant, so it counts as an
    // answer and the core's usual handling is not asked.
    if (name == "main_get_user_default_option") return ud.value(k);
    if (name == "main_set_user_default_option") {
      ud[k] = args.value(1).toString();
      return true;
    }
    if (name == "main_is_option_fixed") return fixed.contains(k);
    if (name == "main_supported_hwdecodings") return hw;
    return {};
  };
  onAddSetting(engine, SettingsTabKey::display);
  auto* edge = find<QSlider>("edgeThickness");
  ASSERT_NE(edge, nullptr);
  EXPECT_EQ(edge->value(), 100);  // unset reads as 100
  // The slider is shown because the scroll style is "scrolledge", but its own option is in the
  // fixed list.
  EXPECT_FALSE(edge->isEnabled());
  EXPECT_NE(find<QWidget>("card:Default trackpad speed"), nullptr);
  EXPECT_NE(find<QRadioButton>("h264"), nullptr);
  EXPECT_EQ(find<QRadioButton>("h265"), nullptr);
  // The stored preference is h265, which the hardware list does not offer. No other codec may be
  // shown as chosen in its place.
  for (const char* c : {"auto", "vp8", "vp9", "av1", "h264"}) EXPECT_FALSE(find<QRadioButton>(c)->isChecked()) << c;
  // The comma makes settle() run before the lookup, which goes to the page directly because this
  // widget is found by type and not by name.
  EXPECT_NE((settle(), page()->findChild<CustomImageQualityWidget*>()), nullptr);

  find<QRadioButton>("adaptive")->click();
  settle();
  settle();
  EXPECT_EQ(ud["view_style"], "adaptive");
  EXPECT_TRUE(find<QRadioButton>("adaptive")->isChecked());
  find<QRadioButton>("scrollbar")->click();
  settle();
  settle();
  // Another scroll style has no edge, so the thickness slider leaves with the rebuild.
  EXPECT_EQ(find<QSlider>("edgeThickness"), nullptr);

  // A fixed quality greys its rows; an unreadable hardware list keeps the software codecs.
  fixed << "image_quality";
  ud["image_quality"] = "best";
  hw = "not json";
  reopen(SettingsTabKey::display);
  EXPECT_FALSE(find<QRadioButton>("custom")->isEnabled());
  EXPECT_TRUE(find<QRadioButton>("best")->isChecked());
  // The custom quality controls belong to "custom" alone, and the stored quality is now "best".
  EXPECT_EQ((settle(), page()->findChild<CustomImageQualityWidget*>()), nullptr);
  EXPECT_EQ(find<QRadioButton>("h264"), nullptr);
  EXPECT_NE(find<QRadioButton>("av1"), nullptr);
  // The lambda refers to locals of this test, so it is removed before they go out of scope;
  // teardown may still call the core.
  core.answer = {};
}

TEST_F(SettingsTabsTest, KeyboardModeCardOnlyForAnInputSourceOtherThanTheUis) {
  struct Case {
    const char* sources;
    bool shown;
  };
  // The list is JSON pairs. An empty text, broken JSON and a list with just "Input source 2" give
  // no card. In the last case the empty pair is skipped and "Input source 1" is enough to show it.
  for (const Case& c : {Case{"", false}, Case{"[[\"Input source 2\",\"a\"]]", false}, Case{"{bad", false},
                        Case{"[[], [\"Input source 1\",\"b\"]]", true}}) {
    core.answers["main_supported_input_source"] = QString(c.sources);
    EXPECT_EQ(shouldShowKeyboardModeSetting(engine), c.shown) << c.sources;
  }
  // The sources of the last case still apply, so the card is there when the tab opens.
  core.answers["main_get_user_default_option"] = QString("map");
  onAddSetting(engine, SettingsTabKey::display);
  auto* mode = find<QComboBox>("keyboardMode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->currentText(), "Map mode");
  // Emits the signal that a choice by the user would send. Entry 1 stands for "translate", entry 0
  // being the map mode shown above.
  mode->activated(1);
  settle();
  EXPECT_EQ(core.argsOf("main_set_user_default_option").back(), (QVariantList{"keyboard_mode", "translate"}));
}

TEST_F(SettingsTabsTest, GeneralThemeLanguageCodecAndRecordingCards) {
  core.localOptions["lang"] = "xx";  // no longer listed
  // The code "en" comes twice. It keeps its first place but takes the later name, so the list
  // shows "English (US)" once, ahead of the third entry.
  core.answers["main_get_langs"] = QString(R"j([["en","English"],["fr","<b>Fr</b>"],["en","English (US)"]])j");
  core.answers["main_has_dadodur"] = true;
  core.answers["main_video_save_directory"] = QString("/nonexistent/rec");
  onAddSetting(engine);
  settle();
  auto* lang = find<QComboBox>("language");
  ASSERT_NE(lang, nullptr);
  // A stored language that is not in the list falls back to the default entry instead of leaving
  // the box blank.
  EXPECT_EQ(lang->currentText(), "Default");
  QStringList shown;
  for (int i = 0; i < lang->count(); ++i) shown << lang->itemText(i);
  EXPECT_EQ(shown, (QStringList{"Default", "English (US)", "<b>Fr</b>"}));
  // Entry 0 is the default, so entry 2 is the one with the code "fr". The code is stored, not the
  // label.
  lang->activated(2);
  settle();
  EXPECT_EQ(core.localOptions["lang"], "fr");
  settle();
  EXPECT_EQ(core.argsOf("main_change_language").back(), QVariantList{"fr"});

  find<QRadioButton>("dark")->click();
  settle();
  EXPECT_EQ(core.localOptions["theme"], "dark");
  EXPECT_TRUE(find<QRadioButton>("dark")->isChecked());

  ASSERT_NE(box("enable-dadodur"), nullptr);
  // Stored as off, so that the click below turns the option on; that is when main_check_dadodur
  // has to be called.
  core.options["enable-dadodur"] = "N";
  reopen(SettingsTabKey::general);
  QTest::mouseClick(box("enable-dadodur")->box(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(core.names().contains("main_check_dadodur"));

  EXPECT_EQ(find<QPushButton>("recordingDirectory")->text(), "/nonexistent/rec");
  EXPECT_FALSE(find<QPushButton>("recordingDirectory")->isEnabled());  // not there: no link
  EXPECT_TRUE(find<QPushButton>("changeRecordingDirectory")->isEnabled());
  EXPECT_TRUE(find<QWidget>("card:Wayland")->isHidden());
}

TEST_F(SettingsTabsTest, GeneralAudioInputAndTheRecordingFolder) {
  core.answers["main_get_sound_inputs"] = QStringList{};
  QTemporaryDir rec;
  // An existing folder, unlike the path in the previous case, so its button works as a link.
  core.answers["main_video_save_directory"] = rec.path();
  onAddSetting(engine);
  settle();
  settle();
  EXPECT_TRUE(find<QWidget>("card:Audio Input Device")->isHidden());  // no device: no card
  EXPECT_TRUE(find<QPushButton>("recordingDirectory")->isEnabled());
  QTest::mouseClick(find<QPushButton>("recordingDirectory"), Qt::LeftButton);
  EXPECT_EQ(opened, QStringList{QUrl::fromLocalFile(rec.path()).toString()});

  QTest::mouseClick(find<QPushButton>("changeRecordingDirectory"), Qt::LeftButton);
  // A guarded pointer, because the rebuild after a new folder is stored can delete the picker
  // together with its button.
  QPointer<QFileDialog> picker = find<QFileDialog>("recordingDirectoryPicker");
  ASSERT_NE(picker, nullptr);
  // Sends the picker's own signal instead of operating the dialog. The folder does not exist, and
  // its path is stored all the same.
  emit picker->fileSelected(rec.path() + "/new");
  settle();
  EXPECT_EQ(core.localOptions["video-save-directory"], rec.path() + "/new");
  if (picker) picker->reject();  // the rebuild took it with its button

  core.answers["main_get_sound_inputs"] = QStringList{"Mic A", "Mic B"};
  // The sound devices are asked for when the tab is built, so the new list needs a new page.
  reopen(SettingsTabKey::general);
  settle();
  settle();
  EXPECT_FALSE(find<QWidget>("card:Audio Input Device")->isHidden());
  auto* device = find<QComboBox>("audioDevice");
  ASSERT_NE(device, nullptr);
  device->activated(1);
  settle();
  EXPECT_EQ(core.options["audio-input"], "Mic B");
}

// Where the core captures the system's own sound, that entry leads the
// list, stands for an empty "audio-input" and is stored as empty.
TEST_F(SettingsTabsTest, GeneralAudioInputLeadsWithTheSystemSound) {
  core.answers["main_get_sound_inputs"] = QStringList{"Mic A"};
  core.answers["main_audio_support_loopback"] = true;
  // The entry's label is translated, while the value it stores must not depend on the language.
  core.translations["System Sound"] = "Son du système";
  core.options["audio-input"] = "Mic A";
  onAddSetting(engine);
  settle();
  settle();
  auto* device = find<QComboBox>("audioDevice");
  ASSERT_NE(device, nullptr);
  // The system entry and the one microphone, which makes index 0 the system's sound.
  ASSERT_EQ(device->count(), 2);
  EXPECT_EQ(device->itemText(0), "Son du système");
  EXPECT_EQ(device->currentText(), "Mic A");
  device->activated(0);
  settle();
  EXPECT_EQ(core.options["audio-input"], "");
  reopen(SettingsTabKey::general);
  settle();
  settle();
  // The empty option now selects the system entry, the reverse of what the choice above stored.
  EXPECT_EQ(find<QComboBox>("audioDevice")->currentText(), "Son du système");
  // Without loopback capture the entry is absent and an empty choice matches nothing.
  core.answers["main_audio_support_loopback"] = false;
  reopen(SettingsTabKey::general);
  settle();
  settle();
  device = find<QComboBox>("audioDevice");
  EXPECT_EQ(device->count(), 1);
  EXPECT_EQ(device->itemText(0), "Mic A");
}

TEST_F(SettingsTabsTest, GeneralOtherRowsWithTheirOwnStores) {
  // The switch for the minimised toolbar is offered only while this one is on, so it is set before
  // the page opens.
  core.localOptions["allow-monitor-switch-main-toolbar"] = "Y";
  core.answers["main_get_use_texture_render"] = true;
  onAddSetting(engine);
  ASSERT_NE(box("use-texture-render"), nullptr);
  EXPECT_TRUE(box("use-texture-render")->box()->isChecked());
  QTest::mouseClick(box("use-texture-render")->box(), Qt::LeftButton);
  // Read straight after the click: this local option is written without waiting for a reply.
  EXPECT_EQ(core.localOptions["use-texture-render"], "N");

  // The wallpaper row only where the core can remove it.
  EXPECT_TRUE(find<QWidget>("wallpaperRow")->isHidden());
  EXPECT_EQ(box("allow-remove-wallpaper"), nullptr);

  // Turning the main-toolbar switch off also turns off, and removes, the minimised one.
  core.localOptions["allow-monitor-switch-min-toolbar"] = "Y";
  // Both switches are present at this point; the click on the first must take the second with it,
  // in the store and on the page.
  ASSERT_NE(box("allow-monitor-switch-min-toolbar"), nullptr);
  QTest::mouseClick(box("allow-monitor-switch-main-toolbar")->box(), Qt::LeftButton);
  settle();
  settle();
  EXPECT_EQ(core.localOptions["allow-monitor-switch-min-toolbar"], "");  // an "allow-" key's false
  EXPECT_EQ(box("allow-monitor-switch-min-toolbar"), nullptr);

  // Asking for a note needs an account: without one the login opens and nothing is stored.
  HttpService http{engine, nullptr};
  // Declared after the service it refers to, so it is destroyed before it.
  UserModel user{engine, http};
  // The engine gets a bare pointer to a local object, so the entry has to be erased before the
  // test returns.
  putInstance(engine, kUserModelTag, &user);
  const auto before = dialogs->tags().size();
  QTest::mouseClick(box("allow-ask-for-note")->box(), Qt::LeftButton);
  settle();
  EXPECT_EQ(dialogs->tags().size(), before + 1);
  // The key must be missing altogether, not merely hold an "off" value.
  EXPECT_FALSE(core.localOptions.contains("allow-ask-for-note"));
  dialogs->dismissAll();
  settle();
  engine.instanceStore.erase(kUserModelTag);
}

TEST_F(SettingsTabsTest, TheWallpaperRowWhereTheCoreCanRemoveItAndItsTest) {
  core.answers["main_support_remove_wallpaper"] = true;
  onAddSetting(engine);
  settle();
  ASSERT_NE(box("allow-remove-wallpaper"), nullptr);
  // The test button belongs to the switched-on state and comes with the rebuild after the click.
  EXPECT_EQ(find<QPushButton>("testWallpaper"), nullptr);
  QTest::mouseClick(box("allow-remove-wallpaper")->box(), Qt::LeftButton);
  settle();
  settle();
  // Several rounds, because the write, the reading back and the rebuilt row follow one another.
  settle();
  EXPECT_EQ(core.options["allow-remove-wallpaper"], "Y");
  ASSERT_NE(find<QPushButton>("testWallpaper"), nullptr);
  QTest::mouseClick(find<QPushButton>("testWallpaper"), Qt::LeftButton);
  EXPECT_EQ(core.argsOf("main_test_wallpaper").back(), QVariantList{5});
}

TEST_F(SettingsTabsTest, ShortcutsCardSeedsBindingsAndOffersPassThroughWhileOn) {
  // The default bindings that the first switching-on puts into the store.
  core.answers["main_get_default_keyboard_shortcuts"] = QString("[]");
  onAddSetting(engine);
  ASSERT_NE(find<OptionCheckBox>("shortcutsEnabled"), nullptr);
  EXPECT_EQ(find<OptionCheckBox>("shortcutsPassThrough"), nullptr);
  QTest::mouseClick(find<OptionCheckBox>("shortcutsEnabled")->box(), Qt::LeftButton);
  settle();
  settle();
  // The whole card keeps its state in one JSON object under one local option, so both switches
  // have to change their own field and keep the others.
  const QJsonObject stored = QJsonDocument::fromJson(core.localOptions["keyboard-shortcuts"].toUtf8()).object();
  EXPECT_TRUE(stored.value("enabled").toBool());
  EXPECT_TRUE(stored.contains("bindings"));
  ASSERT_NE(find<OptionCheckBox>("shortcutsPassThrough"), nullptr);
  QTest::mouseClick(find<OptionCheckBox>("shortcutsPassThrough")->box(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(QJsonDocument::fromJson(core.localOptions["keyboard-shortcuts"].toUtf8()).object().value("pass_through").toBool());
  EXPECT_TRUE(find<OptionCheckBox>("shortcutsPassThrough")->box()->isChecked());

  // Its help icon: the tip after a 250 ms hover, for 6 s; a tap shows it at
  // once and leaves the check box alone; leaving hides it.
  auto* icon = find<OptionCheckBox>("shortcutsPassThrough")->findChild<InfoTooltipIcon*>();
  ASSERT_NE(icon, nullptr);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(icon, &enter);
  // One millisecond short of the delay there is no tip, and the next one brings it, which pins the
  // limit exactly.
  clock.advance(InfoTooltipIcon::kHoverMs - 1);
  EXPECT_EQ(icon->tip(), nullptr);
  clock.advance(1);
  ASSERT_NE(icon->tip(), nullptr);
  EXPECT_EQ(icon->tip()->text(), "shortcut-passthrough-tip");
  EXPECT_TRUE(icon->tip()->isVisible());
  // The tip goes by itself after its time, although the pointer has not left.
  clock.advance(InfoTooltipIcon::kShowMs);
  EXPECT_EQ(icon->tip(), nullptr);
  QCoreApplication::sendEvent(icon, &leave);
  QCoreApplication::sendEvent(icon, &enter);  // a short hover shows nothing
  clock.advance(100);
  QCoreApplication::sendEvent(icon, &leave);
  // Far beyond the hover delay: leaving after 100 ms must have cancelled the pending tip, not just
  // postponed it.
  clock.advance(1000);
  EXPECT_EQ(icon->tip(), nullptr);
  QTest::mouseClick(icon, Qt::LeftButton);
  ASSERT_NE(icon->tip(), nullptr);
  // The icon sits inside the check box control, so its click must not pass through and switch the
  // option off.
  EXPECT_TRUE(find<OptionCheckBox>("shortcutsPassThrough")->box()->isChecked());
  QCoreApplication::sendEvent(icon, &leave);
  EXPECT_EQ(icon->tip(), nullptr);
}

TEST_F(SettingsTabsTest, AWaylandSelectionCanBeClearedAndAFailureIsShown) {
  QString clearAnswer = "Failed to clear";
  core.answer = [&](const QString& name, const QVariantList& args) -> QVariant {
    // One call serves two purposes, told apart by its second argument: "get" returns a stored
    // token, which makes the card appear, and "clear" returns an error text.
    if (name != "main_handle_wayland_screencast_restore_token") return {};
    return args.value(1).toString() == "get" ? QString("token") : clearAnswer;
  };
  onAddSetting(engine);
  settle();
  ASSERT_FALSE(find<QWidget>("card:Wayland")->isHidden());
  QTest::mouseClick(find<QPushButton>("clearWayland"), Qt::LeftButton);
  settle();
  // The first dialog only asks; the token is cleared after its OK.
  ASSERT_EQ(dialogs->tags().size(), 1u);
  QTest::mouseClick(button(dialogs->tags().back(), "OK"), Qt::LeftButton);
  settle();
  settle();
  EXPECT_EQ(core.argsOf("main_handle_wayland_screencast_restore_token").back(),
            (QVariantList{"wayland-restore-token", "clear"}));
  // Still one dialog, but a different one: the question has closed and the error has taken its
  // place.
  ASSERT_EQ(dialogs->tags().size(), 1u);
  EXPECT_TRUE(dialogs->tags().back().contains("Error")) << dialogs->tags().back().toStdString();
  // Removed because the lambda refers to a local of this test.
  core.answer = {};
}

TEST_F(SettingsTabsTest, AccountFollowsTheLoggedInUserLive) {
  HttpService http{engine, nullptr};
  UserModel user{engine, http};
  // The account tab finds the user model through the engine, so it is registered before the tab
  // opens and erased at the end.
  putInstance(engine, kUserModelTag, &user);
  onAddSetting(engine, SettingsTabKey::account);
  ASSERT_NE(find<QPushButton>("accountAction"), nullptr);
  EXPECT_EQ(find<QPushButton>("accountAction")->text(), "Login");
  EXPECT_EQ(find<QWidget>("useInfo"), nullptr);

  struct Case {
    const char* display;
    const char* label;
    const char* shownName;
  };
  // A display name that differs from the user name is followed by the user name in brackets. When
  // both are "bob", the button shows it once.
  for (const Case& c : {Case{"<b>Bob</b>", "Logout (<b>Bob</b> (@bob))", "<b>Bob</b>"}, Case{"bob", "Logout (bob)", "bob"}}) {
    // Hands a login answer straight to the model, so the page must follow the model's change
    // without being reopened.
    ASSERT_TRUE(user.getLoginResponseFromAuthBody(QJsonObject{
        {"type", "access_token"},
        {"access_token", "t"},
        {"user", QJsonObject{{"name", "bob"}, {"display_name", c.display}}}}));
    settle();
    EXPECT_EQ(find<QPushButton>("accountAction")->text(), c.label);
    ASSERT_NE(find<QLabel>("displayName"), nullptr);
    EXPECT_EQ(find<QLabel>("displayName")->text(), c.shownName);
    EXPECT_EQ(find<QLabel>("displayName")->textFormat(), Qt::PlainText);
    EXPECT_EQ(find<QLabel>("userName")->text(), "@bob");
  }
  // Names come from outside, so texts made to break a line, a layout or a reading order must come
  // out as one plain, bounded line.
  for (const HostileText& h : hostileTexts()) {
    ASSERT_TRUE(user.getLoginResponseFromAuthBody(QJsonObject{
        {"type", "access_token"},
        {"access_token", "t"},
        {"user", QJsonObject{{"name", h.text}, {"display_name", "Bob " + h.text}}}}));
    settle();
    const QString label = find<QPushButton>("accountAction")->text();
    // The limits follow from the text around a name: the button may be ten characters longer than
    // a bare name, and the user name one longer for its "@".
    expectPlainLine(label, kMaxForeignTextLength + 10, h);
    EXPECT_TRUE(unframed(label).startsWith("Logout (Bob ")) << h.why;
    expectPlainLine(find<QLabel>("displayName")->text(), kMaxForeignTextLength, h);
    expectPlainLine(find<QLabel>("userName")->text(), kMaxForeignTextLength + 1, h);
  }
  // Logging out must bring back the login button and remove the user's row on the same page.
  user.reset(false);
  settle();
  settle();
  EXPECT_EQ(find<QPushButton>("accountAction")->text(), "Login");
  EXPECT_EQ(find<QWidget>("useInfo"), nullptr);
  engine.instanceStore.erase(kUserModelTag);
}

TEST_F(SettingsTabsTest, AboutLinksOpenThePagesAndTheLicence) {
  // The jump below covers years, and a waiting timer would fire during it, so none may be pending.
  ASSERT_EQ(clock.pending(), 0u);
  // Moves the clock to the middle of 2031 before the tab opens, because the rights line takes its
  // year from it. A date in June keeps the year the same in any time zone.
  clock.advance(QDateTime(QDate(2031, 6, 1), QTime(12, 0)).toMSecsSinceEpoch() - clock.nowMs());
  onAddSetting(engine, SettingsTabKey::about);
  QTest::mouseClick(find<QPushButton>("Privacy Statement"), Qt::LeftButton);
  QTest::mouseClick(find<QPushButton>("Website"), Qt::LeftButton);
  // Each button hands its address to the opener, in the order of the clicks.
  EXPECT_EQ(opened, (QStringList{kPrivacyStatementUrl, kWebsiteUrl}));
  // In the language of the page's other texts.
  auto* licenses = find<QPushButton>("Licenses");
  ASSERT_NE(licenses, nullptr);
  EXPECT_EQ(licenses->text(), "Licenses");
  QTest::mouseClick(licenses, Qt::LeftButton);
  settle();
  // The licence opens as a dialog inside the application and not as an outside link.
  EXPECT_TRUE(dialogs->existing(kLicensesDialogTag));
  EXPECT_TRUE(find<QLabel>("rights")->text().contains("2031"));
}

}  // namespace
}  // namespace veltrano::ui::testing
