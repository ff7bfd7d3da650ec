// Service mode: the root daemon's whole life. The auto-update scheduler runs
// on an owned thread while the calling thread serves the root-only "_service"
// IPC channel; when the listener ends, the scheduler is asked to stop and
// joined, and the call returns.
#pragma once

#include <functional>
#include <stop_token>

#include "kmr_common/base/result.hpp"

namespace marivolte::root_service {

// Runs until `stop` is raised (the scheduler must watch it).
using UpdateScheduler = std::function<void(std::stop_token stop)>;
// Serves the channel until it fails; returns that failure.
using ServiceListener = std::function<kmr_common::Status()>;

// Refused, before anything runs, to any user but root: the daemon's channel
// and its updates are root's. The listener's error, else success.
kmr_common::Status start_service_mode(UpdateScheduler scheduler, ServiceListener listener);
// Why a process that is not root may not be the daemon; success as root.
kmr_common::Status daemon_runs_as_root();
// The same with ipc::start("_service").
kmr_common::Status start_service_mode(UpdateScheduler scheduler);

}  // namespace marivolte::root_service
