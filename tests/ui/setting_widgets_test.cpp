// The trackpad speed and image quality controls with their debounced
// stores, the per-session defaults' rules, and the two session dialogs.
#include <QLabel>
#include <QTest>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/widgets/session_setting_dialogs.hpp"
#include "ui/common/widgets/setting_widgets.hpp"

namespace veltrano::ui::testing {
namespace {

class SettingWidgetsTest : public UiFixture {
 protected:
  SettingWidgetsTest() { window->show(); }
  QStringList stored(const QString& name) {
    QStringList out;
    for (const auto& a : core.argsOf(name)) {
      QStringList parts;
      for (const auto& v : a) parts << v.toString();
      out << parts.join('=');
    }
    return out;
  }
  QWidget* top() {
    settle();
    return dialogs->tags().isEmpty() ? nullptr : dialogs->view(dialogs->tags().back());
  }
  QStringList toasts() {
    QStringList out;
    for (auto* l : window->findChildren<QLabel*>("toast")) out << l->text();
    return out;
  }
};

TEST_F(SettingWidgetsTest, TrackpadSpeedIsClampedOnSubmitAndStoredASecondLater) {
  core.answers["main_get_user_default_option"] = QString("abc");
  std::unique_ptr<TrackpadSpeedWidget> w(trackpadSpeedSetting(engine));
  EXPECT_EQ(w->field()->text(), "100");
  w->field()->selectAll();
  QTest::keyClicks(w->field(), "5");
  EXPECT_EQ(w->slider()->value(), 100);  // 5 is out of range: nothing changes
  QTest::keyClick(w->field(), Qt::Key_Return);
  EXPECT_EQ(w->field()->text(), "10");
  EXPECT_EQ(w->slider()->value(), 10);
  clock.advance(999);
  EXPECT_TRUE(stored("main_set_user_default_option").isEmpty());
  clock.advance(1);
  EXPECT_EQ(stored("main_set_user_default_option"), QStringList{"trackpad-speed=10"});
  // Typing moves the slider at once but stores nothing.
  w->field()->selectAll();
  QTest::keyClicks(w->field(), "500");
  EXPECT_EQ(w->slider()->value(), 500);
  clock.advance(5000);
  EXPECT_EQ(stored("main_set_user_default_option").size(), 1);
  w->slider()->setValue(700);
  w->slider()->setValue(710);
  clock.advance(1000);
  EXPECT_EQ(stored("main_set_user_default_option").last(), "trackpad-speed=710");
}

TEST_F(SettingWidgetsTest, QualityOfMoreThanAHundredOpensWithMoreAndDropsToAHundred) {
  core.answer = [](const QString& name, const QVariantList& args) -> QVariant {
    if (name != "main_get_user_default_option") return {};
    return args.value(0).toString() == "custom_image_quality" ? QString("1500") : QString("240");
  };
  std::unique_ptr<CustomImageQualityWidget> w(customImageQualitySetting(engine));
  EXPECT_TRUE(w->more()->isChecked());
  EXPECT_EQ(w->quality(), 1500);
  EXPECT_EQ(w->fps(), 30);  // 240 is out of range
  EXPECT_EQ(w->findChild<QLabel*>("qualityValue")->text(), "1500%");
  w->more()->setChecked(false);
  EXPECT_EQ(w->qualitySlider()->maximum(), 100);
  EXPECT_EQ(w->quality(), 100);
  clock.advance(1000);
  EXPECT_EQ(stored("main_set_user_default_option"), QStringList{"custom_image_quality=100.0"});
  // Without the extended range a stored 1500 opens at 50.
  CustomImageQualityWidget narrow(engine, {.onFps = {}, .onQuality = {}, .showFps = false, .allowMore = false,
                                           .initialFps = 30, .initialQuality = 1500});
  EXPECT_EQ(narrow.quality(), 50);
  EXPECT_EQ(narrow.more(), nullptr);
  EXPECT_FALSE(narrow.qualitySlider()->isEnabled());
}

TEST_F(SettingWidgetsTest, OtherDefaultsReadAndWriteByTheirKind) {
  EXPECT_EQ(otherDefaultSettings().size(), 20u);
  EXPECT_EQ(otherDefaultSettings().back().second, "allow-terminal-clipboard-write");
  core.answers["is_disable_settings"] = true;
  EXPECT_TRUE(isOtherDefaultSettingReadOnly(engine, "allow-terminal-clipboard-write"));
  EXPECT_FALSE(isOtherDefaultSettingReadOnly(engine, "view_only"));
  setOtherDefaultSettingOption(engine, "allow-terminal-clipboard-write", "x");
  setOtherDefaultSettingOption(engine, "view_only", "Y");
  EXPECT_EQ(core.localOptions.value("allow-terminal-clipboard-write"), "N");
  EXPECT_EQ(stored("main_set_user_default_option"), QStringList{"view_only=Y"});
}

TEST_F(SettingWidgetsTest, TheTrackpadDialogRefusesOutOfRangeAndSendsOnlyAChange) {
  int updated = 0;
  const SessionDialogContext s{engine, *dialogs, QByteArray("session-id-bytes")};
  trackpadSpeedDialog(s, 100, [&](int v) { updated = v; });
  auto* field = top()->findChild<QLineEdit*>("trackpadField");
  field->selectAll();
  QTest::keyClicks(field, "1001");
  QTest::mouseClick(top()->findChild<QPushButton*>("OK"), Qt::LeftButton);
  ASSERT_FALSE(toasts().isEmpty());
  EXPECT_EQ(toasts().last(), "Invalid format: 10-1000");
  EXPECT_TRUE(window->findChildren<QLabel*>("toast").last()->styleSheet().contains("#F44336"));
  EXPECT_FALSE(dialogs->tags().isEmpty());
  field->selectAll();
  QTest::keyClicks(field, "250");
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(core.argsOf("session_set_trackpad_speed"), (std::vector<QVariantList>{{QByteArray("session-id-bytes"), 250}}));
  EXPECT_EQ(updated, 250);
  EXPECT_TRUE(dialogs->tags().isEmpty());
  trackpadSpeedDialog(s, 100, {});
  QTest::mouseClick(top()->findChild<QPushButton*>("OK"), Qt::LeftButton);  // unchanged
  settle();
  EXPECT_EQ(core.argsOf("session_set_trackpad_speed").size(), 1u);
  EXPECT_TRUE(dialogs->tags().isEmpty());
}

TEST_F(SettingWidgetsTest, AFailedTrackpadSaveIsToldAndKeepsTheDialogOpenForAnotherTry) {
  LogCapture log;
  int updated = 0;
  core.failures["session_set_trackpad_speed"] = "no such session";
  const SessionDialogContext s{engine, *dialogs, QByteArray("session-id-bytes")};
  trackpadSpeedDialog(s, 100, [&](int v) { updated = v; });
  auto* field = top()->findChild<QLineEdit*>("trackpadField");
  field->selectAll();
  QTest::keyClicks(field, "300");
  QTest::mouseClick(top()->findChild<QPushButton*>("OK"), Qt::LeftButton);
  settle();
  EXPECT_TRUE(log.has("Failed to save trackpad speed: no such session"));
  ASSERT_FALSE(toasts().isEmpty());
  EXPECT_EQ(toasts().last(), "Failed");
  EXPECT_TRUE(window->findChildren<QLabel*>("toast").last()->styleSheet().contains("#F44336"));
  ASSERT_FALSE(dialogs->tags().isEmpty());
  EXPECT_EQ(updated, 0);
  EXPECT_TRUE(top()->findChild<QPushButton*>("OK")->isEnabled());
  EXPECT_TRUE(top()->findChild<QPushButton*>("Cancel")->isEnabled());
  // The second try, once the core takes it, closes as a save.
  core.failures.clear();
  QTest::mouseClick(top()->findChild<QPushButton*>("OK"), Qt::LeftButton);
  settle();
  EXPECT_EQ(core.argsOf("session_set_trackpad_speed").size(), 2u);
  EXPECT_EQ(updated, 300);
  EXPECT_TRUE(dialogs->tags().isEmpty());
}

TEST_F(SettingWidgetsTest, TheQualityDialogSendsTheInitialValuesOnClose) {
  core.answers["session_get_custom_image_quality"] = QVariantList{1500};
  core.answers["session_get_option"] = QString("abc");
  core.answers["main_is_using_public_server"] = false;
  const SessionDialogContext s{engine, *dialogs, QByteArray("session-id-bytes")};
  customImageQualityDialog(s, {.version = "1.3.0", .direct = false});
  for (int i = 0; i < 5; ++i) settle();
  auto* w = top()->findChild<CustomImageQualityWidget*>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->quality(), 1500);
  EXPECT_NE(w->fpsSlider(), nullptr);
  QTest::mouseClick(top()->findChild<QPushButton*>("Close"), Qt::LeftButton);
  settle();
  EXPECT_EQ(stored("session_set_custom_image_quality"), QStringList{"session-id-bytes=1500"});
  EXPECT_EQ(stored("session_set_custom_fps"), QStringList{"session-id-bytes=30"});
  EXPECT_TRUE(dialogs->tags().isEmpty());
  // Relayed over the public server: no frame rate and a range up to 100.
  core.answers["main_is_using_public_server"] = true;
  customImageQualityDialog(s, {.version = "1.3.0", .direct = false});
  for (int i = 0; i < 5; ++i) settle();
  w = top()->findChild<CustomImageQualityWidget*>();
  EXPECT_EQ(w->fpsSlider(), nullptr);
  EXPECT_EQ(w->quality(), 50);
  w->qualitySlider()->setValue(75);
  clock.advance(1000);
  EXPECT_EQ(stored("session_set_custom_image_quality").last(), "session-id-bytes=75");
  EXPECT_EQ(stored("session_set_custom_fps").size(), 1);
}

}  // namespace
}  // namespace veltrano::ui::testing
