// Repeated log lines of the KCP layer pass the common LogThrottle: one gate
// per call site (a function-local static), at most one line per
// kLogGatePeriod. The layer's lines put the count first, "[xN] ...": the
// events at that site since the last written line, this one included. The
// time comes from the layer's injected clock: gate.check(rt.now()).
#pragma once

#include <chrono>

#include "kcp-sys/async.hpp"
#include "kmr_common/config/log_throttle.hpp"

namespace kcp_sys {

using LogGate = kmr_common::config::LogThrottle;
inline constexpr Duration kLogGatePeriod = std::chrono::seconds(5);

}  // namespace kcp_sys
