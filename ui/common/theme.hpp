// The two visual themes (a QPalette and a style sheet each, with the colour
// extensions of our own), the user's choice between light, dark and system,
// and the switch between them. The themes are built once and never change.
// Threading: GUI thread only.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

#include <array>

#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

enum class ThemeMode { light, dark, system };
QString toShortString(ThemeMode mode);

struct ColorThemeExtension {
  QColor panelBorder, comboBoxBorder, toolbarBorder, selectedRowBackground, toolbarHandle, toolbarShadow,
      errorBannerBackground, ownUserBadge, toastBackground, toastForeground, toolbarDivider;
  ColorThemeExtension lerp(const ColorThemeExtension& other, double t) const;
  friend bool operator==(const ColorThemeExtension&, const ColorThemeExtension&) = default;
};

struct TabbarTheme {
  QColor selectedTabIconColor, unselectedTabIconColor, selectedTextColor, unselectedTextColor, selectedIconColor,
      unselectedIconColor, dividerColor, hoverColor, closeHoverColor, selectedTabBackgroundColor;
  TabbarTheme lerp(const TabbarTheme& other, double t) const;
  friend bool operator==(const TabbarTheme&, const TabbarTheme&) = default;
};

struct AppTheme {
  bool dark = false;
  QPalette palette;
  QString styleSheet;
  QColor maskColor;  // the dialog overlay's mask
  QColor error;      // the colour scheme's error colour: a field's error line
  ColorThemeExtension color;
  TabbarTheme tabbar;
};

class MyTheme {
 public:
  static const AppTheme& lightTheme();
  static const AppTheme& darkTheme();
  static ThemeMode getThemeModePreference(UiEngine& engine);
  // The mode in force; system follows the platform's appearance.
  static ThemeMode currentThemeMode(UiEngine& engine, bool platformIsLight);
  static const AppTheme& themeFor(ThemeMode mode, bool platformIsLight);
  // Applies the mode to the application; only the main window stores the
  // choice, tells the core and has the host give the frames the appearance.
  static void changeDarkMode(UiEngine& engine, ThemeMode mode, bool platformIsLight = true);
  // The theme applied last in this process (light until a change).
  static const AppTheme& current();
  // Gives the application the mode in force without storing anything: every
  // window's shell starts with it.
  static void applyCurrent(UiEngine& engine);
  // Whether the platform's own palette (before ours) is a light one.
  static bool platformIsLight();
};

// Asks the host to give the window frames the stored light or dark
// preference ("setWindowTheme"); nothing is asked for system.
void updateSystemWindowTheme(UiEngine& engine);

}  // namespace veltrano::ui
