// The hardware-codec check child (`--check-dadodur-config`): runs the codec
// availability check and reports it to the background server. Its body comes
// with the hardware-codec layer; until it is wired this build reports that
// the mode is not available.
#pragma once

namespace marivolte::core_main {

// The process exit status of the mode.
int run_check_dadodur_config_mode();

}  // namespace marivolte::core_main
