#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include <QTest>

#include "tests/ui/ui_fixture.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/theme.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"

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

double luminance(QColor c) {
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
double contrast(QColor a, QColor b) {
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}
// The strongest contrast against the page along a row of the picture.
double edgeContrast(const QImage& img, int y, int x0, int x1, QColor page) {
  double best = 1;
  for (int x = x0; x <= x1; ++x) best = std::max(best, contrast(img.pixelColor(x, y), page));
  return best;
}

// The selected tab's label, in the colour the theme gives it, against what
// the tab paints under it: 4.5:1 at least in both themes, also in a tab strip
// built before a switch of theme.
TEST_F(ThemeTest, TheSelectedTabLabelReadsInBothThemes) {
  for (ThemeMode built : {ThemeMode::light, ThemeMode::dark}) {
    for (ThemeMode shown : {ThemeMode::light, ThemeMode::dark}) {
      SCOPED_TRACE((toShortString(built) + " to " + toShortString(shown)).toStdString());
      MyTheme::changeDarkMode(engine, built);
      DesktopTabController tabs(engine, DesktopTabType::remoteScreen);
      for (const char* key : {"A", "B"})
        tabs.add({.key = key, .label = key, .selectedIcon = {}, .unselectedIcon = {}, .closable = true, .onClose = {},
                  .onTap = {}, .page = nullptr});
      DesktopTab bar(engine, tabs);
      bar.resize(400, 40);
      bar.show();
      settle();
      MyTheme::changeDarkMode(engine, shown);
      settle();
      QWidget* selected = nullptr;
      for (QWidget* item : bar.findChildren<QWidget*>("tabItem"))
        if (item->property("selected").toBool()) selected = item;
      ASSERT_NE(selected, nullptr);
      const QImage img = bar.grab().toImage();
      const QColor under = img.pixelColor(selected->mapTo(&bar, QPoint(2, 2)));
      EXPECT_GE(contrast(MyTheme::current().tabbar.selectedTextColor, under), 4.5) << under.name().toStdString();
    }
  }
}

// An unchecked check box, an unselected radio button and a text field's
// frame stand out from the page at 3:1 or more, in both themes.
TEST_F(ThemeTest, OutlinesOfControlsShowInBothThemes) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    MyTheme::changeDarkMode(engine, mode);
    QWidget page;
    auto* col = new QVBoxLayout(&page);
    auto* check = new QCheckBox("check", &page);
    auto* radio = new QRadioButton("radio", &page);
    auto* field = new QLineEdit(&page);
    col->addWidget(check);
    col->addWidget(radio);
    col->addWidget(field);
    page.resize(240, 120);
    page.show();
    settle();
    const QColor bg = QApplication::palette().color(QPalette::Window);
    auto indicator = [](QAbstractButton* b, QStyle::SubElement e) {
      QStyleOptionButton o;
      o.initFrom(b);
      return b->style()->subElementRect(e, &o, b).translated(b->pos());
    };
    const QImage img = page.grab().toImage();
    const QRect c = indicator(check, QStyle::SE_CheckBoxIndicator);
    const QRect r = indicator(radio, QStyle::SE_RadioButtonIndicator);
    const QRect f = field->geometry();
    const char* name = mode == ThemeMode::dark ? "dark" : "light";
    EXPECT_GE(edgeContrast(img, c.center().y(), c.left(), c.left() + 2, bg), 3.0) << name << " check box";
    EXPECT_GE(edgeContrast(img, r.center().y(), r.left(), r.left() + 2, bg), 3.0) << name << " radio button";
    EXPECT_GE(edgeContrast(img, f.center().y(), f.left(), f.left() + 2, bg), 3.0) << name << " text field";
  }
  MyTheme::changeDarkMode(engine, ThemeMode::light);
}

