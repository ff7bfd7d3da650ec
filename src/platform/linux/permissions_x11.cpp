#include "platform/permissions.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace platform {

bool is_process_trusted(bool) { return true; }
bool is_can_screen_recording(bool) { return true; }
bool is_can_input_monitoring(bool) { return true; }

kmr_common::Result<bool> check_admin_authorization(SystemCommands& commands, bool is_root) {
  if (is_root) return true;
  auto r = commands.run({"pkexec", "/bin/true"});
  if (r.ok() && *r == 0) return true;
  std::fputs("Failed to authorize\n", stdout);
  std::fflush(stdout);
  // Without the prompt nobody can answer it: the caller shows why.
  if (!r.ok()) return kmr_common::make_error(std::string(kNoPkexec));
  return false;
}

kmr_common::Result<bool> check_admin_authorization() {
  auto commands = make_system_commands();
  return check_admin_authorization(*commands, ::geteuid() == 0);
}

int macos_major_version() { return 0; }
bool macos_major_above_10() { return false; }

}  // namespace platform
