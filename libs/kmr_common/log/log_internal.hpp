// Between the facade and the set-up: swapping the spdlog logger lines go to.
#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace kmr_common::log::internal {

// The pattern before the facade's "LEVEL [target:line] message".
inline constexpr const char* kTimePattern = "[%Y-%m-%d %H:%M:%S.%f %z] %v";

// Installs a new output and returns the previous one.
std::shared_ptr<spdlog::logger> swap_output(std::shared_ptr<spdlog::logger> out);

}  // namespace kmr_common::log::internal
