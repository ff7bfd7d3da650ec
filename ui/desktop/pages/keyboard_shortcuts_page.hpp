// The keyboard shortcut settings page: every action this platform offers,
// in the catalogue's groups, with its binding; edit records a new one (the
// recording dialog), clear removes the action's bindings, reset brings back
// the core's defaults. Each change reads the stored option, changes only
// "bindings" (well-formed ones) and writes it back, then asks the core to
// reload; the page keeps no copy of the bindings.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <optional>

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;

class KeyboardShortcutsPageBody : public QScrollArea {
  Q_OBJECT
 public:
  KeyboardShortcutsPageBody(UiEngine& engine, OverlayDialogManager& dialogs, bool compact = true,
                            bool showSwitches = false, QWidget* parent = nullptr);
  void resetToDefaultsWithConfirm();
  // Rebuilt from the stored option.
  void rebuild();

 private:
  QJsonObject readJson();
  void writeJson(const QJsonObject& o);
  void setBinding(const QString& action, const std::optional<QJsonObject>& binding,
                  const std::optional<QString>& clearActionId = std::nullopt);
  void onEdit(const QString& action, const QString& label);
  void resetToDefaults();
  QString labelFor(const QString& action) const;

  UiEngine& engine_;
  OverlayDialogManager& dialogs_;
  bool compact_, showSwitches_;
};

// The page with its title bar and "Reset to defaults" button.
QWidget* desktopKeyboardShortcutsPage(UiEngine& engine, OverlayDialogManager& dialogs, QWidget* parent = nullptr);

}  // namespace veltrano::ui
