// The delegate's hooks through the real "_url" channel: links reach a
// listening main window; without one, a new instance is started.
#include "platform/delegate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/thread_entries.hpp"
#include "ipc/auth.hpp"
#include "ipc/data.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/testing.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/gui_process.hpp"
#include "tests/fakes/fake_ipc_server.hpp"

namespace {

using Lines = std::vector<std::string>;
using marivolte::ipc::Data;

class DelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kmr_common::log::set_level(kmr_common::log::Level::debug);
    kmr_common::config::testing::reset_process_state();
    // A name of its own keeps the sockets of parallel tests apart.
    kmr_common::config::APP_NAME().set("VeltranoD" + std::to_string(::getpid()));
    marivolte::ipc::ipc_auth::testing::set_console_uid(std::optional<uint32_t>(::geteuid()));
    handoff_ = platform::process_url_handoff();
    handoff_.start_new_instance = [this](const std::string& link) {
      std::lock_guard g(mu_);
      started_.push_back(link);
    };
  }
  void TearDown() override {
    marivolte::common::join_owned_threads();
    kmr_common::log::set_level(kmr_common::log::Level::info);
    const std::string folder = kmr_common::config::ipc_dir(::geteuid(), "");
    marivolte::ipc::ipc_auth::testing::set_console_uid(std::nullopt);
    kmr_common::config::testing::reset_process_state();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  static Lines links(const marivolte::testing::FakeIpcServer& s) {
    Lines out;
    for (const auto& d : s.received()) {
      if (const auto* l = std::get_if<marivolte::ipc::data::UrlLink>(&d)) out.push_back(l->value);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Lines started() {
    std::lock_guard g(mu_);
    return started_;
  }
  std::mutex mu_;
  Lines started_;
  marivolte::common::UrlLinkHandoff handoff_;
};

TEST_F(DelegateTest, EachOpenedUrlIsHandedToTheMainWindow) {
  marivolte::testing::FakeIpcServer url(kmr_common::config::ConfigPaths::ipc_path("_url"),
                                        [](const Data&) { return std::optional<Data>(); });
  ASSERT_TRUE(url.listening());
  const char* urls[] = {"veltrano://connect/1", "veltrano://connect/\xff"};
  kmr_common::log::ScopedCapture log;
  handle_open_urls(urls, 2);
  marivolte::common::join_owned_threads();
  ASSERT_TRUE(url.wait_for(2));
  EXPECT_EQ(links(url), (Lines{"veltrano://connect/1", "veltrano://connect/\xEF\xBF\xBD"}));
  EXPECT_EQ(log.count("URL received: "), 2u);
  handle_open_urls(nullptr, 3);  // a host without links: nothing
  EXPECT_FALSE(service_should_handle_reopen());
  marivolte::common::join_owned_threads();
  ASSERT_TRUE(url.wait_for(3));
  EXPECT_EQ(links(url), (Lines{"", "veltrano://connect/1", "veltrano://connect/\xEF\xBF\xBD"}));
}

TEST_F(DelegateTest, AnIconClickOutsideTheMainWindowStartsOneWhenNoneListens) {
  platform::handle_reopen_icon_click({"--tray"}, handoff_);
  marivolte::common::join_owned_threads();
  EXPECT_EQ(started(), Lines{""});
}

TEST_F(DelegateTest, AnIconClickInTheMainWindowOnlyLogs) {
  for (const Lines& args : {Lines{}, Lines{"veltrano://connect/1"}, Lines{"--install"}}) {
    kmr_common::log::ScopedCapture log;
    platform::handle_reopen_icon_click(args, handoff_);
    marivolte::common::join_owned_threads();
    EXPECT_TRUE(log.contains("icon clicked on finder"));
  }
  EXPECT_EQ(started(), Lines{});
}

TEST(QuitGui, EndsTheRunningLoopElseTheProcessWithStatusZero) {
  int quits = 0;
  platform::set_quit_gui_hook([&quits] { ++quits; });
  platform::quit_gui();
  platform::set_quit_gui_hook({});
  EXPECT_EQ(quits, 1);
  EXPECT_EXIT(platform::quit_gui(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
