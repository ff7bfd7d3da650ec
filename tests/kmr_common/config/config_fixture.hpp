// A temporary home per test: HOME and the XDG folders point into a fresh
// folder, the store starts from nothing, the clock is manual and the machine
// readers are fakes the test can change.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/system_hooks.hpp"
#include "kmr_common/config/testing.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/support/read_file.hpp"
#include "tests/support/scoped_env.hpp"

namespace kmr_common::config {

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmr_config_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    std::filesystem::create_directories(home_);
    home_env_.set("HOME", home_.string());
    home_env_.set("XDG_CONFIG_HOME", std::nullopt);
    home_env_.set("XDG_STATE_HOME", std::nullopt);
    testing::reset_process_state();
    set_process_clock(&clock_);
    install_hooks();
    kmr_common::log::set_level(kmr_common::log::Level::info);
  }

  void TearDown() override {
    testing::reset_process_state();
    set_process_clock(nullptr);
    kmr_common::log::set_level(kmr_common::log::Level::info);
    home_env_.restore();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void install_hooks() {
    SystemHooks h;
    h.machine_id = [this]() -> Result<std::string> {
      std::lock_guard g(mu_);
      if (!machine_id_) return make_error("machine id unreadable");
      return *machine_id_;
    };
    h.host_name = [this]() -> Result<std::string> {
      std::lock_guard g(mu_);
      return host_name_;
    };
    h.hardware_addresses = [this]() -> Result<std::vector<HardwareAddress>> {
      std::lock_guard g(mu_);
      return macs_;
    };
    h.pause = [this](std::chrono::milliseconds) {
      std::lock_guard g(mu_);
      ++pauses_;
    };
    h.effective_uid = [this] {
      std::lock_guard g(mu_);
      return uid_;
    };
    set_system_hooks(std::move(h));
  }

  int pauses() {
    std::lock_guard g(mu_);
    return pauses_;
  }
  void set_machine_id(std::optional<std::string> id) {
    std::lock_guard g(mu_);
    machine_id_ = std::move(id);
  }
  void set_macs(std::vector<HardwareAddress> macs) {
    std::lock_guard g(mu_);
    macs_ = std::move(macs);
  }
  void set_uid(uint32_t uid) {
    std::lock_guard g(mu_);
    uid_ = uid;
  }
  void set_host_name(std::string n) {
    std::lock_guard g(mu_);
    host_name_ = std::move(n);
  }

  static void write_file(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static std::string read_file(const std::filesystem::path& p) { return marivolte::testing::read_file(p); }
  static toml::table parse_file(const std::filesystem::path& p) { return toml::parse(read_file(p)); }
  // Changes with every store: each store renames a new file into place.
  static ino_t inode(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_ino;
  }
  static std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path main_file() const { return Config::file(); }
  std::filesystem::path second_file() const { return Config2::file(); }
  std::filesystem::path folder() const { return home_ / ".config" / "com.dovrent.Veltrano"; }

  ManualClock clock_;
  std::filesystem::path root_;
  std::filesystem::path home_;

 private:
  std::mutex mu_;
  std::optional<std::string> machine_id_ = std::string("0123456789abcdef0123456789abcdef");
  int pauses_ = 0;
  uint32_t uid_ = 0;  // the effective uid the code under test sees
  std::string host_name_ = "test-host";
  std::vector<HardwareAddress> macs_{{0x02, 0x42, 0x0a, 0x0b, 0x0c, 0x0d}};
  ::marivolte::testing::ScopedEnv home_env_;
};

}  // namespace kmr_common::config
