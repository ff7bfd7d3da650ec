// The daemon and agent jobs: their texts, the root install below a test root
// with a recording runner, and the uninstall's messages to the main window
// and the background server.
#include "root_service/service_jobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "common/process.hpp"
#include "common/thread_entries.hpp"
#include "ipc/auth.hpp"
#include "ipc/copy_owner.hpp"
#include "ipc/data.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/testing.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/fakes/fake_ipc_server.hpp"
#include "tests/fakes/platform/recording_commands.hpp"
#include "tests/support/read_file.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace root_service = marivolte::root_service;
using Lines = std::vector<std::string>;

using marivolte::testing::read_file;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jobs-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_service::testing::set_system_root(dir_ / "sys");
    marivolte::common::testing::set_install_root(dir_ / "opt");
    commands_ = std::make_shared<fakes::RecordingCommands>();
    env_.commands = commands_;
    env_.systemd_present = [] { return true; };
    env_.is_root = [] { return true; };
    env_.console_user = [] { return std::optional<root_service::ConsoleUser>(); };
    env_.send_url = [this](const std::string& l) {
      calls_.push_back("send_url " + l);
      return kmr_common::Status(kmr_common::make_error("no main window"));
    };
    env_.set_option = [this](const std::string& k, const std::string& v) {
      calls_.push_back("set_option " + k + "=" + v);
      return kmr_common::ok_status();
    };
    env_.pause = [](std::chrono::milliseconds) {};
    env_.quit = [this] { calls_.push_back("quit"); };
  }
  void TearDown() override {
    marivolte::common::join_owned_threads();
    root_service::testing::set_system_root(std::nullopt);
    marivolte::common::testing::set_install_root(std::nullopt);
    kmr_common::config::APP_NAME().reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void make_service_exe() {
    const fs::path daemon = dir_ / "opt" / "libexec" / "veltrano" / "service";
    fs::create_directories(daemon.parent_path());
    std::ofstream(daemon) << "#!/bin/sh\n";
    ::chmod(daemon.c_str(), 0755);
    for (const fs::path& d : {dir_ / "opt", dir_ / "opt" / "libexec", daemon.parent_path()}) ::chmod(d.c_str(), 0755);
  }
  fs::path dir_;
  std::shared_ptr<fakes::RecordingCommands> commands_;
  root_service::JobsEnv env_;
  Lines calls_;
};

const std::string kMainPid = "systemctl show --property=MainPID --value veltrano-service.service";

const char* const kResources[] = {"agent.plist", "daemon.plist", "install.scpt", "uninstall.scpt", "update.scpt"};

TEST_F(JobsTest, ResourcesAreTheCheckedInTemplatesWithTheNamesFilledIn) {
  for (const char* name : kResources) {
    const auto text = root_service::embedded_resource(name);
    ASSERT_TRUE(text.has_value()) << name;
    EXPECT_EQ(*text, read_file(fs::path(VELTRANO_SOURCE_DIR) / "src/root_service/resources" / name)) << name;
    EXPECT_EQ(root_service::embedded_resource_text(name), std::string(*text)) << "not installed, Veltrano: " << name;
  }
  for (const char* other : {"Agent.plist", "agent.plist ", "", "service.service"})
    EXPECT_FALSE(root_service::embedded_resource(other).has_value()) << other;
  const auto agent = root_service::embedded_resource_text("agent.plist");
  EXPECT_NE(agent->find("<key>Label</key>\n\t<string>com.dovrent.Veltrano_server</string>"), std::string::npos);
  const auto install = root_service::embedded_resource_text("install.scpt");
  EXPECT_NE(install->find("with prompt \"Veltrano wants to install daemon and agent\""), std::string::npos);
  EXPECT_NE(install->find("\"printf '%s' \" & quoted form of daemon_file"), std::string::npos);
  EXPECT_EQ(install->find("echo "), std::string::npos);

  kmr_common::config::APP_NAME().set("Acme");
  EXPECT_NE(root_service::embedded_resource_text("agent.plist")->find("<string>com.dovrent.Acme_server</string>"),
            std::string::npos);
  EXPECT_NE(root_service::embedded_resource_text("daemon.plist")->find("<string>/var/log/acme_service.err</string>"),
            std::string::npos);
  EXPECT_NE(root_service::embedded_resource_text("install.scpt")->find("\"Acme wants to install daemon and agent\""),
            std::string::npos);
  for (const char* name : kResources)
    EXPECT_EQ(root_service::embedded_resource_text(name)->find("eltrano"), std::string::npos) << name;
}

