// The root daemon's auto-update scheduler: once a day it asks the update
// server for a newer release, fetches and verifies its signed metadata,
// downloads the image into a private folder, verifies it and hands it to the
// root-side installer, but only while no user has an active connection. A
// failure marker left by a rolled-back installation holds the first attempt
// back until 30 minutes after it was written.
//
// Lifecycle: service mode runs run_update_scheduler() on its owned thread
// "veltrano-auto-u"; it returns within a second of the stop signal, also from
// its longest sleep. Everything it touches (paths, clock, sleep, tools, the
// network steps, the installer) comes through UpdateSchedulerEnv, so tests
// drive cycles without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "kmr_common/base/result.hpp"
#include "platform_base/system_commands.hpp"
#include "updater/update_metadata.hpp"

namespace marivolte::updater {

// Sleeps of the scheduler, in seconds.
inline constexpr int64_t kSchedulerStartDelay = 30;
inline constexpr int64_t kFailureMarkerBackoff = 1800;
inline constexpr int64_t kActiveSessionRetry = 600;
inline constexpr int64_t kFailedCycleRetry = 1800;
inline constexpr int64_t kNoUpdateRetry = 86400;
// Download and staging folders older than this belong to no running cycle.
inline constexpr int64_t kStaleTempDirAge = 1800;

struct UpdateSchedulerEnv {
  // "/root/.veltranoupdate_failed", "/run/veltrano-update.lock", "/tmp".
  std::filesystem::path failure_marker;
  std::filesystem::path lock_path;
  std::filesystem::path tmp_dir;
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits; false when the stop signal came first.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> sleep;
  std::function<bool()> no_active_sessions;
  std::function<bool()> allow_auto_update;
  std::function<std::string()> app_name;
  // check_software_update; then the release URL it found (empty: none).
  std::function<kmr_common::Status()> check_software_update;
  std::function<std::string()> software_update_url;
  std::function<kmr_common::Result<VerifiedArtifact>(const std::string& release_url)> fetch_update_metadata;
  // The allowlist check of a download URL: nothing when it is refused.
  std::function<std::optional<std::filesystem::path>(const std::string& artifact_url)> update_download_path;
  std::function<kmr_common::Status(const std::string& url, const std::filesystem::path& dest, uint64_t size,
                                   const std::string& sha256)>
      download_update_artifact;
  // The root-side installer: image path and verified version.
  std::function<kmr_common::Status(const std::filesystem::path& image, const std::string& version)> root_update_check;
  // Runs mktemp.
  std::shared_ptr<platform::SystemCommands> commands;
  // Owner the lock and the stale folders must have (0; a test's own uid).
  uint32_t root_uid = 0;
};

// The production environment; the installer is passed in from the layer
// that has it (updater/root_update.hpp).
UpdateSchedulerEnv process_scheduler_env(
    std::function<kmr_common::Status(const std::filesystem::path&, const std::string&)> root_update_check);

// Until `stop`: the failure-marker back-off, then one cycle per pass.
void run_update_scheduler(const UpdateSchedulerEnv& env, std::stop_token stop);

// How one cycle ended and how long the scheduler sleeps after it.
struct CycleOutcome {
  std::chrono::seconds sleep{0};
  std::string error;  // empty unless the cycle failed
};
CycleOutcome run_update_cycle(const UpdateSchedulerEnv& env);
// The start's back-off; false when stopped while waiting.
bool wait_out_failure_marker(const UpdateSchedulerEnv& env, std::stop_token stop);
// The cycle's cleanup of old download and staging folders.
void remove_stale_update_dirs(const UpdateSchedulerEnv& env);

// A correctly signed release must still be newer than this build, or it
// would install an older (maybe vulnerable) version.
kmr_common::Status check_newer_release(std::string_view version);

}  // namespace marivolte::updater
