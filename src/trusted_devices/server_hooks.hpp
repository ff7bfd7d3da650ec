// The background server's IPC handler reaches the trusted-device grants
// through these hooks: option maps and the permanent password stored under
// the grant policy, and the settings UI's management requests. Installed once at server start, before
// the main listener runs; `clock` must outlive the hooks.
#pragma once

#include "ipc/handler.hpp"
#include "kmr_common/config/clock.hpp"

namespace marivolte::trusted_devices {

void install_server_hooks(ipc::ServerHooks& hooks, const kmr_common::config::Clock& clock);

}  // namespace marivolte::trusted_devices
