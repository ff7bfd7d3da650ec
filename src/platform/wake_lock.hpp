// Keeping the machine awake while incoming sessions need it.
//
// The Linux backend takes a logind inhibitor ("sleep", plus "idle" when the
// display must stay on) and holds its file descriptor; closing it lets the
// machine sleep again. Without logind every take fails with its reason.
// Threading: one owner thread; the lock is not shared.
#pragma once

#include <memory>
#include <string>

#include "kmr_common/base/result.hpp"

namespace platform {

class SystemWakeLock {
 public:
  virtual ~SystemWakeLock() = default;
  virtual kmr_common::Status take(bool display) = 0;
  // Takes the new kind before dropping the old one, so the machine is never free to sleep in between.
  virtual kmr_common::Status set_display(bool display) = 0;
  virtual void release() = 0;
};

// `bus_address` empty: the system bus.
std::unique_ptr<SystemWakeLock> logind_wake_lock(std::string who, std::string bus_address = std::string());

}  // namespace platform
