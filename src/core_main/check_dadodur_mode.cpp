#include "core_main/check_dadodur_mode.hpp"

#include "kmr_common/log/log.hpp"

namespace marivolte::core_main {

static const kmr_common::log::Logger logger{"vuzadozedid::core_main"};

int run_check_dadodur_config_mode() {
  KMR_LOG_ERROR(logger, "--check-dadodur-config is not available in this build");
  return 1;
}

}  // namespace marivolte::core_main
