// The service executable as a process: the unit writer's exit codes and
// texts, as root and as another user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "ipc/connection.hpp"
#include "kmr_common/config/paths.hpp"
#include "root_service/service_jobs.hpp"
#include "tests/e2e/spawn_process.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/support/read_file.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace {

namespace fs = std::filesystem;
namespace root_service = marivolte::root_service;

using marivolte::testing::read_file;

class ServiceExe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The daemon's folder is a fixed name below /run: this test's own /run.
    private_ = marivolte::testing::private_tmp();
    char tmpl[] = "/tmp/service-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    fs::create_directories(dir_ / "sys/etc/systemd/system");
    fs::create_directories(dir_ / "sys/etc/systemd/user");
    fs::create_directories(dir_ / "home");
    ASSERT_EQ(::chown((dir_ / "home").c_str(), 65534, 65534), 0);
    root_service::testing::set_system_root(dir_ / "sys");
    marivolte::common::testing::set_install_root(dir_ / "opt");
  }
  void TearDown() override {
    root_service::testing::set_system_root(std::nullopt);
    marivolte::common::testing::set_install_root(std::nullopt);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  struct Run {
    int status = -1;
    std::string out;
  };
  Run run(std::vector<std::string> args, uid_t uid) {
    ::setenv("VELTRANO_TEST_SYSTEM_ROOT", (dir_ / "sys").c_str(), 1);
    ::setenv("VELTRANO_TEST_INSTALL_ROOT", (dir_ / "opt").c_str(), 1);
    const pid_t pid = marivolte::e2e::spawn_process({SERVICE_EXE, std::move(args), dir_ / "home", "", uid, ""});
    ::unsetenv("VELTRANO_TEST_SYSTEM_ROOT");
    ::unsetenv("VELTRANO_TEST_INSTALL_ROOT");
    Run r;
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = read_file(dir_ / "home" / ("out-" + std::to_string(pid) + ".txt"));
    last_pid_ = pid;
    return r;
  }
  std::vector<std::string> listing(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    return names;
  }
  // The daemon's log lines so far.
  std::string daemon_logs() const {
    std::string all;
    std::error_code ec;
    for (auto& p : fs::recursive_directory_iterator(dir_ / "home", ec)) {
      if (!p.is_regular_file()) continue;
      std::ifstream f(p.path());
      all += std::string(std::istreambuf_iterator<char>(f), {});
    }
    return all;
  }
  fs::path dir_;
  std::string private_;
  pid_t last_pid_ = -1;
};

