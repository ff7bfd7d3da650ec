#include "ui/models/input/shortcut_settings.hpp"

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/input/local_keyboard.hpp"
#include "ui/models/input/shortcut_actions.hpp"
#include "ui/models/input/shortcut_model.hpp"

namespace veltrano::ui {

bool ShortcutSettings::enabled() { return ShortcutModel(engine_->core(), nullptr).isEnabled(); }
bool ShortcutSettings::passThrough() { return ShortcutModel(engine_->core(), nullptr).isPassThrough(); }
void ShortcutSettings::setEnabled(bool on) { ShortcutModel(engine_->core(), nullptr).setEnabled(on); }
void ShortcutSettings::setPassThrough(bool on) { ShortcutModel(engine_->core(), nullptr).setPassThrough(on); }

QString ShortcutSettings::stored() { return engine_->core().main_get_local_option(kKeyboardShortcutsOption); }

void ShortcutSettings::store(const QString& json, std::function<void()> done) {
  UiEngine* e = engine_;
  e->core().main_set_local_option(kKeyboardShortcutsOption, json, [e, done = std::move(done)] {
    e->core().main_reload_keyboard_shortcuts();
    if (done) done();
  });
}

QString ShortcutSettings::defaults() { return engine_->core().main_get_default_keyboard_shortcuts(); }

std::optional<QString> ShortcutSettings::bindingText(const QString& action, bool requireEnabled) {
  return ShortcutDisplay::formatFor(engine_->core(), action, requireEnabled);
}

std::optional<QString> ShortcutSettings::keyName(quint32 nativeScanCode) {
  return physicalKeyName(hidUsageOfXKeycode(engine_->core(), nativeScanCode));
}

}  // namespace veltrano::ui
