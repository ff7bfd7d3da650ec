/*
 * Wraps the system's monotonic clock as a SteadyClock callable.
 */
#include "variz/record/containers.hpp"

namespace variz::record {

SteadyClock real_steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace variz::record
