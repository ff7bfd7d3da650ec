// The root daemon's silent update run: everything that can fail without
// touching the installation is done here (the bundle extracted from the
// verified image into a root-only folder, its tree, identity and version
// checked, the job definitions backed up, the script written exclusively);
// then the script starts detached in its own process group and does the swap,
// restarts the daemon and agents, waits until they serve, and rolls all of it
// back on any failure, leaving the failure marker the scheduler reads.
//
// root_update_check() runs on the scheduler's thread and blocks it; the
// scheduler's lock keeps two runs apart. Four active-connection checks
// bracket its slow steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "platform_base/system_commands.hpp"
#include "root_service/service_mode.hpp"

namespace marivolte::updater {

struct RootUpdateEnv {
  std::shared_ptr<platform::SystemCommands> commands;
  std::function<std::string()> app_name;
  std::filesystem::path installed_bundle;  // the install root
  std::filesystem::path agent_definition, daemon_definition;
  std::filesystem::path failure_marker;  // "/root/.veltranoupdate_failed"
  std::function<bool()> no_active_connections;
  std::function<std::vector<uint32_t>()> gui_session_uids;
  std::function<void(std::chrono::milliseconds)> pause;
  std::optional<int> os_major;  // none here: the hdiutil forms
};
RootUpdateEnv process_root_update_env();

kmr_common::Status root_update_check(const std::filesystem::path& image, const std::string& version,
                                     const RootUpdateEnv& env = process_root_update_env());

// The auto-update scheduler over this run, for start_service_mode.
root_service::UpdateScheduler root_update_scheduler();

struct RootScriptValues {
  std::string app;
  std::filesystem::path installed_bundle, work_dir, extracted_bundle;
  std::filesystem::path agent_definition, daemon_definition, failure_marker;
  std::vector<uint32_t> uids;
};
// The detached script with every value filled in.
std::string root_update_script(const RootScriptValues& v);

}  // namespace marivolte::updater
