#include "service/service_main.hpp"

#include <optional>

#include "common/custom_client.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log_setup.hpp"
#include "platform/service_jobs.hpp"
#include "platform/root_update.hpp"
#include "platform/service_mode.hpp"

namespace marivolte::service {

int service_main(const std::vector<std::string>& args, std::ostream& err) {
  common::read_custom_client_file();
  if (args.size() >= 2 && args[1] == "--write-plists") {
    if (auto r = platform::write_units(); !r.ok()) {
      err << "Failed to write plists: " << r.error() << "\n";
      err.flush();
      return 1;
    }
    return 0;
  }
  kmr_common::log::LogSetup setup;
  setup.log_dir = kmr_common::config::ConfigPaths::log_path();
  auto log = kmr_common::log::init_log(false, "service", std::move(setup));
  // The listener's failure is logged by service mode; the exit status tells
  // the unit manager that this daemon cannot serve.
  return platform::start_service_mode(platform::root_update_scheduler()).ok() ? 0 : 1;
}

}  // namespace marivolte::service
