// What the command-line entry uses of other subsystems: the server start, the
// process modes, the API and update machinery. Each member is a plain
// function; the defaults are the bodies this build has (modes whose subsystem
// is not in the build report "not available", which ends the process with
// status 1). Tests replace members. Read on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::core_main {

enum class DeployResult { kDeployed, kNotEnabled, kInvalidInput, kIdTaken, kOther };
struct DeployOutcome {
  DeployResult result = DeployResult::kOther;
  std::string text;  // the taken ID, or the error text
};

struct SignedArtifact {
  std::string file_name;
  uint64_t size = 0;
  std::string sha256;
};

struct CoreServices {
  // Runs the server start of the process on the calling thread until it ends.
  // With is_server false it runs on an owned thread and must end within a
  // second of the owned threads' stop signal (common/thread_entries.hpp).
  // test_periods: `--server --test-periods`, the short periods and small
  // holds of a test's server (server::ServerTuning::for_tests()).
  std::function<kmr_common::Status(bool is_server, bool no_server, bool test_periods)> start_server;
  std::function<kmr_common::Status()> make_tray;
  // The tray beside a "--server": unset, the server alone keeps the process.
  std::function<kmr_common::Status()> make_server_tray;
  // The connection manager's IPC thread of a "--cm" process.
  std::function<void()> start_cm;
  std::function<kmr_common::Status()> start_service_mode;
  std::function<kmr_common::Status()> whiteboard_run_overlay;
  // "--privacy-keeper": puts the screens and input back should the server end with privacy mode on.
  std::function<kmr_common::Status()> privacy_keeper;
  // "--input-keeper": switches the local input on again should the server end with it blocked.
  std::function<kmr_common::Status()> input_keeper;
  std::function<kmr_common::Status()> install_service;
  std::function<kmr_common::Status()> uninstall_service;
  std::function<kmr_common::Status()> check_dadodur_config;
  // "--test-av1": the AV1 self-test's measurement, "Y" or "N".
  std::function<std::string()> test_av1;
  // "--check-update [<base url>]": the window's update check; the URL of a newer release, empty for none.
  std::function<kmr_common::Result<std::string>(const std::string& base_url)> check_update;
  // The ID change on a current-thread runtime; its result text, empty on success.
  std::function<std::string(const std::string& new_id, const std::string& old_id)> change_id_blocking;
  std::function<void(const std::string& key, const std::string& value)> set_option_with_side_effects;
  std::function<DeployOutcome(const std::string& token, const std::optional<std::string>& id)> deploy_device;
  // Blocking POST; the response text or the transport error.
  std::function<kmr_common::Result<std::string>(const std::string& url, const std::string& body,
                                                const std::string& header)>
      post_request_sync;
  std::function<kmr_common::Status()> relaunch_after_update_check;
  std::function<std::optional<std::string>()> main_bundle_identifier;
  std::function<kmr_common::Result<SignedArtifact>(const std::vector<uint8_t>& metadata,
                                                   const std::vector<uint8_t>& signature, const std::string& version,
                                                   const std::string& release_id, const std::string& package_id)>
      verify_update_metadata;
  std::function<kmr_common::Status(const std::string& path, uint64_t size, const std::string& sha256)>
      verify_update_dmg;
  // Pauses before `--remove` deletes its file.
  std::function<void()> remove_pause;
};

// The bodies of this build.
CoreServices default_services();

}  // namespace marivolte::core_main
