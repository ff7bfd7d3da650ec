// Permissions and administrator rights. An X11 session gates neither input
// injection, nor screen capture, nor keyboard monitoring behind a user's
// grant, so those checks answer true; administrator rights are asked of
// polkit (pkexec), which shows its own password dialog. Nothing is cached.
// Any thread; the administrator check blocks while the dialog is open.
#pragma once

#include <string_view>

#include "kmr_common/base/result.hpp"
#include "platform_base/system_commands.hpp"

namespace platform {

bool is_process_trusted(bool prompt);
bool is_can_screen_recording(bool prompt);
bool is_can_input_monitoring(bool prompt);

// Root: true at once. Otherwise `pkexec /bin/true`: true when it succeeded;
// else "Failed to authorize" on standard output and false, or kNoPkexec as
// the error when pkexec is not installed.
inline constexpr std::string_view kNoPkexec =
    "pkexec is not installed: install the package pkexec, or run the program as root to change these settings";
kmr_common::Result<bool> check_admin_authorization(SystemCommands& commands, bool is_root);
kmr_common::Result<bool> check_admin_authorization();

// Version numbers of another system: 0 and false here.
int macos_major_version();
bool macos_major_above_10();

}  // namespace platform
