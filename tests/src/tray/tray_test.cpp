// The tray's menu and decisions, and its loop on a private Xvfb without a
// tray host.
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "common/process.hpp"
#include "common/thread_entries.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/gui_process.hpp"
#include "root_service/service_jobs.hpp"
#include "tests/fakes/platform/x_tray_host.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace root_service = marivolte::root_service;
using Lines = std::vector<std::string>;
using marivolte::tray::TrayHooks;

using marivolte::tray::StopOutcome;

TrayHooks hooks(std::map<std::string, std::string> builtin, Lines* calls,
                kmr_common::Result<StopOutcome> stopped = kmr_common::make_error("nothing to stop")) {
  TrayHooks h;
  h.builtin_setting = [builtin](std::string_view k) {
    auto it = builtin.find(std::string(k));
    return it == builtin.end() ? std::string() : it->second;
  };
  h.translate = [](std::string_view k) { return std::string(k); };
  h.stop_service = [calls, stopped] {
    calls->push_back("stop");
    return stopped;
  };
  h.open = [calls] { calls->push_back("open"); };
  return h;
}

TEST(Tray, BuiltInSettingsShapeTheMenuAndTheIcon) {
  struct Case {
    std::map<std::string, std::string> builtin;
    Lines texts;
    bool icon;
  };
  const Case cases[] = {
      {{}, {"Open", "Stop service"}, true},
      {{{"hide-stop-service", "Y"}}, {"Open"}, true},
      {{{"hide-tray", "Y"}}, {"Open", "Stop service"}, false},
      {{{"hide-tray", "N"}, {"hide-stop-service", "yes"}}, {"Open", "Stop service"}, true},
  };
  Lines calls;
  for (const auto& c : cases) {
    const auto spec = marivolte::tray::tray_spec(hooks(c.builtin, &calls));
    Lines texts;
    for (const auto& i : spec.items) texts.push_back(i.text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(spec.show_icon, c.icon);
    EXPECT_EQ(spec.tooltip, "Veltrano Service is running");
    EXPECT_FALSE(spec.icon_png.empty());
  }
  const auto spec = marivolte::tray::tray_spec(hooks({}, &calls));
  EXPECT_TRUE(spec.on_item("open").keep_running);
  EXPECT_TRUE(spec.on_item("unknown").keep_running);
  EXPECT_EQ(calls, (Lines{"open"}));
}

// An install's own picture comes before the other platforms' Resources folder.
TEST(Tray, PictureOfTheInstallComesFirst) {
  char tmpl[] = "/tmp/tray-picture-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "bin");
  const fs::path exe = root / "bin/veltrano";
  EXPECT_EQ(marivolte::tray::tray_picture(exe), (root / "bin/../Resources/ux_assets/assets/icon.png").string());
  fs::create_directories(root / "share/veltrano");
  std::ofstream(root / "share/veltrano/tray.png") << "png";
  EXPECT_EQ(marivolte::tray::tray_picture(exe), (root / "share/veltrano/tray.png").string());
  fs::remove_all(root);
}

// "Stop service": the uninstall ends the application itself, a server ended
// takes the tray along, and a stop that failed says so and keeps the icon.
TEST(Tray, StopServiceEndsTheTrayOnlyWithTheServer) {
  struct Case {
    kmr_common::Result<StopOutcome> stopped;
    bool keep_running;
    std::string notice;
  };
  const Case cases[] = {
      {StopOutcome::kUninstalling, true, ""},
      {StopOutcome::kEnded, false, ""},
      {kmr_common::make_error("The host is unavailable"), true, "Cannot stop the service: The host is unavailable"},
  };
  for (const auto& c : cases) {
    Lines calls;
    const auto r = marivolte::tray::tray_spec(hooks({}, &calls, c.stopped)).on_item("stop-service");
    EXPECT_EQ(r.keep_running, c.keep_running) << c.notice;
    EXPECT_EQ(r.notice, c.notice);
    EXPECT_EQ(calls, Lines{"stop"});
  }
}

class TrayOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    // "Stop service" reaches for this user's server: never a real one.
    ASSERT_EQ(marivolte::testing::private_tmp(), "");
    auto x = fakes::XvfbServer::start({.screen = "640x480x24"});
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb_ = std::move(*x);
    char tmpl[] = "/tmp/tray-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    root_service::testing::set_system_root(root_);
  }
  void TearDown() override {
    root_service::testing::set_system_root(std::nullopt);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  std::unique_ptr<fakes::XvfbServer> xvfb_;
  fs::path root_;
};