TEST_F(JobsTest, UnitsNameThisInstallRootAndApplication) {
  const std::string root = (dir_ / "opt").string();
  EXPECT_EQ(root_service::daemon_unit_path(), dir_ / "sys/etc/systemd/system/veltrano-service.service");
  EXPECT_EQ(root_service::agent_unit_path(), dir_ / "sys/etc/systemd/user/veltrano-server.service");
  EXPECT_EQ(root_service::daemon_unit_text(),
            "[Unit]\nDescription=Veltrano service\nDocumentation=man:veltrano-service(8)\nAfter=network.target\n"
            "# A daemon that keeps failing is left stopped after ten starts in five\n# minutes (no user can fail "
            "its starts: its sockets are below /run);\n# `systemctl reset-failed` lets it start again.\n"
            "StartLimitIntervalSec=300\nStartLimitBurst=10\n\n[Service]\n"
            "Type=simple\nExecStart=" + root +
                "/libexec/veltrano/service\nWorkingDirectory=/\nRestart=always\n# The pause grows from 5 s to 30 s in "
                "three steps where systemd knows how\n# (254 and later); an older one keeps 5 s and skips the two "
                "keys.\nRestartSec=5\nRestartSteps=3\nRestartMaxDelaySec=30\n# Its output goes to the journal; it "
                "reaches the "
                "users' sockets in /tmp.\nPrivateTmp=no\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(root_service::agent_unit_text(),
            "[Unit]\nDescription=Veltrano server\nAfter=graphical-session.target\nPartOf=graphical-session.target\n\n"
            "[Service]\nType=simple\nExecStart=" + root + "/bin/veltrano --server\nWorkingDirectory=" + root +
                "/bin/\nRestart=on-failure\nRestartSec=1\n\n[Install]\nWantedBy=graphical-session.target\n");
  kmr_common::config::APP_NAME().set("Acme");
  marivolte::common::testing::set_install_root(std::nullopt);
  EXPECT_EQ(root_service::agent_unit_path().filename(), "acme-server.service");
  EXPECT_EQ(root_service::daemon_unit_path().filename(), "acme-service.service");
  EXPECT_NE(root_service::daemon_unit_text().find("Documentation=man:acme-service(8)\n"), std::string::npos);
  EXPECT_NE(root_service::agent_unit_text().find("ExecStart=/opt/Acme/bin/acme --server\n"), std::string::npos);
  EXPECT_NE(root_service::daemon_unit_text().find("ExecStart=/opt/Acme/libexec/veltrano/service\n"), std::string::npos);
  EXPECT_EQ(root_service::daemon_unit_text().find("append:"), std::string::npos);  // the journal keeps its output
}

TEST_F(JobsTest, OneUnitIsNotInstalledAndItsUninstallRunsNothing) {
  fs::create_directories(root_service::daemon_unit_path().parent_path());
  std::ofstream(root_service::daemon_unit_path()) << "x";
  EXPECT_FALSE(root_service::install_service(false, env_));
  EXPECT_FALSE(root_service::uninstall_service(false, true, env_));
  EXPECT_FALSE(root_service::uninstall_service(true, false, env_));
  marivolte::common::join_owned_threads();
  EXPECT_EQ(commands_->lines(), Lines{});
  EXPECT_EQ(calls_, Lines{});
}

TEST_F(JobsTest, WithoutSystemdNothingIsStartedOrWritten) {
  env_.systemd_present = [] { return false; };
  kmr_common::log::ScopedCapture log;
  EXPECT_FALSE(root_service::install_service(true, env_));
  EXPECT_TRUE(log.contains("systemd is not available on this machine"));
  auto r = root_service::install_service_as_root(env_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "systemd is not available on this machine");
  marivolte::common::join_owned_threads();
  EXPECT_EQ(commands_->lines(), Lines{});
  EXPECT_FALSE(fs::exists(dir_ / "sys"));
}

