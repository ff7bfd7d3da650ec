// Locking the local screen after a remote session ends.
//
// The Linux backend asks logind to lock its sessions (LockSessions, as
// `loginctl lock-sessions` does); each session's locker then shows its
// lock screen. Blocking (one bus call); any thread.
#pragma once

#include <string>

#include "kmr_common/base/result.hpp"

namespace platform {

// `bus_address` empty: the system bus.
kmr_common::Status logind_lock_sessions(const std::string& bus_address = std::string());

}  // namespace platform
