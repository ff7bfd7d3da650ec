// The hardware-codec check child (`--check-dadodur-config`): runs the codec
// availability check and reports it to the background server; an installed
// child also reads back what the server holds. The body belongs to the
// hardware-codec layer.
#pragma once

namespace marivolte::core_main {

// The process exit status of the mode: 0 once the result was delivered.
int run_check_dadodur_config_mode();

}  // namespace marivolte::core_main
