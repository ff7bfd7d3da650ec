#include "server/audio_service/audio_capture_error.hpp"

#include "kmr_common/log/log.hpp"

namespace marivolte::server::audio_service {
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::server::audio_service::audio_capture_error"};
}

void report_capture_failure(std::atomic<bool>& error_flag, std::string_view error) {
  error_flag.store(true);
  KMR_LOG_ERROR(logger, "Failed to process captured audio frame; requesting stream restart: {}", error);
}

}  // namespace marivolte::server::audio_service
