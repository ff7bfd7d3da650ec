// Recording one key combination for one shortcut action: the recorder (plain
// state: modifiers, key name, an unsupported key's label, the conflict with
// another action's binding, the shown text) and the dialog that feeds it key
// presses and answers with the binding and the action to unbind. The dialog
// writes nothing; the shortcut settings page stores its answer.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QKeyEvent>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace veltrano::ui {

class UiEngine;
class ShortcutSettings;
class OverlayDialogManager;

struct RecordingResult {
  QJsonObject binding;
  std::optional<QString> clearActionId;
};

// One key press as the recorder sees it: the key's stored name (none when it
// has no name), whether it is a modifier key, its label, and the modifiers held.
struct RecordedPress {
  std::optional<QString> key;
  bool isModifierKey = false;
  QString label;
  QSet<QString> mods;
};

class ShortcutRecorder {
 public:
  ShortcutRecorder(QString actionId, QList<QJsonObject> existing);
  void press(const RecordedPress& p);
  bool canSave() const { return key_.has_value() && !mods_.isEmpty(); }
  std::optional<QString> conflictActionId() const;
  // "Cmd+Shift+K"; empty when nothing is recorded.
  QString comboText() const;
  std::optional<QJsonObject> binding() const;
  const std::optional<QString>& key() const { return key_; }
  const std::optional<QString>& unsupportedLabel() const { return unsupported_; }
  const QSet<QString>& mods() const { return mods_; }

 private:
  QString action_;
  QList<QJsonObject> existing_;
  QSet<QString> mods_;
  std::optional<QString> key_, unsupported_;
};

// The stored key name of a key event: its X keycode's physical key.
std::optional<QString> shortcutKeyNameForEvent(ShortcutSettings& shortcuts, const QKeyEvent& e);
RecordedPress recordedPressOf(ShortcutSettings& shortcuts, const QKeyEvent& e);

// Opens the dialog; done gets the result, or none when it was closed otherwise.
void showRecordingDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& actionId,
                         const QString& actionLabel, std::function<QString(const QString&)> labelFor,
                         QList<QJsonObject> existing, std::function<void(std::optional<RecordingResult>)> done);

}  // namespace veltrano::ui
