#include "trusted_devices/server_hooks.hpp"

#include "trusted_devices/management.hpp"
#include "trusted_devices/policy.hpp"

namespace marivolte::trusted_devices {

void install_server_hooks(ipc::ServerHooks& hooks, const kmr_common::config::Clock& clock) {
  const kmr_common::config::Clock* c = &clock;
  hooks.apply_options = [c](const OptionMap& options) { return apply_options_blocking(options, wall_ms(*c)); };
  hooks.change_permanent_password = [](const std::string& password) { return change_permanent_password(password); };
  hooks.manage_trusted_devices = [c](const ipc::TrustedDeviceManagementOp& op) { return manage(op, wall_ms(*c)); };
}

}  // namespace marivolte::trusted_devices
