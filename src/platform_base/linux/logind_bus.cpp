#include "platform_base/linux/logind_bus.hpp"

#include <cstring>

namespace platform::logind {

kmr_common::Result<BusPtr> open_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&bus);
  } else if ((r = sd_bus_new(&bus)) >= 0) {
    if ((r = sd_bus_set_address(bus, address.c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0)
      r = sd_bus_start(bus);
  }
  BusPtr owned(bus);
  if (r < 0) return kmr_common::make_error(std::strerror(-r));
  return owned;
}

}  // namespace platform::logind