// A control that cannot be used reads dimmer than one that can, in both
// themes: a disabled button looked exactly like an enabled one.
TEST_F(ThemeTest, DisabledControlsReadDimmerInBothThemes) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    MyTheme::changeDarkMode(engine, mode);
    QWidget page;
    auto* col = new QVBoxLayout(&page);
    std::vector<std::pair<QWidget*, QWidget*>> pairs;
    auto both = [&](auto make) {
      QWidget* on = make();
      QWidget* off = make();
      off->setEnabled(false);
      col->addWidget(on);
      col->addWidget(off);
      pairs.emplace_back(on, off);
    };
    both([] { return new QPushButton("Change ID"); });
    both([] { return new QCheckBox("Enable audio"); });
    both([] { return new QLabel("Port"); });
    page.resize(240, 260);
    page.show();
    settle();
    const QColor bg = QApplication::palette().color(QPalette::Window);
    const char* name = mode == ThemeMode::dark ? "dark" : "light";
    auto strongest = [&](QWidget* w) {
      const QImage img = w->grab().toImage();
      double best = 1;
      for (int y = 0; y < img.height(); ++y) best = std::max(best, edgeContrast(img, y, 0, img.width() - 1, bg));
      return best;
    };
    for (auto [on, off] : pairs) {
      const double a = strongest(on), b = strongest(off);
      EXPECT_LT(b, a * 0.6) << name << " " << on->metaObject()->className() << " enabled " << a << " disabled " << b;
    }
  }
  MyTheme::changeDarkMode(engine, ThemeMode::light);
}

// The focused button of a dialog, the one Enter presses, shows a mark in
// both themes, filled or outlined; the unfocused one shows none.
TEST_F(ThemeTest, TheFocusedDialogButtonShowsItsMark) {
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    MyTheme::changeDarkMode(engine, mode);
    auto* page = new QWidget(window.get());
    auto* col = new QVBoxLayout(page);
    auto* field = new QLineEdit(page);
    QPushButton* ok = dialogButton(engine, "OK", [] {});
    QPushButton* cancel = dialogButton(engine, "Cancel", [] {}, {.icon = {}, .isOutline = true});
    col->addWidget(field);
    col->addWidget(ok);
    col->addWidget(cancel);
    page->resize(240, 160);
    page->show();
    field->setFocus(Qt::TabFocusReason);
    settle();
    const QImage okPlain = ok->grab().toImage(), cancelPlain = cancel->grab().toImage();
    const char* name = mode == ThemeMode::dark ? "dark" : "light";
    ok->setFocus(Qt::TabFocusReason);
    settle();
    EXPECT_NE(ok->grab().toImage(), okPlain) << name << " OK";
    EXPECT_EQ(cancel->grab().toImage(), cancelPlain) << name << " Cancel unfocused";
    cancel->setFocus(Qt::TabFocusReason);
    settle();
    EXPECT_NE(cancel->grab().toImage(), cancelPlain) << name << " Cancel";
    EXPECT_EQ(ok->grab().toImage(), okPlain) << name << " OK unfocused";
    delete page;
  }
  MyTheme::changeDarkMode(engine, ThemeMode::light);
}

// The title's "?" built in one theme stays visible after a switch to the other.
TEST_F(ThemeTest, TheTitlesHelpMarkFollowsASwitchOfTheme) {
  for (auto [first, then] : {std::pair{ThemeMode::light, ThemeMode::dark}, {ThemeMode::dark, ThemeMode::light}}) {
    MyTheme::changeDarkMode(engine, first);
    std::unique_ptr<QWidget> title(getConnectionPageTitle(engine));
    title->resize(400, 40);
    title->show();
    settle();
    MyTheme::changeDarkMode(engine, then);
    settle();
    auto* mark = title->findChild<QWidget*>("connectionTitleHelp");
    ASSERT_TRUE(mark);
    const QImage img = mark->grab().toImage();
    const QColor bg = QApplication::palette().color(QPalette::Window);
    EXPECT_GE(edgeContrast(img, img.height() / 2, 0, img.width() - 1, bg), 3.0)
        << (then == ThemeMode::dark ? "dark" : "light");
  }
  MyTheme::changeDarkMode(engine, ThemeMode::light);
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
