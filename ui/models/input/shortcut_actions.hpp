// The bindable session actions: the fixed catalogue of 55 actions in groups,
// its filter for this platform, the validation every reader applies to the
// stored bindings of the local option "keyboard-shortcuts", the stored names
// of physical keys, and the text shown for an action's binding.
//
// The catalogue is built once and never changes; the display cache is shared
// by the process and replaced when the option text changes.
// Threading: GUI thread only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>
#include <variant>
#include <vector>

namespace veltrano::ui {

class CoreBridge;

struct KeyboardShortcutActionEntry {
  QString id, label;
};
struct KeyboardShortcutActionSubgroup {
  QString title;
  std::vector<KeyboardShortcutActionEntry> entries;
};
using KeyboardShortcutActionGroupChild = std::variant<KeyboardShortcutActionEntry, KeyboardShortcutActionSubgroup>;
struct KeyboardShortcutActionGroup {
  QString title;
  std::vector<KeyboardShortcutActionGroupChild> children;
};

// What the platform supports; reset_canvas needs a canvas reset that this
// platform's toolbar does not offer.
struct ShortcutPlatformCapabilities {
  bool displaySwitching = true, viewModes = true, imageQuality = true, codecs = true, virtualDisplays = true,
       privacyMode = true, keyboardModes = true, chat = true, voiceCall = true, recording = true, tabs = true,
       canvasReset = false;
  QSet<QString> excluded;
};

const std::vector<KeyboardShortcutActionGroup>& keyboardShortcutActionGroups();
std::vector<KeyboardShortcutActionEntry> allActionEntries(const std::vector<KeyboardShortcutActionGroup>& groups);
std::vector<KeyboardShortcutActionGroup> filterKeyboardShortcutActionGroupsForPlatform(
    const ShortcutPlatformCapabilities& caps);
ShortcutPlatformCapabilities currentPlatformCapabilities();

// "primary", "ctrl", "alt", "shift" in that order, those the set holds.
QStringList canonicalShortcutModsForSave(const QSet<QString>& mods);
// The well-formed binding objects of a decoded value, in order.
QList<QJsonObject> shortcutBindingMapsFrom(const QJsonValue& value);
// The stored name of a key by its USB HID usage (page in the upper 16 bits).
std::optional<QString> physicalKeyName(quint32 usage);
// "Cmd+Shift+1" for a binding's mods and key name.
QString shortcutDisplayText(const QJsonObject& binding);

struct ShortcutDisplay {
  // The text shown for the action's binding, none when there is none (or,
  // with requireEnabled, when shortcuts are off or passed through).
  static std::optional<QString> formatFor(CoreBridge& core, const QString& action, bool requireEnabled = true);
};

}  // namespace veltrano::ui
