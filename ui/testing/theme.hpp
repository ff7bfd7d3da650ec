// Stand-in for MyTheme of the shell's other half (ui/common/theme.hpp at merge).
#pragma once

#include <QApplication>
#include <QPalette>

namespace veltrano::ui {

struct MyTheme {
  enum class Mode { system, light, dark };
  static Mode currentThemeMode() { return Mode::system; }
  static Mode getThemeModePreference() { return Mode::system; }
  static void changeDarkMode(Mode) {}
};

}  // namespace veltrano::ui
