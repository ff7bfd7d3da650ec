// The dialogs of the settings window's Security tab that change what guards
// or identifies this device: the new ID (its rules as chips, the core's
// change job polled until it ends), the IP and ID whitelists, the unlock PIN
// and the PIN check before the locked tabs open. Each is shown through the
// window's global dialog manager and stores nothing before its OK or Clear.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include "ui/common/result.hpp"

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;

// The core's answer while its change job still runs.
inline constexpr const char* kAsyncJobRunning = " ";
inline constexpr int kChangeIdPollMs = 100;
inline constexpr int kMaxNewIdChars = 16;

void changeIdDialog(UiEngine& engine, OverlayDialogManager& dialogs);
void changeWhiteList(UiEngine& engine, OverlayDialogManager& dialogs, std::function<void()> callback);
void changeIdWhiteList(UiEngine& engine, OverlayDialogManager& dialogs, std::function<void()> callback);
void changeUnlockPinDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& currentPin,
                           std::function<void()> callback);
void checkUnlockPinDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& pin,
                          std::function<void()> onUnlocked);

// The whitelist texts as stored: the items joined by ","; the error names the
// first item refused ("Invalid IP " / "Invalid ID " + item, translated).
Result<QString> parseIpWhitelist(UiEngine& engine, const QString& text);
Result<QString> parseIdWhitelist(UiEngine& engine, const QString& text);

}  // namespace veltrano::ui
