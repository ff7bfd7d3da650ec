// The platform functions through the bridge's entries: the permission checks,
// the local pointer and the daemon's state, the keyboard input source, the
// hand-overs that start this program again (with a recording starter), the
// data folder and the update check's switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/process.hpp"
#include "common/thread_entries.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/gui_process.hpp"
#include "root_service/service_jobs.hpp"
#include "tests/fakes/fake_ipc_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/ux/bridge_fixture.hpp"
#include "updater/update_check.hpp"

namespace marivolte::ux::testing {
namespace {

namespace cfg = kmr_common::config;
namespace fs = std::filesystem;

class NoKeyboardHook final : public platform::KeyboardHook {
 public:
  void set_grab(bool) override {}
  kmr_common::Status sync() override { return {}; }
};

class PlatformApiTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    bridge().run_me = [this](const std::vector<std::string>& args) -> kmr_common::Result<pid_t> {
      std::lock_guard g(mu_);
      started_.push_back(args);
      if (run_me_fails_) return kmr_common::make_error("no such program");
      return pid_t{4242};
    };
    // A text handed on standard input shows as "<input>" after the arguments.
    bridge().run_me_with_input = [this](const std::vector<std::string>& args,
                                        const std::string& input) -> kmr_common::Result<pid_t> {
      std::vector<std::string> all = args;
      all.push_back("<" + input + ">");
      std::lock_guard g(mu_);
      started_.push_back(all);
      return pid_t{4243};
    };
    platform::set_quit_gui_hook([this] { ++quits_; });
  }
  void TearDown() override {
    common::join_owned_threads();
    platform::set_quit_gui_hook({});
    process_grab().hook_input_enabled = false;
    BridgeTest::TearDown();
  }
  static Value sync(veltrano_sync_result* r) {
    auto v = ux_ffi::from_c_value(r->value);
    veltrano_free_sync_result(r);
    return v;
  }
  // The answer posted for an async call: its value, or null.
  Value reply(const std::function<void(int64_t)>& call) {
    const int64_t port = next_port_++;
    call(port);
    EXPECT_TRUE(rec_.wait_count(port, 1));
    auto got = rec_.at(port);
    auto* l = got.empty() ? nullptr : std::get_if<ValueList>(&got.front().v);
    return l && l->size() >= 2 && l->at(0) == Value(int32_t{0}) ? l->at(1) : Value();
  }
  std::vector<std::vector<std::string>> started() {
    std::lock_guard g(mu_);
    return started_;
  }

  std::mutex mu_;
  std::vector<std::vector<std::string>> started_;
  bool run_me_fails_ = false;
  std::atomic<int> quits_{0};
  int64_t next_port_ = 3000;
};

TEST_F(PlatformApiTest, PermissionsPointerDaemonAndDecoders) {
  EXPECT_EQ(sync(wire_main_is_can_input_monitoring(false)), Value(true));
  EXPECT_EQ(sync(wire_main_is_can_screen_recording(true)), Value(true));
  EXPECT_EQ(sync(wire_main_is_process_trusted(false)), Value(true));
  EXPECT_EQ(reply([](int64_t p) { wire_main_check_super_user_permission(p); }), Value(true)) << "root needs no prompt";
  // No X server to move the pointer on: a refusal, not a crash.
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":32767", 1);
  EXPECT_EQ(sync(wire_main_set_cursor_position(100, 100)), Value(false));
  EXPECT_EQ(sync(wire_main_clip_cursor(0, 0, 10, 10, true)), Value(false));
  if (display) ::setenv("DISPLAY", saved.c_str(), 1); else ::unsetenv("DISPLAY");
  // Units of an empty system root: not installed, and nothing is installed without the prompt.
  char tmpl[] = "/tmp/ux-units-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  root_service::testing::set_system_root(fs::path(tmpl));
  EXPECT_EQ(sync(wire_main_is_installed_daemon(false)), Value(false));
  root_service::testing::set_system_root(std::nullopt);
  EXPECT_TRUE(fs::is_empty(tmpl));
  fs::remove_all(tmpl);

  const auto text = std::get<ux_ffi::Text>(sync(wire_main_supported_hwdecodings()).v).s;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(j.is_object()) << text;
  EXPECT_EQ(j.size(), 2u);
  EXPECT_TRUE(j.at("h264").is_boolean());
  EXPECT_TRUE(j.at("h265").is_boolean());
  EXPECT_TRUE(std::holds_alternative<ux_ffi::Text>(sync(wire_main_default_privacy_mode_impl()).v));
}

