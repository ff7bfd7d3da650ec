// The one report of a captured block that could not be processed: the
// capture's error flag goes up (the service step rebuilds the stream) and an
// error line says why. Called on the capture callback's thread.
#pragma once

#include <atomic>
#include <string_view>

namespace marivolte::server::audio_service {

void report_capture_failure(std::atomic<bool>& error_flag, std::string_view error);

}  // namespace marivolte::server::audio_service
