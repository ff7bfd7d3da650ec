// The settings page in the main window's tab bar over a recording core.
#pragma once

#include "tests/ui/ui_fixture.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/setting_controls.hpp"

namespace veltrano::ui::testing {

// Opens the settings page in a real tab controller and finds its widgets by object name, where an
// option's key names its check box; each lookup settles first, since the page may rebuild itself.
class SettingsPageTest : public UiFixture {
 protected:
  SettingsPageTest() { putTabs(tabs); }
  ~SettingsPageTest() override {
    // Pages go first, while the engine they use still exists.
    for (const auto& t : tabs.tabs()) delete t.page.data();
    settle();
  }
  DesktopSettingPage* page() { return findInstance<DesktopSettingPage>(engine, kSettingPageControllerTag); }
  template <class T>
  T* find(const QString& name) {
    settle();
    return page() ? page()->findChild<T*>(name) : nullptr;
  }
  OptionCheckBox* box(const QString& key) { return find<OptionCheckBox>(key); }
  DesktopTabController tabs{engine, DesktopTabType::main};
};

}  // namespace veltrano::ui::testing