// "Input source 1" needs Input Monitoring; without it nothing changes and
// the error is logged; with it the hook starts, the flag is set and the
// window becomes the current session. Either way the other window learns of it.
TEST_F(PlatformApiTest, TheInputSourceFollowsTheInputMonitoringCheck) {
  ASSERT_EQ(add(sid(1), "123456789"), "");
  connect(sid(1), "123456789", 11, peer_info("Linux"));
  ASSERT_EQ(add(sid(2), "123456789"), "");
  start(sid(2), "123456789", 12);
  cfg::set_local_ux_option("input-source", "Input source 2");
  bool allowed = false;
  bridge().input_monitoring = [&](bool) { return allowed; };
  std::atomic<int> hooks{0};
  bridge().keyboard_hook = [&](platform::KeyboardHook::Callback) -> kmr_common::Result<std::unique_ptr<platform::KeyboardHook>> {
    ++hooks;
    return std::unique_ptr<platform::KeyboardHook>(std::make_unique<NoKeyboardHook>());
  };
  const auto set = [&](const char* v) { return reply([&](int64_t p) { wire_main_set_input_source(p, ux_ffi::testing::ui_id(sid(1)), ui_bytes(v)); }); };
  {
    kmr_common::log::ScopedCapture logs;
    set("Input source 1");
    EXPECT_TRUE(logs.contains("change_input_source, is_can_input_monitoring() false"));
  }
  EXPECT_EQ(cfg::get_local_ux_option("input-source"), "Input source 2");
  EXPECT_FALSE(process_grab().hook_input_enabled.load());

  allowed = true;
  set("Input source 1");
  EXPECT_EQ(cfg::get_local_ux_option("input-source"), "Input source 1");
  EXPECT_TRUE(process_grab().hook_input_enabled.load());
  EXPECT_EQ(registry().cur_session_id(), sid(1));
  set("Input source 2");
  EXPECT_EQ(cfg::get_local_ux_option("input-source"), "Input source 2");
  EXPECT_FALSE(process_grab().hook_input_enabled.load());
  const auto told = events(12, "sync_peer_option");
  EXPECT_EQ(told.size(), 3u) << "every call tells the other window";
  EXPECT_TRUE(events(11, "sync_peer_option").empty()) << "not the window that changed it";

  // With the UI source stored, keys held when the view goes read-only are forgotten.
  api::session_handle_ux_key_event(sid(1), "a", 0x04, 0, true).value();
  ASSERT_FALSE(process_keyboard().keys_down().empty());
  api::session_toggle_option(sid(1), "view-only").value();
  EXPECT_TRUE(process_keyboard().keys_down().empty());

  // At a window's start without Input Monitoring the UI source is stored.
  allowed = false;
  cfg::set_local_ux_option("input-source", "Input source 1");
  kmr_common::log::ScopedCapture logs;
  veltrano_free_sync_result(wire_main_init_input_source());
  EXPECT_TRUE(logs.contains("init_input_source, is_can_input_monitoring() false"));
  EXPECT_EQ(cfg::get_local_ux_option("input-source"), "Input source 2");
  cfg::set_local_ux_option("input-source", "");
}

// Running without installing and a link no running window takes start this
// program again; the UI loop is asked to quit, never exit() on a worker.
// Installing is refused here: nothing starts and nothing quits.
TEST_F(PlatformApiTest, HandOversStartThisProgramAgainAndQuitThroughTheLoop) {
  reply([](int64_t p) { wire_install_run_without_install(p); });
  EXPECT_EQ(reply([](int64_t p) { wire_main_goto_install(p); }), Value());
  run_me_fails_ = true;
  reply([](int64_t p) { wire_install_run_without_install(p); });
  EXPECT_EQ(quits_.load(), 2) << "a failed start still ends this process";
  // A link: the running window's "_url" listener takes it; without one a new instance does.
  marivolte::testing::FakeIpcServer url_listener(cfg::ConfigPaths::ipc_path("_url"), [](const ipc::Data&) { return std::nullopt; });
  ASSERT_TRUE(url_listener.listening());
  run_me_fails_ = false;
  reply([](int64_t p) { wire_send_url_scheme(p, ui_bytes("veltrano://connection/new/123456789")); });
  ASSERT_TRUE(url_listener.wait_for(1));
  const auto got = url_listener.received();
  auto* link = std::get_if<ipc::data::UrlLink>(&got.at(0));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->value, "veltrano://connection/new/123456789");
  EXPECT_EQ(started(), (std::vector<std::vector<std::string>>{{"--noinstall"}, {"--noinstall"}}));
}

