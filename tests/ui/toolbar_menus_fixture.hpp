// The fixture of the remote toolbar's session-menu tests: a remote page with
// the real toolbar over the recording core, and helpers that open a menu by
// its button, read its entries and click them.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QPushButton>
#include <QTest>
#include "tests/ui/remote_fixture.hpp"
#include "ui/common/widgets/setting_widgets.hpp"
#include "ui/models/input/toolbar_menu_model.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/pages/remote_page_toolbar.hpp"
#include "ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_display_items.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_resolutions.hpp"
#include "ui/common/state_global.hpp"
#include "ui/desktop/widgets/remote_toolbar/screen_adjustor.hpp"
#include "tests/ui/support/manual_clock.hpp"
#include "ui/desktop/pages/toolbar_session_menus.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/models/input/shortcut_model.hpp"
#include "ui/models/peer_states.hpp"

namespace veltrano::ui::testing {

class ToolbarMenusTest : public RemoteFixture {
 protected:
  ToolbarMenusTest() {
    auto base = core.answer;
    core.answer = [this, base](const QString& name, const QVariantList& args) -> QVariant {
      const QString key = args.value(1).toString();
      if (name == "session_get_toggle_option_sync" || name == "session_get_toggle_option")
        return toggles.value(key, false);
      if (name == "session_get_common_sync" && key == "is_screenshot_supported") return screenshotSupported;
      if (name == "peer_get_sessions_count") return sessionsCount;
      if (name == "session_is_keyboard_mode_supported") return supportedModes.contains(key);
      if (name == "session_get_option") return peerOptions.value(key);
      if (name == "session_set_view_style") viewStyle = key;
      if (name == "session_get_view_style") return viewStyle;
      if (name == "session_get_ux_option") return uxOptions.value(key);
      if (name == "session_set_ux_option") uxOptions[key] = args.value(2);
      if (sync.contains(name)) return sync.value(name);
      return base(name, args);
    };
    core.versionNumbers = {{"1.1.0", 1001000}, {"1.2.0", 1002000}, {"1.2.4", 1002004},
                           {"1.2.7", 1002007}, {"1.4.7", 1004007}, {"1.4.8", 1004008}};
  }
  ~ToolbarMenusTest() override { page.reset(); }

  RemoteToolbar& openToolbar(const QString& platform = "Linux", bool camera = false) {
    RemotePage::Args a;
    a.isViewCamera = camera;
    if (!camera) a.installInput = installRemotePageInput;
    a.installToolbar = [this](RemotePage& p) { toolbar = installRemoteToolbar(p, sessionToolbarMenus(p)); };
    open(std::move(a));
    page->ffiModel().pi.version = "1.4.8";
    showPageWithOneDisplay(platform);
    settle();
    return *toolbar;
  }
  static Display display(double x, double y, int w, int h) { return displayAt(x, y, w, h); }
  static void settle() {
    for (int i = 0; i < 10; ++i) UiFixture::settle();
  }
  // Clicks the toolbar button and returns its open menu.
  PopupMenu* openMenu(const QString& tooltip) {
    toolbar->rebuild();
    auto* b = toolbar->root()->findChild<IconSubmenuButton*>(tooltip);
    if (b == nullptr) return nullptr;
    QTest::mouseClick(b, Qt::LeftButton);
    settle();
    return b->menu();
  }
  // The shown entry texts (dividers as "-"), without check marks.
  static QStringList texts(PopupMenu* menu) {
    QStringList out;
    for (int i = 0; i < menu->itemCount(); ++i) {
      QPushButton* b = menu->item(i);
      out << (b == nullptr ? QStringLiteral("-") : b->objectName());
    }
    return out;
  }
  static QPushButton* item(PopupMenu* menu, const QString& text) { return menu->findChild<QPushButton*>(text); }
  static bool enabledItem(PopupMenu* menu, const QString& text) {
    QPushButton* b = item(menu, text);
    return b != nullptr && !b->styleSheet().contains("grey");
  }
  static bool checkedItem(PopupMenu* menu, const QString& text) {
    QPushButton* b = item(menu, text);
    return b != nullptr && b->text().startsWith(QStringLiteral("\u2713"));
  }
  void click(PopupMenu* menu, const QString& text) {
    QPushButton* b = item(menu, text);
    ASSERT_NE(b, nullptr) << text.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    settle();
  }
  int calls(const QString& name) const { return static_cast<int>(core.argsOf(name).size()); }
  ShortcutModel& shortcuts() { return page->ffi().input->shortcuts(); }
  void trigger(const QString& action) {
    shortcuts().onTriggered(action);
    settle();
  }

  QMap<QString, bool> toggles;
  QMap<QString, QVariant> sync, peerOptions;
  QStringList supportedModes{"legacy", "map"};
  QString screenshotSupported = "true";
  int sessionsCount = 1;
  QString viewStyle = "original";
  QMap<QString, QVariant> uxOptions;
  IconSubmenuButton* displayButton() { return toolbar->root()->findChild<IconSubmenuButton*>("Display Settings"); }
  RemoteToolbar* toolbar = nullptr;
};

// Widgets of one kind anywhere in the application (dialogs included).
template <class W>
int made(bool visibleOnly = false) {
  int n = 0;
  for (QWidget* w : QApplication::allWidgets())
    if (qobject_cast<W*>(w) != nullptr && (!visibleOnly || w->isVisible())) ++n;
  return n;
}
template <class W>
int shown() {
  return made<W>(true);
}

}  // namespace veltrano::ui::testing
