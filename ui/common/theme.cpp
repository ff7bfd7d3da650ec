#include "ui/common/theme.hpp"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>

#include "ui/common/host_window.hpp"
#include "ui/common/options.hpp"

namespace veltrano::ui {
namespace {

QColor alpha(QColor c, double a) {
  c.setAlpha(qRound(a * 255));  // 8-bit, as blends produce
  return c;
}
const QColor kBlack(0, 0, 0);
const QColor kWhite(255, 255, 255);
const QColor kAccent("#0071FF");
const QColor kGreen("#4CAF50");

QColor lerpColor(const QColor& a, const QColor& b, double t) {
  auto mix = [t](int x, int y) { return static_cast<int>(x + (y - x) * t + 0.5); };
  return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()), mix(a.alpha(), b.alpha()));
}

QString rgba(const QColor& c) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Colours that carry the look, per theme; the style sheet is built from them.
struct Look {
  QColor window, hover, card, dialogBorder, text, outlineText, outlineBorder, elevatedDisabledBg, elevatedDisabledText;
  QColor thumb, thumbHovered, thumbDragged;
};

// Scroll bars are a thin thumb with no arrows and no track, 4 px off the
// window's edge; only the thumb shows under the pointer and while dragged.
QString scrollBarSheet(const Look& l) {
  constexpr int kThickness = 6;
  constexpr int kEdgeMargin = 4;
  QString s;
  s += QString("QScrollBar:vertical { width: %1px; background: transparent; border: none; margin: 0; }\n")
           .arg(kThickness + kEdgeMargin);
  s += QString("QScrollBar:horizontal { height: %1px; background: transparent; border: none; margin: 0; }\n")
           .arg(kThickness + kEdgeMargin);
  s += QString("QScrollBar::handle:vertical { background: %1; border: none; margin: 0 %2px 0 0; }\n")
           .arg(rgba(l.thumb)).arg(kEdgeMargin);
  s += QString("QScrollBar::handle:horizontal { background: %1; border: none; margin: 0 0 %2px 0; }\n")
           .arg(rgba(l.thumb)).arg(kEdgeMargin);
  s += QString("QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: %1; }\n")
           .arg(rgba(l.thumbHovered));
  s += QString("QScrollBar::handle:vertical:pressed, QScrollBar::handle:horizontal:pressed { background: %1; }\n")
           .arg(rgba(l.thumbDragged));
  s += "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }\n";
  s += "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n";
  return s;
}

QString styleSheetFor(const Look& l, const TabbarTheme& tab) {
  QString s;
  s += QString("QWidget#pageArea, QWidget#desktopTab { background: %1; }\n").arg(rgba(l.window));
  s += QString("QFrame#CustomAlertDialog { background: %1; border: 1px solid %2; border-radius: 18px; }\n")
           .arg(rgba(l.window), rgba(l.dialogBorder));
  s += QString("QFrame#CustomAlertDialog QLabel { color: %1; background: transparent; }\n").arg(rgba(l.text));
  s += QString("QPushButton[outline=\"false\"] { background: %1; color: white; border: none; border-radius: 8px;"
               " padding: 6px 14px; outline: none; }\n").arg(rgba(kAccent));
  // Green outweighs the plain rules by a selector; the disabled look and the
  // focus ring, as heavy and later, still win over it.
  s += QString("QPushButton[outline=\"false\"][tone=\"green\"] { background: %1; }\n").arg(rgba(kGreen));
  s += QString("QPushButton[outline=\"true\"][tone=\"green\"] { color: %1; border: 1px solid %1; }\n").arg(rgba(kGreen));
  s += QString("QPushButton[outline=\"false\"]:disabled { background: %1; color: %2; }\n")
           .arg(rgba(l.elevatedDisabledBg), rgba(l.elevatedDisabledText));
  s += QString("QPushButton[outline=\"true\"] { background: %1; color: %2; border: %3; border-radius: 8px;"
               " padding: 6px 14px; outline: none; }\n").arg(rgba(l.card), rgba(l.outlineText), l.outlineBorder.alpha() ? QString("0.5px solid ") + rgba(l.outlineBorder) : QString("none"));
  // The button Enter presses shows it: a ring in the text colour (the filled
  // one) or the accent (the outlined one), the padding giving up its width.
  s += QString("QPushButton[outline=\"false\"]:focus { border: 2px solid %1; padding: 4px 12px; }\n").arg(rgba(l.text));
  s += QString("QPushButton[outline=\"true\"]:focus { border: 2px solid %1; padding: 4px 12px; }\n").arg(rgba(kAccent));
  s += QString("QWidget#tabItem[selected=\"true\"] { background: %1; }\n").arg(rgba(tab.selectedTabBackgroundColor));
  s += QString("QWidget#tabItem QLabel#tabLabel[selected=\"true\"] { color: %1; }\n").arg(rgba(tab.selectedTextColor));
  s += QString("QWidget#tabItem QLabel#tabLabel[selected=\"false\"] { color: %1; }\n").arg(rgba(tab.unselectedTextColor));
  s += QString("QToolButton#actionIcon:hover { background: %1; }\n").arg(rgba(tab.hoverColor));
  s += scrollBarSheet(l);
  return s;
}

