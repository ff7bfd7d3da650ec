// The local keyboard's layout type ("ISO" or "Not ISO") that key mapping
// towards a macOS peer may need, the rule for which local platform it
// matters, and the chooser dialog. The key layer here sends macOS virtual
// key codes, so the local side counts as macOS and a session never asks;
// the rule and the dialog still take the local platform as an argument.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QRadioButton;

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;

// The local platform of key mapping: the wire carries macOS key codes.
inline constexpr const char* kKeyMappingLocalPlatform = "Mac OS";

// The local platform text for which the layout type matters, or empty: only
// towards a "Mac OS" peer, and only from a Windows or Linux local system.
QString getLocalPlatformForKBLayoutType(const QString& peerPlatform,
                                        const QString& localPlatform = kKeyMappingLocalPlatform);
// The layout type last read from the core (empty before the first read).
QString& kbLayoutType(UiEngine& engine);
// At a session's first image: when the local platform needs a layout type,
// reads the stored one and opens the chooser unless it is "ISO" or "Not ISO".
// No core call otherwise.
void showKBLayoutTypeChooserIfNeeded(UiEngine& engine, OverlayDialogManager& dialogs, const QString& peerPlatform,
                                     const QString& localPlatform = kKeyMappingLocalPlatform);
// The chooser dialog ("Select local keyboard type (<platform>)", "Close").
void showKBLayoutTypeChooser(UiEngine& engine, const QString& localPlatform, OverlayDialogManager& dialogs);

// The two choices side by side; a choice asks the setter, and only its true
// answer makes it the current one. Objects: "kb_choice_ISO" /
// "kb_choice_Not ISO" (buttons), "kb_radio_…", "kb_image_…".
class KBLayoutTypeChooser final : public QWidget {
  Q_OBJECT
 public:
  using Setter = std::function<void(const QString& type, std::function<void(bool inForce)> done)>;
  KBLayoutTypeChooser(QString current, Setter setter, QWidget* parent = nullptr);
  const QString& current() const { return current_; }
  // Whether the picture of this type carries the current type's border.
  bool marked(const QString& type) const;

 private:
  void select(const QString& type);
  void refresh();
  struct Choice {
    QString type;
    QRadioButton* radio = nullptr;
    QWidget* image = nullptr;  // its "marked" property: the current type's border
  };
  std::vector<Choice> choices_;
  QString current_;
  Setter setter_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