TEST_F(PlatformApiTest, ALinkWithoutARunningWindowStartsANewInstance) {
  reply([](int64_t p) { wire_send_url_scheme(p, ui_bytes("veltrano://connection/new/123456789")); });
  reply([](int64_t p) { wire_send_url_scheme(p, ui_bytes("--server")); });  // a link that reads as a flag
  common::join_owned_threads();
  // The link goes on the new instance's input, never its command line.
  EXPECT_EQ(started(), (std::vector<std::vector<std::string>>{{"-", "<veltrano://connection/new/123456789>"}}));
  EXPECT_EQ(quits_.load(), 0);
}

// The data folder is private; a link planted there is neither followed nor changed.
TEST_F(PlatformApiTest, TheDataFolderIsPrivateAndAPlantedLinkIsNotFollowed) {
  const fs::path want = cfg::ConfigPaths::path("data");
  std::error_code ec;
  fs::remove_all(want.parent_path(), ec);  // the settings folder is made too, private as well
  EXPECT_EQ(reply([](int64_t p) { wire_main_get_data_dir_ios(p, ui_bytes("/app")); }), Value(want.string()));
  struct stat st {};
  for (const fs::path& dir : {want.parent_path(), want}) {
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  fs::remove_all(want);
  char tmpl[] = "/tmp/ux-data-target-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ASSERT_EQ(::chmod(tmpl, 0755), 0);
  fs::create_directory_symlink(tmpl, want);
  kmr_common::log::ScopedCapture logs;
  EXPECT_EQ(reply([](int64_t p) { wire_main_get_data_dir_ios(p, ui_bytes("/app")); }), Value(want.string()));
  EXPECT_TRUE(logs.contains("Failed to create data dir "));
  ASSERT_EQ(::stat(tmpl, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  fs::remove(want);
  fs::remove_all(tmpl);
}

// The update check asks the server only while "enable-check-update" is on,
// from a child: this program again with --check-update and the server's URL
// (run here by what that child runs).
TEST_F(PlatformApiTest, TheUpdateCheckRunsOnlyWhileEnabled) {
  auto server = marivolte::testing::TestHttpServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  (*server)->respond({404, {}, ""});
  bridge().update_base_url = (*server)->base_url() + "/";
  std::vector<std::vector<std::string>> children;
  bridge().capture_me = [&](const std::vector<std::string>& args,
                            std::chrono::milliseconds) -> kmr_common::Result<platform::CommandOutput> {
    children.push_back(args);
    auto url = updater::check_update_child(args.size() > 1 ? args[1] : "");
    return platform::CommandOutput{url.ok() ? 0 : 1, url.ok() ? *url + "\n" : ""};
  };
  cfg::LocalConfig::set_option("enable-check-update", "N");
  reply([](int64_t p) { wire_main_get_software_update_url(p); });
  common::join_owned_threads();
  EXPECT_TRUE((*server)->requests().empty());
  EXPECT_TRUE(children.empty());
  cfg::LocalConfig::set_option("enable-check-update", "");
  reply([](int64_t p) { wire_main_get_software_update_url(p); });
  common::join_owned_threads();
  bridge().capture_me = {};
  ASSERT_EQ((*server)->requests().size(), 1u);
  EXPECT_TRUE((*server)->requests()[0].target.ends_with("/son/surum.json")) << (*server)->requests()[0].target;
  EXPECT_EQ(children, (std::vector<std::vector<std::string>>{{"--check-update", bridge().update_base_url}}));
  (*server)->stop();
}

}  // namespace
}  // namespace marivolte::ux::testing
