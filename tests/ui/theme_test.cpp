#include "tests/ui/ui_fixture.hpp"
#include "ui/common/theme.hpp"

namespace veltrano::ui::testing {
namespace {

using ThemeTest = UiFixture;

TEST_F(ThemeTest, OnlyExactLightOrDarkReadAsThemselves) {
  for (auto [stored, mode] : {std::pair{"light", ThemeMode::light}, {"dark", ThemeMode::dark},
                              {"Light", ThemeMode::system}, {"", ThemeMode::system}, {"system", ThemeMode::system}}) {
    core.localOptions["theme"] = stored;
    EXPECT_EQ(MyTheme::getThemeModePreference(engine), mode) << stored;
  }
}

TEST_F(ThemeTest, MainWindowStoresTheChoiceAndTellsTheCore) {
  for (bool custom : {false, true}) {
    core.customClient = custom;
    engine.customClient.reset();
    core.log.clear();
    MyTheme::changeDarkMode(engine, ThemeMode::system);
    EXPECT_EQ(core.changes(), (QStringList{QString("main_set_local_option theme=") + (custom ? "system" : ""),
                                           "main_change_theme system"}));
    EXPECT_EQ(MyTheme::getThemeModePreference(engine), ThemeMode::system);
  }
  core.log.clear();
  MyTheme::changeDarkMode(engine, ThemeMode::dark);
  EXPECT_EQ(core.changes(), (QStringList{"main_set_local_option theme=dark", "main_change_theme dark"}));
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#18191E"));
  MyTheme::changeDarkMode(engine, ThemeMode::light);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#FFFFFF"));
}

TEST_F(ThemeTest, AnotherWindowOnlyAppliesTheMode) {
  engine.currentDesktopType = DesktopType::remote;
  MyTheme::changeDarkMode(engine, ThemeMode::dark);
  EXPECT_TRUE(core.changes().isEmpty());
  EXPECT_TRUE(MyTheme::current().dark);
  MyTheme::changeDarkMode(engine, ThemeMode::light);
}

TEST(ThemeSets, LerpAtOneGivesTheOtherSet) {
  const auto& light = MyTheme::lightTheme();
  const auto& dark = MyTheme::darkTheme();
  EXPECT_EQ(light.color.lerp(dark.color, 1.0), dark.color);
  EXPECT_EQ(light.color.lerp(dark.color, 0.0), light.color);
  EXPECT_EQ(light.tabbar.lerp(dark.tabbar, 1.0), dark.tabbar);
  EXPECT_EQ(light.tabbar.unselectedTextColor, QColor("#707070"));
  EXPECT_EQ(dark.tabbar.unselectedTextColor, QColor("#C0C0C0"));
}

}  // namespace
}  // namespace veltrano::ui::testing
