// The option and theme functions that reach the host, over the real window
// host: the frame theme after a theme change, the main window after the
// administrator prompt, and the window's own input source.
#include <QWidget>

#include "tests/ui/shell_fixture.hpp"
#include "ui/common/options.hpp"
#include "ui/common/theme.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/common/multi_window_manager.hpp"

namespace veltrano::ui {
namespace {

using testing::Shell;

// The themes the host was asked to give the window frames, in order.
QStringList frameThemes(const testing::TestHost& host) {
  QStringList out;
  for (qsizetype i = 0; i < host.platformCalls.size(); ++i) {
    if (host.platformCalls[i] == QLatin1String("setWindowTheme"))
      out << host.platformArgs[i].value("themeName").toString();
  }
  return out;
}

TEST(ShellTheme, TheMainWindowsThemeChangeGivesTheFramesTheChosenAppearance) {
  Shell s;
  UiEngine& e = s.start({});
  MyTheme::changeDarkMode(e, ThemeMode::dark);
  MyTheme::changeDarkMode(e, ThemeMode::system);  // nothing is asked for system
  MyTheme::changeDarkMode(e, ThemeMode::light);
  EXPECT_EQ(frameThemes(s.host), (QStringList{"dark", "light"}));
  EXPECT_EQ(s.core->changes().filter("main_change_theme"),
            (QStringList{"main_change_theme dark", "main_change_theme system", "main_change_theme light"}));
  // Another window follows the theme event and asks the host nothing.
  UiEngine& other = s.openWindow(R"({"type":2,"id":"8"})");
  EXPECT_TRUE(other.platformFFI().tryHandle(QJsonObject{{"name", "theme"}, {"dark", "dark"}}));
  EXPECT_EQ(frameThemes(s.host), (QStringList{"dark", "light"}));
  MyTheme::changeDarkMode(e, ThemeMode::light);
}

TEST(ShellOptions, TheMainWindowIsShownAgainAfterTheAdministratorPrompt) {
  for (const bool granted : {false, true}) {
    Shell s;
    s.core->installed = true;
    s.core->superUser = granted;
    UiEngine& e = s.start({});
    QWidget* w = e.window();
    ASSERT_NE(w, nullptr);
    w->hide();
    start_service(e, true);
    QCoreApplication::sendPostedEvents();  // the prompt answers later
    EXPECT_TRUE(w->isVisible()) << granted;
    EXPECT_TRUE(e.manager().activeWindows().contains(0)) << granted;
    // A refused prompt stores nothing.
    EXPECT_EQ(s.core->changes().contains("main_set_option stop-service="), granted);
  }
}

TEST(ShellOptions, InputSourceUxIsTheWindowsOwnSource) {
  for (auto [source, own] : {std::pair{"Input source 2", true}, {"Input source 1", false}, {"", false}}) {
    Shell s;
    s.core->answers["main_get_input_source"] = source;
    UiEngine& e = s.start({});
    EXPECT_EQ(isInputSourceUx(e), own) << source;
  }
}

}  // namespace
}  // namespace veltrano::ui
