#include "service/service_main.hpp"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "common/custom_client.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log_setup.hpp"
#include "root_service/service_jobs.hpp"
#include "root_service/service_mode.hpp"
#include "updater/root_update.hpp"

namespace marivolte::service {

namespace {

constexpr std::string_view kUsage =
    "Usage: service                  run the root daemon (its system unit starts it so)\n"
    "       service --write-units    write the daemon's and the session agent's systemd units\n"
    "       service --help           print this usage\n"
    "Run as root only.\n";

}  // namespace

int service_main(const std::vector<std::string>& args, std::ostream& err) {
  // Only its own arguments, checked before anything is read or made.
  const std::string arg = args.size() >= 2 ? args[1] : std::string();
  const bool write_units = arg == "--write-units" || arg == "--write-plists";
  if (arg == "--help" || arg == "-h") {
    std::cout << kUsage;
    std::cout.flush();
    return 0;
  }
  if (args.size() > 2 || (!arg.empty() && !write_units)) {
    err << "service: unknown option " << (write_units ? args[2] : arg) << "\n\n" << kUsage;
    err.flush();
    return 2;
  }
  if (auto root = root_service::daemon_runs_as_root(); !root.ok()) {
    err << "service: " << root.error() << "\n";
    err.flush();
    return 1;
  }
  common::read_custom_client_file();
  if (write_units) {
    if (auto r = root_service::write_units(); !r.ok()) {
      err << "Failed to write units: " << r.error() << "\n";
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
  return root_service::start_service_mode(updater::root_update_scheduler()).ok() ? 0 : 1;
}

}  // namespace marivolte::service
