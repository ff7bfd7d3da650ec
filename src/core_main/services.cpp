#include "core_main/services.hpp"

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/process.hpp"
#include "core_main/check_dadodur_mode.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_request.hpp"
#include "platform/input_block.hpp"
#include "platform/privacy_blackout.hpp"
#include "platform/whiteboard_overlay.hpp"
#include "root_service/service_jobs.hpp"
#include "root_service/service_mode.hpp"
#include "server/input_service/process_input.hpp"
#include "server/start.hpp"
#include "tray/tray.hpp"
#include "ui_cm_interface/connection_manager.hpp"
#include "ui_interface/change_id.hpp"
#include "ui_interface/deploy.hpp"
#include "ui_interface/options.hpp"
#include "updater/root_update.hpp"
#include "updater/self_update.hpp"
#include "updater/update_check.hpp"
#include "updater/update_metadata.hpp"
#include "ux/event_streams.hpp"
#include "variz/common/av1_self_test.hpp"

namespace marivolte::core_main {

CoreServices default_services() {
  CoreServices s;
  s.start_server = [](bool is_server, bool no_server, bool test_periods) {
    return server::start_server(is_server, no_server,
                                test_periods ? server::ServerTuning::for_tests() : server::ServerTuning{});
  };
  s.make_tray = []() -> kmr_common::Status {
    auto code = tray::make_tray();
    if (!code.ok()) return kmr_common::make_error(code.error());
    // The tray's loop ends the process, with its exit code.
    std::cout.flush();
    std::exit(*code);
  };
  // No windowing loop in the server itself: the toolkit ends its process when
  // its X connection breaks (a log-out, an X restart), and the server must
  // outlive its display. Its tray runs in a "--tray" child.
  s.make_server_tray = []() -> kmr_common::Status {
    const auto exe = common::current_exe();
    if (!exe) return kmr_common::make_error("cannot find the executable for the tray");
    const char* display = std::getenv("DISPLAY");
    return tray::start_server_tray(tray::process_tray_hooks(), exe->string(), display != nullptr ? display : "");
  };
  s.start_cm = [] {
    ux::start_cm_events();
    ui_cm_interface::cm_init();
  };
  s.start_service_mode = [] { return root_service::start_service_mode(updater::root_update_scheduler()); };
  s.whiteboard_run_overlay = [] { return platform::run_whiteboard_overlay(); };
  s.privacy_keeper = [] { return platform::run_privacy_keeper(); };
  s.input_keeper = [] { return platform::run_input_keeper(server::input_service::blocked_input_note_path()); };
  s.install_service = [] { return root_service::install_service_as_root(); };
  s.uninstall_service = []() -> kmr_common::Status {
    if (!root_service::uninstall_service(false, true)) return kmr_common::make_error("the service is not installed");
    return {};
  };
  s.check_dadodur_config = []() -> kmr_common::Status {
    // Its failures are only logged by the check itself; the status tells the parent.
    if (run_check_dadodur_config_mode() != 0) {
      return kmr_common::make_error("the hardware codec configuration was not confirmed by the server");
    }
    return {};
  };
  s.test_av1 = [] {
    // Ends with the server that asked (SIGTERM, a crash): nobody else reads the verdict.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return variz::measure_av1(variz::make_aom_probe, std::chrono::steady_clock::now);
  };
  s.check_update = [](const std::string& base_url) {
    // Ends with the window that asked: nobody else reads the answer.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return updater::check_update_child(base_url);
  };
  s.change_id_blocking = [](const std::string& new_id, const std::string& old_id) {
    return ui_interface::change_id_blocking(new_id, old_id);
  };
  s.set_option_with_side_effects = [](const std::string& key, const std::string& value) {
    ui_interface::set_option_with_side_effects(key, value);
  };
  s.deploy_device = [](const std::string& token, const std::optional<std::string>& id) {
    const auto r = ui_interface::deploy_device(token, id);
    switch (r.result) {
      case ui_interface::DeployResult::kDeployed: return DeployOutcome{DeployResult::kDeployed, r.text};
      case ui_interface::DeployResult::kNotEnabled: return DeployOutcome{DeployResult::kNotEnabled, r.text};
      case ui_interface::DeployResult::kInvalidInput: return DeployOutcome{DeployResult::kInvalidInput, r.text};
      case ui_interface::DeployResult::kIdTaken: return DeployOutcome{DeployResult::kIdTaken, r.text};
      case ui_interface::DeployResult::kFailed: break;
    }
    return DeployOutcome{DeployResult::kOther, r.text};
  };
  s.post_request_sync = [](const std::string& url, const std::string& body, const std::string& header) {
    return kmrs_http::post_request_sync(kmrs_http::HttpContext{}, url, body, header);
  };
  // The running bundle has no signed digest: refused, nothing runs.
  s.relaunch_after_update_check = [] { return updater::update_from_current_bundle(); };
  s.main_bundle_identifier = [] { return root_service::main_bundle_identifier(); };
  s.verify_update_metadata = [](const std::vector<uint8_t>& metadata, const std::vector<uint8_t>& signature,
                                const std::string& version, const std::string& release_id,
                                const std::string& package_id) -> kmr_common::Result<SignedArtifact> {
    updater::UpdateExpectations expect;
    expect.version = version;
    expect.release_id = release_id;
    expect.platform = "macos";
    expect.arch = "aarch64";
    expect.format = "dmg";
    expect.package_id = package_id;
    expect.trusted_keys = updater::builtin_update_keys();
    KMR_TRY_ASSIGN(auto a, updater::verify_update_metadata(metadata, signature, expect));
    return SignedArtifact{a.file_name, a.size, a.sha256};
  };
  s.verify_update_dmg = [](const std::string& path, uint64_t size, const std::string& sha256) {
    return updater::update_from_verified_dmg(path, sha256, size);
  };
  s.remove_pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  return s;
}

}  // namespace marivolte::core_main
