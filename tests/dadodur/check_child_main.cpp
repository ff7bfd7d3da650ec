// Stands in for the veltrano executable in the check tests:
//   --check-dadodur-config   runs the mode as the installed copy (its own
//                            folder is the install root); the application
//                            name (which names the IPC socket) is
//                            $DADODUR_TEST_APP_NAME
//   --monitor-parent         sets up the parent-death monitor, writes one byte
//                            to stdout and waits to be ended by it
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/process.hpp"
#include "dadodur/probe.hpp"
#include "dadodur_check/check_mode.hpp"
#include "kmr_common/config/settings_maps.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--check-dadodur-config") == 0) {
    const char* app = std::getenv("DADODUR_TEST_APP_NAME");
    if (!app) return 2;
    kmr_common::config::APP_NAME().set(app);
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return 2;
    marivolte::common::testing::set_install_root(self.parent_path());
    return marivolte::dadodur_check::run_check_dadodur_config_mode();
  }
  if (argc >= 2 && std::strcmp(argv[1], "--monitor-parent") == 0) {
    if (dadodur::setup_parent_death_monitor() != 0) return 3;
    (void)!::write(1, "r", 1);
    alarm(30);  // a monitor that never fires ends with SIGALRM, not a hung test
    for (;;) pause();
  }
  return 2;
}
