// The account login dialog (user name and password, the server's OpenID
// Connect options listed under it) and the verification-code step that an
// "email_check" answer asks for. One login dialog at a time: every caller
// of loginDialog while it is open shares its result.
// Threading: GUI thread only.
#pragma once

#include <QString>

#include <functional>
#include <optional>

#include "ui/models/kmrs.hpp"

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;
class UserModel;

// The account of this window: the main window's, or in a session window
// one made on first use (kept for the window's life).
UserModel& windowUserModel(UiEngine& engine);

// done(true) after a completed login (also one through the verification
// step), false when cancelled.
void loginDialog(UiEngine& engine, OverlayDialogManager& dialogs, UserModel& user, std::function<void(bool)> done);

// The verification step; done(true) once the server gave a token.
void verificationCodeDialog(UiEngine& engine, OverlayDialogManager& dialogs, UserModel& user,
                            const std::optional<UserPayload>& who, const std::optional<QString>& secret,
                            bool isEmailCheck, std::function<void(bool)> done);

// Asks with "logout_tip"; OK (or Enter) logs the account out.
void logOutConfirmDialog(UiEngine& engine, OverlayDialogManager& dialogs, UserModel& user);

}  // namespace veltrano::ui