AppTheme build(bool dark) {
  AppTheme t;
  t.dark = dark;
  if (!dark) {
    t.color = {QColor("#CCCCCC"), QColor("#BBBBBB"), alpha(kBlack, 0.26), QColor("#E5E5E5"), QColor("#424242"),
               kBlack, QColor("#FDEEEB"), kGreen, alpha(kBlack, 0.6), kWhite, alpha(kBlack, 0.38)};
    t.tabbar = {kAccent, QColor("#A2CBF1"), kBlack, QColor("#707070"), QColor("#1A1A1A"), QColor("#606060"),
                QColor("#EEEEEE"), alpha(kWhite, 0.54), kWhite, alpha(kWhite, 0.54)};
    t.maskColor = alpha(kBlack, 0.12);
    t.error = QColor("#B00020");
  } else {
    t.color = {QColor("#555555"), QColor("#E5E5E5"), alpha(kWhite, 0.24), QColor("#3F3F3F"), QColor("#9E9E9E"),
               QColor("#9E9E9E"), QColor("#470F2D"), QColor("#69F0AE"), alpha(kWhite, 0.6), kBlack,
               alpha(kWhite, 0.38)};
    t.tabbar = {kAccent, QColor("#1E4162"), kWhite, QColor("#C0C0C0"), QColor("#C0C0C0"), kWhite,
                QColor("#404040"), alpha(kBlack, 0.26), kBlack, alpha(kBlack, 0.26)};
    t.maskColor = alpha(kBlack, 0.45);
    t.error = QColor("#CF6679");
  }
  const Look look = dark ? Look{QColor("#18191E"), QColor("#2D2E35"), QColor("#24252B"), QColor("#24252B"), kWhite,
                                alpha(kWhite, 0.7), alpha(kWhite, 0.12), alpha(kWhite, 0.1), alpha(kWhite, 0.7),
                                QColor("#9E9E9E"), QColor("#E0E0E0"), QColor("#F5F5F5")}
                         : Look{kWhite, QColor("#E0E0E0"), QColor("#EFEFF2"), QColor("#EFEFF2"), alpha(kBlack, 0.87),
                                alpha(kBlack, 0.87), QColor(0, 0, 0, 0), alpha(kBlack, 0.12), alpha(kBlack, 0.38),
                                QColor("#9E9E9E"), QColor("#616161"), QColor("#212121")};
  QPalette& p = t.palette;
  p.setColor(QPalette::Window, look.window);
  p.setColor(QPalette::Base, look.window);
  p.setColor(QPalette::AlternateBase, look.card);
  p.setColor(QPalette::Button, look.card);
  p.setColor(QPalette::WindowText, dark ? kWhite : alpha(kBlack, 0.87));
  p.setColor(QPalette::Text, dark ? kWhite : alpha(kBlack, 0.87));
  p.setColor(QPalette::ButtonText, look.outlineText);
  // setColor fills every group: without these a control that cannot be used
  // reads exactly like one that can.
  const QColor disabledText = dark ? alpha(kWhite, 0.38) : alpha(kBlack, 0.38);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, disabledText);
  p.setColor(QPalette::Highlight, kAccent);
  p.setColor(QPalette::HighlightedText, kWhite);
  p.setColor(QPalette::PlaceholderText, dark ? alpha(kWhite, 0.6) : QColor("#AAAAAA"));
  p.setColor(QPalette::Link, kAccent);
  p.setColor(QPalette::ToolTipBase, dark ? QColor("#24252B") : kWhite);
  p.setColor(QPalette::ToolTipText, dark ? kWhite : kBlack);
  // The outline roles, at least 3:1 against the window: Dark draws the
  // outlines of check boxes, radio buttons and field frames.
  p.setColor(QPalette::Light, dark ? QColor("#3A3B42") : kWhite);
  p.setColor(QPalette::Midlight, dark ? QColor("#2D2E35") : QColor("#E0E0E0"));
  p.setColor(QPalette::Mid, dark ? QColor("#5C5D66") : QColor("#A0A0A0"));
  p.setColor(QPalette::Dark, dark ? QColor("#8A8B94") : QColor("#767676"));
  p.setColor(QPalette::Shadow, dark ? kBlack : QColor("#505050"));
  t.styleSheet = styleSheetFor(look, t.tabbar);
  return t;
}

