// A temporary home and an isolated application name for one test, and an
// entry environment that writes into strings.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/thread_entries.hpp"
#include "core_main/core_main.hpp"
#include "ipc/auth.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/testing.hpp"

namespace marivolte::core_main::test {

class CoreMainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/core-main-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    kmr_common::config::testing::reset_process_state();
    // A name of its own keeps the IPC sockets of parallel tests apart.
    app_ = "VeltranoT" + std::to_string(getpid());
    kmr_common::config::APP_NAME().set(app_);
    // Root's own server stands for the console user, whether or not this
    // machine has a /dev/console.
    marivolte::ipc::ipc_auth::testing::set_console_uid(std::optional<uint32_t>(0));
  }
  void TearDown() override {
    // Server starts of the main-window path use the test's locals: stopped and joined here.
    marivolte::common::join_owned_threads();
    // The socket folder of this test's own name; taken before the name is reset.
    const std::string ipc_folder = kmr_common::config::ipc_dir(geteuid(), "");
    kmr_common::config::testing::reset_process_state();
    marivolte::ipc::ipc_auth::testing::set_console_uid(std::nullopt);
    marivolte::common::testing::set_install_root(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    if (ipc_folder.find(app_) != std::string::npos) std::filesystem::remove_all(ipc_folder, ec);
  }
  // Makes this test executable count as the installed copy.
  void install_here() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    marivolte::common::testing::set_install_root(exe.parent_path());
  }
  CoreMainEnv env(std::vector<std::string> args) {
    CoreMainEnv e;
    e.args = std::move(args);
    out_.str("");
    err_.str("");
    e.out = &out_;
    e.err = &err_;
    e.exit = [this](int s) { exit_status_ = s; };
    e.init_log = [this](const std::string& n) { log_names_.push_back(n); };
    e.services = default_services();
    e.services.remove_pause = [] {};
    // The real start runs this executable with "--server": a test binary
    // would run its own tests again. Tests that need a start set their own.
    e.services.start_server = [](bool, bool, bool) { return kmr_common::Status(); };
    // The real one listens on "_cm" for the rest of the test process.
    e.services.start_cm = [] {};
    return e;
  }
  std::string main_socket() const { return kmr_common::config::ConfigPaths::ipc_path(""); }
  std::string url_socket() const { return kmr_common::config::ConfigPaths::ipc_path("_url"); }

  std::filesystem::path home_;
  std::string app_;
  std::ostringstream out_, err_;
  std::optional<int> exit_status_;
  std::vector<std::string> log_names_;
};

}  // namespace marivolte::core_main::test
