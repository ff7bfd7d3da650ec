#include <cstring>
#include <string>

#include "platform_base/linux/logind_bus.hpp"
#include "platform/screen_lock.hpp"

namespace platform {

kmr_common::Status logind_lock_sessions(const std::string& bus_address) {
  auto bus = logind::open_bus(bus_address);
  if (!bus) return kmr_common::make_error("no screen lock: cannot reach logind (" + bus.error() + ")");
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "LockSessions", &err, nullptr, "");
  std::string failure;
  if (r < 0) failure = err.message != nullptr ? err.message : std::strerror(-r);
  sd_bus_error_free(&err);
  if (r < 0) return kmr_common::make_error("no screen lock: logind refused it (" + failure + ")");
  return kmr_common::ok_status();
}

}  // namespace platform