const AppTheme* g_current = nullptr;  // the theme applied last in this process

}  // namespace

QString toShortString(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light: return "light";
    case ThemeMode::dark: return "dark";
    case ThemeMode::system: break;
  }
  return "system";
}

ColorThemeExtension ColorThemeExtension::lerp(const ColorThemeExtension& o, double t) const {
  auto l = [t](const QColor& a, const QColor& b) { return lerpColor(a, b, t); };
  return {l(panelBorder, o.panelBorder), l(comboBoxBorder, o.comboBoxBorder), l(toolbarBorder, o.toolbarBorder),
          l(selectedRowBackground, o.selectedRowBackground), l(toolbarHandle, o.toolbarHandle),
          l(toolbarShadow, o.toolbarShadow), l(errorBannerBackground, o.errorBannerBackground),
          l(ownUserBadge, o.ownUserBadge), l(toastBackground, o.toastBackground),
          l(toastForeground, o.toastForeground), l(toolbarDivider, o.toolbarDivider)};
}

TabbarTheme TabbarTheme::lerp(const TabbarTheme& o, double t) const {
  auto l = [t](const QColor& a, const QColor& b) { return lerpColor(a, b, t); };
  return {l(selectedTabIconColor, o.selectedTabIconColor), l(unselectedTabIconColor, o.unselectedTabIconColor),
          l(selectedTextColor, o.selectedTextColor), l(unselectedTextColor, o.unselectedTextColor),
          l(selectedIconColor, o.selectedIconColor), l(unselectedIconColor, o.unselectedIconColor),
          l(dividerColor, o.dividerColor), l(hoverColor, o.hoverColor), l(closeHoverColor, o.closeHoverColor),
          l(selectedTabBackgroundColor, o.selectedTabBackgroundColor)};
}

const AppTheme& MyTheme::lightTheme() {
  static const AppTheme t = build(false);
  return t;
}
const AppTheme& MyTheme::darkTheme() {
  static const AppTheme t = build(true);
  return t;
}