// No tray host on this display: one info line, the loop runs on, and "Stop
// service" with no units installed and no server to end says why and keeps
// the loop running.
TEST_F(TrayOnX, WithoutATrayHostItRunsOnAndAStopThatCannotWorkSaysWhy) {
  for (bool hidden : {false, true}) {
    auto h = marivolte::tray::process_tray_hooks();
    h.builtin_setting = [hidden](std::string_view k) { return hidden && k == "hide-tray" ? "Y" : ""; };
    bool shown = true;
    Lines texts;
    std::string notice;
    h.on_started = [&](platform::TrayLoop& loop) {
      shown = loop.icon_shown();
      texts = loop.menu_texts();
      loop.choose("stop-service");  // the real stop: nothing installed below the test root, no server
      notice = loop.notice();
      platform::quit_gui();
    };
    kmr_common::log::ScopedCapture log;
    auto r = marivolte::tray::make_tray(h, xvfb_->display());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, 0);
    EXPECT_FALSE(shown);
    EXPECT_EQ(texts, (Lines{"Open", "Stop service"}));
    EXPECT_TRUE(notice.starts_with("Cannot stop the service: The host is unavailable")) << notice;
    EXPECT_EQ(log.contains(platform::kNoTrayHostYet), !hidden) << hidden;
    EXPECT_FALSE(log.contains("ERROR")) << hidden;
  }
}

// A tray host that starts after the tray gets the icon.
TEST_F(TrayOnX, ATrayHostStartedLaterGetsTheIcon) {
  auto h = marivolte::tray::process_tray_hooks();
  std::unique_ptr<fakes::XTrayHost> host;
  std::thread waiter;
  bool shownFirst = true;
  h.on_started = [&](platform::TrayLoop& loop) {
    shownFirst = loop.icon_shown();
    host = std::make_unique<fakes::XTrayHost>(xvfb_->display());
    waiter = std::thread([&] {
      for (int i = 0; i < 3000 && host->docked() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      platform::quit_gui();
    });
  };
  auto r = marivolte::tray::make_tray(h, xvfb_->display());
  waiter.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(shownFirst);
  ASSERT_TRUE(host && host->ok());
  EXPECT_EQ(host->docked(), 1);
}

TEST_F(TrayOnX, QuitGuiEndsTheLoop) {
  auto h = marivolte::tray::process_tray_hooks();
  h.on_started = [](platform::TrayLoop&) { platform::quit_gui(); };
  auto r = marivolte::tray::make_tray(h, xvfb_->display());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0);
}

// The server's tray: a "--tray" child of the executable on the server's
// display, none under "hide-tray", one line without a display.
TEST(Tray, TheServersTrayIsAChildOnItsDisplay) {
  char dir[] = "/tmp/tray-child-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const fs::path exe = fs::path(dir) / "exe", seen = fs::path(dir) / "seen";
  {
    std::ofstream script(exe);
    script << "#!/bin/sh\necho \"$* $DISPLAY\" > " << seen.string() << "\n";
  }
  fs::permissions(exe, fs::perms::owner_all);
  struct Case {
    std::map<std::string, std::string> builtin;
    std::string display, ran, logged;
  };
  const Case cases[] = {
      {{}, ":77", "--tray :77\n", "tray started as process"},
      {{{"hide-tray", "Y"}}, ":77", "", ""},
      {{}, "", "", "No tray icon: the server has no display"},
  };
  Lines calls;
  for (const auto& c : cases) {
    fs::remove(seen);
    kmr_common::log::ScopedCapture logs;
    ::marivolte::testing::ScopedEnv env({{"DISPLAY", c.display}});
    auto r = marivolte::tray::start_server_tray(hooks(c.builtin, &calls), exe.string(), c.display);
    env.restore();
    ASSERT_TRUE(r.ok()) << r.error();
    if (c.ran.empty()) {
      EXPECT_FALSE(fs::exists(seen)) << c.display;
    } else {
      std::string got;
      for (int i = 0; i < 1000 && got.empty(); ++i) {
        ::usleep(10000);
        std::ifstream in(seen);
        got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      EXPECT_EQ(got, c.ran);
    }
    marivolte::common::join_owned_threads();  // the child's reaper ends on the stop signal
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.logged;
    }
  }
  fs::remove_all(dir);
}

TEST(Tray, WithoutADisplayItFailsInsteadOfAborting) {
  ::marivolte::testing::ScopedEnv env({{"DISPLAY", std::nullopt}});
  auto none = marivolte::tray::make_tray(marivolte::tray::process_tray_hooks());
  auto bad = marivolte::tray::make_tray(marivolte::tray::process_tray_hooks(), ":9999");
  env.restore();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no display for the tray");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "cannot connect to the display :9999 for the tray");
}

}  // namespace
