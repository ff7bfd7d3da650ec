// start_server: the background server of one user (`--server`), or, in any
// other process, one attempt to reach that server and pull its settings.
//
// Server form, in order: the main IPC listener on a thread of its own (a
// second server finds the socket taken, logs why and exits with status -1),
// the IPC handler's hooks, the input service, the configuration sync with the root daemon
// (waited for at most 3 s), trusted-device upkeep, the hardware-codec check,
// the network tests, the child reaper, the registry, the AV1 self-test and
// the rendezvous side (direct server, LAN listener, mediator cycles). It
// runs on a multi-threaded runtime until the process ends.
//
// The web API heartbeat sync starts after the network tests, unless the
// installation makes outgoing connections only.
#pragma once

#include "kmr_common/base/result.hpp"

namespace marivolte::server {

inline constexpr int kInitialSyncWaitSeconds = 3;

// The server form returns only when its runtime cannot run (an error); the
// other form returns after one attempt.
kmr_common::Status start_server(bool is_server, bool no_server);

}  // namespace marivolte::server
