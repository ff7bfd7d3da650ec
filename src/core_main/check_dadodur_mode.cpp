#include "core_main/check_dadodur_mode.hpp"

#include "dadodur_check/check_mode.hpp"

namespace marivolte::core_main {

int run_check_dadodur_config_mode() { return marivolte::dadodur_check::run_check_dadodur_config_mode(); }

}  // namespace marivolte::core_main
