// A client connection to logind's bus, shared by the wake lock, the screen
// lock and the session's lock hint: the system bus, or a private address
// where tests put a logind stand-in. Blocking; one owner per connection.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "kmr_common/base/result.hpp"

namespace platform::logind {

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

// `address` empty: the system bus. The error is the system's text.
kmr_common::Result<BusPtr> open_bus(const std::string& address);

}  // namespace platform::logind
