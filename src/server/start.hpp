// start_server: the background server of one user (`--server`), or, in any
// other process, one attempt to reach that server and pull its settings.
//
// Server form, in order: the main IPC listener on a thread of its own (a
// second server, started beside a running one or at the same moment, finds
// the socket taken, logs why and exits),
// the IPC handler's hooks, the input service, the configuration sync with the root daemon
// (waited for at most 3 s), trusted-device upkeep, the hardware-codec check,
// the network tests, the child reaper, the registry, the AV1 self-test and
// the rendezvous side (direct server, LAN listener, mediator cycles). It
// runs on a multi-threaded runtime until the process ends.
//
// The web API heartbeat sync starts after the network tests, unless the
// installation makes outgoing connections only.
#pragma once

#include <cstdint>

#include "kmr_common/base/result.hpp"
#include "kmrs_http/sync.hpp"
#include "rendezvous_mediator/registration.hpp"
#include "server/connection/conn_inner.hpp"
#include "server/terminal_service/terminal.hpp"

namespace marivolte::server {

inline constexpr int kInitialSyncWaitSeconds = 3;

// The periods a server waits between registrations and heartbeats, and what
// it holds of a shell's output for a peer that stops reading. A server
// started for a test (`--server --test-periods`) takes the short periods, so
// the test sees a fresh device's second registration and a second heartbeat
// within about a second instead of 15 s each (never shorter than the
// registration loop's 1 s tick), and the small holds, so that well under a
// megabyte of output fills them instead of tens.
struct ServerTuning {
  int64_t register_interval_ms = rendezvous_mediator::kRegisterIntervalMs;
  kmrs_http::HeartbeatPeriods heartbeat;
  // A connection's backlog bound (ConnInner).
  int64_t connection_backlog_bytes = connection::kMaxQueuedBytes;
  // Each terminal's output channel (PersistentTerminal).
  size_t terminal_output_chunks = terminal_service::kChannelChunks;
  // The send buffer of a direct connection's socket; 0: the kernel's own.
  int direct_send_buffer_bytes = 0;

  static ServerTuning for_tests() {
    ServerTuning t;
    t.register_interval_ms = static_cast<int64_t>(rendezvous_mediator::kTickMs);
    t.heartbeat.tick = std::chrono::milliseconds(500);
    t.heartbeat.idle_min_seconds = 1;
    t.connection_backlog_bytes = 4 << 10;
    t.terminal_output_chunks = 8;
    t.direct_send_buffer_bytes = 4 << 10;
    return t;
  }
};

// The server form returns only when its runtime cannot run (an error); the
// other form returns after one attempt.
kmr_common::Status start_server(bool is_server, bool no_server, const ServerTuning& tuning = {});

}  // namespace marivolte::server
