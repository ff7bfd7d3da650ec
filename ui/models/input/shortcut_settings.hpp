// The keyboard shortcuts as the settings pages see them: the stored option's
// text and its switches, the core's default bindings, the shown text of an
// action's binding, and the stored key name of a pressed key. A store asks
// the core to reload the shortcuts before `done` runs.
// Lifecycle: a handle on the engine; copy freely while it lives.
// Threading: GUI thread only; answers come queued there.
#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace veltrano::ui {

class UiEngine;

class ShortcutSettings {
 public:
  explicit ShortcutSettings(UiEngine& engine) : engine_(&engine) {}

  bool enabled();
  bool passThrough();
  void setEnabled(bool on);
  void setPassThrough(bool on);
  // The option's JSON text as stored; empty when unset.
  QString stored();
  void store(const QString& json, std::function<void()> done);
  QString defaults();
  // The binding's text ("Ctrl+Shift+K"); none when the action has none, or,
  // with requireEnabled, while the shortcuts are off or passed through.
  std::optional<QString> bindingText(const QString& action, bool requireEnabled);
  // The stored name of the key with this X keycode; none when it has no name.
  std::optional<QString> keyName(quint32 nativeScanCode);

 private:
  UiEngine* engine_;
};

}  // namespace veltrano::ui