ThemeMode MyTheme::getThemeModePreference(UiEngine& engine) {
  const QString v = engine.core().main_get_local_option("theme");
  if (v == "light") return ThemeMode::light;
  if (v == "dark") return ThemeMode::dark;
  return ThemeMode::system;
}

ThemeMode MyTheme::currentThemeMode(UiEngine& engine, bool platformIsLight) {
  const ThemeMode m = getThemeModePreference(engine);
  if (m != ThemeMode::system) return m;
  return platformIsLight ? ThemeMode::light : ThemeMode::dark;
}

const AppTheme& MyTheme::themeFor(ThemeMode mode, bool platformIsLight) {
  if (mode == ThemeMode::system) mode = platformIsLight ? ThemeMode::light : ThemeMode::dark;
  return mode == ThemeMode::dark ? darkTheme() : lightTheme();
}

const AppTheme& MyTheme::current() { return g_current ? *g_current : lightTheme(); }

namespace {
constexpr int kToolTipDelayMs = 1500;

// The desktop's style draws the outlines of check boxes, radio buttons and
// field frames from the window colour, which all but vanishes on the dark
// page: they are drawn again in the palette's Dark role.
class OutlineStyle final : public QProxyStyle {
 public:
  explicit OutlineStyle(const QString& base) : QProxyStyle(base) {}
  int styleHint(StyleHint hint, const QStyleOption* o, const QWidget* w, QStyleHintReturn* r) const override {
    // A tip waits for a pointer that rests, not one that passes by.
    if (hint == SH_ToolTip_WakeUpDelay) return kToolTipDelayMs;
    return QProxyStyle::styleHint(hint, o, w, r);
  }
  void drawPrimitive(PrimitiveElement pe, const QStyleOption* o, QPainter* p, const QWidget* w) const override {
    QProxyStyle::drawPrimitive(pe, o, p, w);
    const bool field = pe == PE_FrameLineEdit && !(o->state & State_HasFocus);
    if (!field && pe != PE_IndicatorCheckBox && pe != PE_IndicatorRadioButton) return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setBrush(Qt::NoBrush);
    p->setPen(QPen(o->palette.color(QPalette::Dark), 1));
    const QRectF r = QRectF(o->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    if (pe == PE_IndicatorRadioButton) {
      p->drawEllipse(r);
    } else {
      p->drawRoundedRect(r, 2, 2);
    }
    p->restore();
  }
};
}  // namespace

static void applyTheme(const AppTheme& theme) {
  (void)MyTheme::platformIsLight();  // read before our palette replaces the platform's
  g_current = &theme;
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    static bool outlined = false;  // once: the style sheet wraps whatever style is set
    if (!outlined) {
      outlined = true;
      QApplication::setStyle(new OutlineStyle(QApplication::style()->name()));
    }
    app->setPalette(theme.palette);
    app->setStyleSheet(theme.styleSheet);
  }
}

bool MyTheme::platformIsLight() {
  static const bool light = QGuiApplication::palette().color(QPalette::Window).lightness() >= 128;
  return light;
}

void MyTheme::applyCurrent(UiEngine& engine) {
  const bool light = platformIsLight();
  applyTheme(themeFor(currentThemeMode(engine, light), light));
}

void MyTheme::changeDarkMode(UiEngine& engine, ThemeMode mode, bool platformIsLight) {
  applyTheme(themeFor(mode, platformIsLight));
  if (!isMainWindowKind(engine)) return;
  engine.core().main_set_local_option("theme", mode == ThemeMode::system ? defaultOptionTheme(engine) : toShortString(mode));
  engine.core().main_change_theme(toShortString(mode));
  updateSystemWindowTheme(engine);
}

void updateSystemWindowTheme(UiEngine& engine) {
  const ThemeMode pref = MyTheme::getThemeModePreference(engine);
  if (pref == ThemeMode::system) return;
  engine.host().platformCall(QStringLiteral("setWindowTheme"), QVariantMap{{"themeName", toShortString(pref)}});
}

}  // namespace veltrano::ui
