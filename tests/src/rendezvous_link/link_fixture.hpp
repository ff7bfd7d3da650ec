// A temporary home and a fresh configuration store per test, a test
// io_context, and a time source that tests move by hand (timers and clock
// together).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/system_hooks.hpp"
#include "kmr_common/config/testing.hpp"
#include "kmr_common/transport/timers.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::testing {

namespace asio = boost::asio;

struct ManualTime {
  kmr_common::ManualTimers timers;
  kmr_common::config::ManualClock clock;
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    timers.advance(d);
  }
};

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rz_link_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_env_.set("HOME", root_.string());
    home_env_.set("XDG_CONFIG_HOME", std::nullopt);
    home_env_.set("XDG_STATE_HOME", std::nullopt);
    kmr_common::config::testing::reset_process_state();
    kmr_common::config::SystemHooks h;
    h.machine_id = []() -> kmr_common::Result<std::string> { return std::string("00112233445566778899aabbccddeeff"); };
    h.host_name = []() -> kmr_common::Result<std::string> { return std::string("test-host"); };
    h.hardware_addresses = []() -> kmr_common::Result<std::vector<kmr_common::config::HardwareAddress>> {
      return std::vector<kmr_common::config::HardwareAddress>{{0x02, 0x42, 0x0a, 0x0b, 0x0c, 0x0d}};
    };
    kmr_common::config::set_system_hooks(std::move(h));
  }
  void TearDown() override {
    kmr_common::config::testing::reset_process_state();
    home_env_.restore();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  asio::io_context io_;

 private:
  ScopedEnv home_env_;
};

}  // namespace marivolte::testing