TEST_F(JobsTest, ThePromptedInstallRunsTheRootPartThenStartsTheAgent) {
  const std::string exe = marivolte::common::installed_exe().string();
  EXPECT_FALSE(root_service::install_service(true, env_));
  marivolte::common::join_owned_threads();
  EXPECT_EQ(commands_->lines(), Lines{"pkexec " + exe + " --install-service"});  // it wrote no units

  ASSERT_TRUE(root_service::write_units().ok());
  kmr_common::log::ScopedCapture log;
  EXPECT_FALSE(root_service::install_service(true, env_));
  marivolte::common::join_owned_threads();
  EXPECT_EQ(commands_->lines(), (Lines{"pkexec " + exe + " --install-service", "pkexec " + exe + " --install-service",
                                       "systemctl --user stop com.dovrent.Veltrano_server.service",
                                       "systemctl --user start veltrano-server.service"}));
  EXPECT_TRUE(log.contains("Agent file " + root_service::agent_unit_path().string() + " installed: true"));
  EXPECT_TRUE(log.contains("launch server"));
}

TEST_F(JobsTest, RootInstallWritesRootOnlyUnitsThenReloadsEnablesAndRestarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  make_service_exe();
  auto r = root_service::install_service_as_root(env_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(commands_->lines(), (Lines{"systemctl daemon-reload", kMainPid, "systemctl enable veltrano-service.service",
                                       "systemctl restart veltrano-service.service",
                                       "systemctl --global enable veltrano-server.service"}));
  for (const auto& [path, text] : {std::pair{root_service::daemon_unit_path(), root_service::daemon_unit_text()},
                                   std::pair{root_service::agent_unit_path(), root_service::agent_unit_text()}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    EXPECT_EQ(read_file(path), text);
  }
  EXPECT_TRUE(root_service::install_service(false, env_));
}

// An install over an earlier version's units, named after the bundle: they
// are stopped, disabled and removed before today's are written, so that one
// daemon runs and each session starts one server.
TEST_F(JobsTest, AnEarlierVersionsUnitsGiveWayToTodaysOnInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  make_service_exe();
  const fs::path old_daemon = dir_ / "sys/etc/systemd/system/com.dovrent.Veltrano_service.service";
  const fs::path old_agent = dir_ / "sys/etc/systemd/user/com.dovrent.Veltrano_server.service";
  for (const auto& p : {old_daemon, old_agent}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "[Unit]\n";
  }
  auto r = root_service::install_service_as_root(env_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(commands_->lines(),
            (Lines{"systemctl disable --now com.dovrent.Veltrano_service.service",
                   "systemctl --global disable com.dovrent.Veltrano_server.service", "systemctl daemon-reload", kMainPid,
                   "systemctl enable veltrano-service.service", "systemctl restart veltrano-service.service",
                   "systemctl --global enable veltrano-server.service"}));
  EXPECT_FALSE(fs::exists(old_daemon));
  EXPECT_FALSE(fs::exists(old_agent));
  EXPECT_TRUE(root_service::units_installed());
}

// The daemon runs as root: a service executable that someone else could
// replace is never enabled, and the install says it failed.
TEST_F(JobsTest, AServiceOthersCanReplaceIsNotEnabled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    std::function<void(const fs::path& opt)> spoil;
  };
  const Case cases[] = {
      {"group-writable libexec/", [](const fs::path& opt) { ::chmod((opt / "libexec").c_str(), 0775); }},
      {"world-writable service",
       [](const fs::path& opt) { ::chmod((opt / "libexec/veltrano/service").c_str(), 0757); }},
      {"service of another user",
       [](const fs::path& opt) { (void)::chown((opt / "libexec/veltrano/service").c_str(), 65534, 0); }},
      {"no service", [](const fs::path& opt) { fs::remove(opt / "libexec/veltrano/service"); }},
  };
  for (const auto& c : cases) {
    make_service_exe();
    c.spoil(dir_ / "opt");
    commands_ = std::make_shared<fakes::RecordingCommands>();
    env_.commands = commands_;
    auto r = root_service::install_service_as_root(env_);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(commands_->lines(), (Lines{"systemctl daemon-reload",
                                         "systemctl --global enable veltrano-server.service"}))
        << c.name;
    fs::remove_all(dir_ / "opt");
  }
}

// Root takes over only the console user's own plain files: a planted link,
// FIFO, hard link or another owner's file is skipped.
TEST_F(JobsTest, RootCopiesOnlyTheUsersOwnSingleLinkRegularSettingsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  make_service_exe();
  const fs::path home = dir_ / "home";
  const fs::path prefs = home / ".config" / "com.dovrent.Veltrano";
  const fs::path root_prefs = dir_ / "sys/root/.config/com.dovrent.Veltrano";
  env_.console_user = [home] {
    return std::optional<root_service::ConsoleUser>(root_service::ConsoleUser{65534, home});
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& second)> plant;
  };
  const Case cases[] = {
      {"symlink to /etc/shadow", [](const fs::path& p) { fs::create_symlink("/etc/shadow", p); }},
      {"FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); (void)::chown(p.c_str(), 65534, 65534); }},
      {"hard link", [&](const fs::path& p) {
         std::ofstream(dir_ / "other") << "secret";
         (void)::chown((dir_ / "other").c_str(), 65534, 65534);
         fs::create_hard_link(dir_ / "other", p);
       }},
      {"root's file", [](const fs::path& p) { std::ofstream(p) << "rootonly"; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::remove_all(dir_ / "sys");
    fs::create_directories(prefs);
    std::ofstream(prefs / "Veltrano.toml") << "id = '1'\n";
    ASSERT_EQ(::chown((prefs / "Veltrano.toml").c_str(), 65534, 65534), 0);
    c.plant(prefs / "Veltrano2.toml");
    auto r = root_service::install_service_as_root(env_);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(read_file(root_prefs / "Veltrano.toml"), "id = '1'\n") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((root_prefs / "Veltrano.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_prefs / "Veltrano2.toml"))) << c.name;
    fs::remove(dir_ / "other");
  }
}

// The install's copy carries the record of whose it is: a user whose earlier
// push made the copy theirs gets nothing of the installing user's, and a copy
// that is not wholly the installing user's is shared with no user.
TEST_F(JobsTest, TheInstallRecordsWhoseCopyItInstalls) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  namespace copy_owner = marivolte::ipc::copy_owner;
  constexpr uint32_t kInstaller = 1000, kEarlierPusher = 1001;
  make_service_exe();
  const fs::path home = dir_ / "home";
  const fs::path prefs = home / ".config" / "com.dovrent.Veltrano";
  const fs::path root_prefs = dir_ / "sys/root/.config/com.dovrent.Veltrano";
  const fs::path record = root_prefs / "Veltrano_copy_owner";
  // How the daemon answers the restart.
  enum class Daemon { kNewProcess, kNotEnabled, kRestartFails, kSameProcess };
  struct Case {
    const char* name;
    bool console_user;
    std::function<void()> user_files;
    std::optional<uint32_t> owner_after;
    Daemon daemon = Daemon::kNewProcess;
  };
  const auto own = [&](const char* name, const char* text) {
    std::ofstream(prefs / name) << text;
    ASSERT_EQ(::chown((prefs / name).c_str(), kInstaller, kInstaller), 0);
  };
  const Case cases[] = {
      {"both files", true, [&] { own("Veltrano.toml", "id = 'a'\n"); own("Veltrano2.toml", "x = 1\n"); }, kInstaller},
      {"one file, none of the second", true, [&] { own("Veltrano.toml", "id = 'a'\n"); }, kInstaller},
      {"a FIFO as the second", true, [&] {
         own("Veltrano.toml", "id = 'a'\n");
         ::mkfifo((prefs / "Veltrano2.toml").c_str(), 0600);
       }, 0},
      {"another user's first file", true, [&] {
         std::ofstream(prefs / "Veltrano.toml") << "id = 'a'\n";
         own("Veltrano2.toml", "x = 1\n");
       }, 0},
      {"no console user", false, [&] { own("Veltrano.toml", "id = 'a'\n"); }, kEarlierPusher},
      // The daemon still running holds the earlier pusher's settings.
      {"a daemon not enabled", true, [&] { own("Veltrano.toml", "id = 'a'\n"); }, 0, Daemon::kNotEnabled},
      {"a restart that fails", true, [&] { own("Veltrano.toml", "id = 'a'\n"); }, copy_owner::kNobody,
       Daemon::kRestartFails},
      {"a restart that leaves the same process", true, [&] { own("Veltrano.toml", "id = 'a'\n"); },
       copy_owner::kNobody, Daemon::kSameProcess},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::remove_all(dir_ / "sys");
    fs::create_directories(prefs);
    fs::create_directories(root_prefs);
    std::ofstream(root_prefs / "Veltrano.toml") << "id = 'b'\npassword = 'b-secret'\n";
    std::ofstream(root_prefs / "Veltrano2.toml") << "b = 'secret'\n";
    ASSERT_TRUE(copy_owner::write(kEarlierPusher, record).ok());
    c.user_files();
    env_.console_user = [&]() -> std::optional<root_service::ConsoleUser> {
      if (!c.console_user) return std::nullopt;
      return root_service::ConsoleUser{kInstaller, home};
    };
    commands_ = std::make_shared<fakes::RecordingCommands>();
    env_.commands = commands_;
    if (c.daemon == Daemon::kSameProcess) {
      commands_->answers[kMainPid] = {0, "100\n"};
    } else {
      commands_->answer_steps[kMainPid] = {{0, "100\n"}, {0, "200\n"}};
    }
    if (c.daemon == Daemon::kRestartFails) commands_->answers["systemctl restart veltrano-service.service"] = {1, ""};
    if (c.daemon == Daemon::kNotEnabled) ::chmod((dir_ / "opt/libexec").c_str(), 0775);  // not root's alone
    kmr_common::log::ScopedCapture log;
    auto r = root_service::install_service_as_root(env_);
    ASSERT_EQ(r.ok(), c.daemon == Daemon::kNewProcess) << c.name << ": " << (r.ok() ? "" : r.error());
    if (c.daemon == Daemon::kRestartFails || c.daemon == Daemon::kSameProcess) {
      EXPECT_TRUE(r.error().starts_with("the daemon was not seen restarting on the settings copied from uid 1000: "
                                        "the copy is shared with no user; run `"))
          << c.name << ": " << r.error();
    }
    ::chmod((dir_ / "opt/libexec").c_str(), 0755);
    const auto owner = copy_owner::read(record);
    EXPECT_EQ(owner, c.owner_after) << c.name;
    const std::string b_copy = "id = 'b'\npassword = 'b-secret'\n";
    const bool pusher_shares = copy_owner::may_share(kEarlierPusher, owner, {}).ok();
    EXPECT_TRUE(!pusher_shares || read_file(root_prefs / "Veltrano.toml") == b_copy)
        << c.name << ": the earlier pusher shares the installer's copy";
    EXPECT_EQ(copy_owner::may_share(kInstaller, owner, {}).ok(), c.owner_after == kInstaller) << c.name;
    if (c.owner_after == kInstaller) {
      EXPECT_EQ(read_file(root_prefs / "Veltrano.toml"), "id = 'a'\n") << c.name;
      EXPECT_FALSE(fs::exists(root_prefs / "Veltrano2.toml") && read_file(root_prefs / "Veltrano2.toml") != "x = 1\n")
          << c.name << ": the earlier pusher's second file stayed under the installer's name";
    }
  }
}

TEST_F(JobsTest, RootUninstallRemovesTheJobsThenTellsTheWindowAndServerAndQuits) {
  ASSERT_TRUE(root_service::write_units().ok());
  EXPECT_TRUE(root_service::uninstall_service(false, true, env_));
  EXPECT_EQ(commands_->lines(),
            (Lines{"systemctl disable --now veltrano-service.service",
                   "systemctl --global disable veltrano-server.service", "systemctl daemon-reload",
                   "systemctl --user stop veltrano-server.service"}));
  EXPECT_EQ(calls_, (Lines{"send_url close", "set_option stop-service=Y", "quit"}));
  EXPECT_FALSE(fs::exists(root_service::daemon_unit_path()));
  EXPECT_FALSE(fs::exists(root_service::agent_unit_path()));
}

TEST_F(JobsTest, AUsersUninstallGoesThroughPkexecAndAFreshWindowReplacesTheOld) {
  ASSERT_TRUE(root_service::write_units().ok());
  env_.is_root = [] { return false; };
  const std::string exe = marivolte::common::installed_exe().string();
  // Refused at the prompt: the units stay, nothing more happens.
  EXPECT_TRUE(root_service::uninstall_service(true, true, env_));
  EXPECT_EQ(commands_->lines(), Lines{"pkexec " + exe + " --uninstall-service"});
  EXPECT_EQ(calls_, Lines{});

  fs::remove(root_service::agent_unit_path());
  fs::create_directories(root_service::agent_unit_path().parent_path());
  std::ofstream(root_service::agent_unit_path()) << "x";
  commands_ = std::make_shared<fakes::RecordingCommands>();
  // The root half behind pkexec (a stand-in here) removes the units.
  struct RemovingCommands final : platform::SystemCommands {
    std::shared_ptr<fakes::RecordingCommands> rec;
    kmr_common::Result<int> run(const std::vector<std::string>& argv) override {
      fs::remove(root_service::agent_unit_path());
      fs::remove(root_service::daemon_unit_path());
      return rec->run(argv);
    }
    kmr_common::Result<int> run_with_input(const std::vector<std::string>& a, std::string_view i) override {
      return rec->run_with_input(a, i);
    }
    kmr_common::Status start_detached(const std::vector<std::string>& a) override { return rec->start_detached(a); }
    kmr_common::Result<platform::CommandOutput> capture(const std::vector<std::string>& a,
                                                        std::chrono::milliseconds t) override {
      return rec->capture(a, t);
    }
  };
  auto removing = std::make_shared<RemovingCommands>();
  removing->rec = commands_;
  env_.commands = removing;
  EXPECT_TRUE(root_service::uninstall_service(true, false, env_));
  marivolte::common::join_owned_threads();
  EXPECT_EQ(commands_->lines(), (Lines{"pkexec " + exe + " --uninstall-service",
                                       "systemctl --user stop veltrano-server.service", exe}));
  EXPECT_EQ(calls_, (Lines{"set_option stop-service=Y", "quit"}));
}

// Through the real IPC clients: the main window hears "close" before the
// background server is asked to stop.
TEST_F(JobsTest, UninstallClosesTheMainWindowBeforeStopServiceReachesTheServer) {
  const char* real_home_text = std::getenv("HOME");
  const fs::path real_home = real_home_text != nullptr ? real_home_text : "";
  // Whatever the clients write for this user stays in the test's folder.
  marivolte::testing::ScopedEnv home;
  home.set("HOME", (dir_ / "home").string());
  home.set("XDG_CONFIG_HOME", std::nullopt);
  home.set("XDG_STATE_HOME", std::nullopt);
  const std::string app = "VeltranoJ" + std::to_string(::getpid());
  kmr_common::config::testing::reset_process_state();
  kmr_common::config::APP_NAME().set(app);
  marivolte::ipc::ipc_auth::testing::set_console_uid(std::optional<uint32_t>(::geteuid()));
  ASSERT_TRUE(root_service::write_units().ok());
  std::mutex mu;
  std::condition_variable heard;
  Lines order;
  using marivolte::ipc::Data;
  namespace data = marivolte::ipc::data;
  marivolte::testing::FakeIpcServer url(kmr_common::config::ConfigPaths::ipc_path("_url"), [&](const Data& d) {
    if (const auto* l = std::get_if<data::UrlLink>(&d)) {
      std::lock_guard g(mu);
      order.push_back("url " + l->value);
      heard.notify_all();
    }
    return std::optional<Data>();
  });
  std::map<std::string, std::string> options{{"a", "1"}};
  marivolte::testing::FakeIpcServer main(kmr_common::config::ConfigPaths::ipc_path(""), [&](const Data& d) {
    if (const auto* o = std::get_if<data::Options>(&d)) {
      std::lock_guard g(mu);
      if (o->value) {
        options = *o->value;
        order.push_back("options stop-service=" + options["stop-service"]);
      }
      return std::optional<Data>(data::Options{options});
    }
    return std::optional<Data>();
  });
  ASSERT_TRUE(url.listening());
  ASSERT_TRUE(main.listening());
  auto real = root_service::process_jobs_env();
  env_.send_url = real.send_url;
  env_.set_option = real.set_option;
  // The pause after the link is the window's time to take it; here it lasts
  // until the fake window has read it (the link is sent without an answer).
  env_.pause = [&](std::chrono::milliseconds) {
    std::unique_lock g(mu);
    heard.wait_for(g, std::chrono::seconds(30), [&] { return !order.empty(); });
  };
  EXPECT_TRUE(root_service::uninstall_service(false, true, env_));
  const std::string ipc_folder = kmr_common::config::ipc_dir(::geteuid(), "");
  marivolte::ipc::ipc_auth::testing::set_console_uid(std::nullopt);
  {
    std::lock_guard g(mu);
    EXPECT_EQ(order, (Lines{"url close", "options stop-service=Y"}));
    EXPECT_EQ(options["a"], "1");
  }
  EXPECT_EQ(calls_, Lines{"quit"});
  kmr_common::config::testing::reset_process_state();
  std::error_code ec;
  fs::remove_all(ipc_folder, ec);
  for (const char* below : {".config", ".local/state"}) {
    if (real_home.empty()) break;
    for (const auto& e : fs::directory_iterator(real_home / below, ec))
      EXPECT_EQ(e.path().filename().string().find(app), std::string::npos) << e.path() << " is outside the test";
  }
}

}  // namespace
