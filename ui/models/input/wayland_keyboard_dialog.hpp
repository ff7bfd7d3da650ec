// The keyboard-input consent's dialog and the control menu's two actions
// over a session: the guarded "Send clipboard keystrokes" and the reset of
// the remembered choice. The rules are WaylandConsentDialog's; this binds
// them to the core, the session's dialogs, its input model and the toasts.
// Threading: GUI thread only.
#pragma once

#include <QWidget>
#include <memory>

#include "ui/common/widgets/wayland_keyboard_consent.hpp"

namespace veltrano::ui {

class UiEngine;
class FfiModel;
class OverlayDialogManager;

// The sessions not to ask again, one set per UI instance.
WaylandPromptSuppression& waylandPromptSuppression(UiEngine& engine);
// The dialog's tag: the session id and "-wayland-keyboard".
QString waylandKeyboardDialogTag(const QString& sessionId);

// Types the clipboard's plain text on the peer, asking first where needed.
void sendClipboardKeystrokes(FfiModel& model, QWidget* toastHost);
void resetWaylandKeyboardChoice(FfiModel& model, QWidget* toastHost);
void showWaylandKeyboardInputWarningDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& sessionId,
                                           std::shared_ptr<WaylandConsentDialog> state);

}  // namespace veltrano::ui