TEST_F(ServiceExe, WritePlistsAsRootWritesBothUnits) {
  auto r = run({"--write-plists"}, 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[write-units] Wrote the daemon and agent units"), std::string::npos) << r.out;
  for (const auto& [path, text] : {std::pair{root_service::daemon_unit_path(), root_service::daemon_unit_text()},
                                   std::pair{root_service::agent_unit_path(), root_service::agent_unit_text()}}) {
    EXPECT_EQ(read_file(path), text) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST_F(ServiceExe, WritePlistsWithoutTheRightToWriteFailsAndLeavesNoTemporaryFile) {
  auto r = run({"--write-plists"}, 65534);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "service: the root daemon runs as root only (its system unit starts it); see veltrano "
                   "--install-service\n");
  EXPECT_EQ(listing(dir_ / "sys/etc/systemd/system"), std::vector<std::string>{});
  EXPECT_EQ(listing(dir_ / "sys/etc/systemd/user"), std::vector<std::string>{});
}

// Only its own arguments, checked before the user: nothing else starts the
// daemon, and a user who is not root is refused before any path is touched.
TEST_F(ServiceExe, ArgumentsAndUserAreCheckedBeforeAnything) {
  struct Case {
    std::vector<std::string> args;
    uid_t uid;
    int status;
    const char* first_line;
  };
  const Case cases[] = {
      {{"--help"}, 65534, 0, "Usage: service "},
      {{"-h"}, 0, 0, "Usage: service "},
      {{"--version"}, 0, 2, "service: unknown option --version\n"},
      {{"--write-units", "x"}, 0, 2, "service: unknown option x\n"},
      {{"--frobnicate"}, 65534, 2, "service: unknown option --frobnicate\n"},
      {{}, 65534, 1, "service: the root daemon runs as root only"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.uid);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(r.out.starts_with(c.first_line)) << r.out;
    // Nothing in the home but the runs' own output files.
    for (const auto& name : listing(dir_ / "home")) EXPECT_TRUE(name.starts_with("out-")) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "sys/etc/systemd/system/veltrano.service"));
}

// The daemon's folder lies below /run, where no user can make a name. What
// another user put at its old names in /tmp (a link, a file, a folder with a
// mount on it, as a user's FUSE mount through fusermount3 makes, which root
// can neither move nor look into) keeps nothing down: the daemon serves, and
// the user's own client finds it by the same rule.
TEST_F(ServiceExe, WhatAUserPutsInTmpOrTriesInRunKeepsNoDaemonDown) {
  if (!private_.empty()) GTEST_SKIP() << private_;
  const fs::path old_service = "/tmp/Veltrano-service", old_root = "/tmp/Veltrano-0";
  const fs::path socket = kmr_common::config::ConfigPaths::ipc_path_for_uid(0, "_service");
  ASSERT_TRUE(socket.string().starts_with("/run/")) << socket;
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "secret";
  struct Unmount {
    std::vector<fs::path> at;
    ~Unmount() {
      for (const auto& p : at) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount;
  const std::function<void()> plants[] = {
      [&] { fs::create_symlink(victim, old_service); },
      [&] { std::ofstream(old_service) << "planted"; },
      [&] {
        for (const auto& p : {old_service, old_root}) {
          fs::create_directory(p);
          ASSERT_EQ(::mount("tmpfs", p.c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
          unmount.at.push_back(p);
        }
      },
  };
  for (size_t i = 0; i < std::size(plants); ++i) {
    plants[i]();
    (void)::lchown(old_service.c_str(), 65534, 65534);
    // Nothing of the user's below /run, nor at root's name there.
    EXPECT_EQ(marivolte::testing::run_as_nobody([&] {
                for (const auto& p : {socket.parent_path().parent_path(), socket.parent_path()})
                  if (::mkdir(p.c_str(), 0777) == 0 || (errno != EACCES && errno != EEXIST && errno != ENOENT)) return 1;
                return 0;
              }),
              0) << i;
    const pid_t pid = marivolte::e2e::spawn_process({SERVICE_EXE, {}, dir_ / "home", "", 0, ""});
    ASSERT_GT(pid, 0);
    bool serving = false;
    int st = 0;
    for (int n = 0; n < 3000 && !serving; ++n) {
      struct stat s {};
      // Serving once the socket is open to users: it is bound before its mode is set.
      serving = ::lstat(socket.c_str(), &s) == 0 && S_ISSOCK(s.st_mode) && (s.st_mode & 0666) == 0666;
      if (!serving && ::waitpid(pid, &st, WNOHANG) == pid) break;
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int reached = serving ? marivolte::testing::run_as_nobody([] {
      boost::asio::io_context io;
      return marivolte::ipc::block_on(io, marivolte::ipc::connect_service(3000)).ok() ? 0 : 1;
    })
                                : 2;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(serving) << i << ": " << daemon_logs();
    EXPECT_EQ(reached, 0) << i << ": the user's client did not reach the daemon";
    for (const auto& p : unmount.at) ::umount2(p.c_str(), MNT_DETACH);
    unmount.at.clear();
    std::error_code ec;
    for (const auto& p : {old_service, old_root, socket.parent_path()}) fs::remove_all(p, ec);
  }
  EXPECT_EQ(read_file(victim), "secret");
  EXPECT_EQ(listing(dir_ / "sys" / "etc"), std::vector<std::string>{"systemd"});
}

// Another user keeps planting at the daemon's folder name (a link, a folder
// of theirs moved in and out) while the daemon starts, again and again: every
// start serves in a folder of root's.
TEST_F(ServiceExe, APlanterRacingEveryStartNeverKeepsTheDaemonDown) {
  if (!private_.empty()) GTEST_SKIP() << private_;
  const fs::path folder = kmr_common::config::ipc_dir(0, "_service");
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "secret";
  const pid_t planter = ::fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
    const std::string mine = folder.string() + ".mine";
    for (;;) {
      (void)!::symlink(victim.c_str(), folder.c_str());
      (void)::unlink(folder.c_str());
      (void)::mkdir(mine.c_str(), 0777);
      (void)::rename(mine.c_str(), folder.c_str());
      (void)::rename(folder.c_str(), mine.c_str());
    }
  }
  constexpr int kStarts = 10;
  int served = 0;
  for (int i = 0; i < kStarts; ++i) {
    const pid_t pid = marivolte::e2e::spawn_process({SERVICE_EXE, {}, dir_ / "home", "", 0, ""});
    ASSERT_GT(pid, 0);
    bool serving = false;
    int st = 0;
    for (int n = 0; n < 3000 && !serving; ++n) {
      struct stat s {};
      serving = ::lstat((folder / "ipc_service").c_str(), &s) == 0 && S_ISSOCK(s.st_mode) &&
                ::lstat(folder.c_str(), &s) == 0 && S_ISDIR(s.st_mode) && s.st_uid == 0;
      if (!serving && ::waitpid(pid, &st, WNOHANG) == pid) break;
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    served += serving ? 1 : 0;
    std::error_code ec;
    fs::remove_all(folder, ec);  // the next start finds the planter at work again
  }
  ::kill(planter, SIGKILL);
  ::waitpid(planter, nullptr, 0);
  std::error_code ec;
  for (const fs::path& left : {folder, fs::path(folder.string() + ".mine")}) fs::remove_all(left, ec);
  EXPECT_EQ(served, kStarts) << daemon_logs();
  EXPECT_EQ(read_file(victim), "secret");
}

// A root daemon that truly cannot serve (its folder is on a read-only mount)
// says why and exits non-zero, so that the unit manager sees it.
TEST_F(ServiceExe, ADaemonThatCannotListenSaysWhyAndFails) {
  if (!private_.empty()) GTEST_SKIP() << private_;
  const fs::path folder = kmr_common::config::ipc_dir(0, "_service");
  fs::create_directories(folder);
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const pid_t pid = marivolte::e2e::spawn_process({SERVICE_EXE, {}, dir_ / "home", "", 0, ""});
  ASSERT_GT(pid, 0);
  int st = 0;
  bool ended = false;
  for (int n = 0; n < 3000 && !ended; ++n) {
    ended = ::waitpid(pid, &st, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  ::umount2(folder.c_str(), MNT_DETACH);
  fs::remove_all(folder);
  ASSERT_TRUE(ended) << daemon_logs();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_NE(daemon_logs().find("Failed to start ipc_service"), std::string::npos) << daemon_logs();
}

}  // namespace
