#include "common/process.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "kmr_common/config/settings_maps.hpp"

namespace marivolte::common {
namespace {

namespace fs = std::filesystem;

// A shell command's exit status (-1 when it cannot start) and its output.
std::pair<int, std::string> runCommand(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "cannot start: " + cmd};
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  return {pclose(p), out};
}

TEST(Roles, MainAndServer) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(is_main_args(V{}));
  EXPECT_TRUE(is_main_args(V{"veltrano://connect/1"}));
  EXPECT_TRUE(is_main_args(V{"-"}));
  EXPECT_FALSE(is_main_args(V{"--cm"}));
  EXPECT_FALSE(is_main_args(V{"--server"}));
  EXPECT_TRUE(is_server_args(V{"--server", "x"}));
  EXPECT_FALSE(is_server_args(V{"--server=1"}));
}

TEST(CheckProcess, MatchingRules) {
  const std::string me = "/opt/Veltrano/veltrano";
  std::vector<ProcessInfo> procs = {
      {100, 0, me, {me, "--tray"}},                  // this process
      {101, 0, "/usr/bin/other", {"other", "--tray"}},  // another executable
      {102, 1000, me, {me, "--tray"}},               // another user
  };
  EXPECT_FALSE(check_process_in(procs, "--tray", true, me, 100, 0));
  EXPECT_TRUE(check_process_in(procs, "--tray", false, me, 100, 0));
  procs.push_back({103, 0, "/OPT/Veltrano/VELTRANO", {me, "--tray"}});  // paths compare without case
  EXPECT_TRUE(check_process_in(procs, "--tray", true, me, 100, 0));
  std::vector<ProcessInfo> main_window = {{200, 0, me, {me}}, {201, 0, me, {me, "veltrano://x"}}};
  EXPECT_TRUE(check_process_in({main_window[0]}, "", true, me, 1, 0));
  EXPECT_TRUE(check_process_in({main_window[1]}, "", true, me, 1, 0));
  EXPECT_FALSE(check_process_in({{202, 0, me, {me, "--cm"}}}, "", true, me, 1, 0));
  EXPECT_FALSE(check_process_in({{203, std::nullopt, me, {me, "--tray"}}}, "--tray", true, me, 1, 0));
}

TEST(Install, RootBoundaryAndUser) {
  testing::set_install_root(fs::path("/opt/Test"));
  EXPECT_TRUE(is_installed_at(fs::path("/opt/Test/veltrano")));
  EXPECT_FALSE(is_installed_at(fs::path("/opt/TestX/veltrano")));
  EXPECT_FALSE(is_installed_at(fs::path("/home/u/Downloads/veltrano")));
  EXPECT_FALSE(is_installed_at(std::nullopt));
  testing::set_install_root(std::nullopt);
  EXPECT_EQ(install_root(), fs::path("/opt/Veltrano"));
  EXPECT_EQ(is_root(), geteuid() == 0);
  EXPECT_NE(get_active_username(), "");
}

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/private-dir-XXXXXX";
    base_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(PrivateDirTest, CreatesAndTightens) {
  const fs::path d = base_ / "stage";
  ASSERT_TRUE(ensure_private_dir(d).ok());
  struct stat st{};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  chmod(d.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(d).ok());
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Writable by others: something may have been planted in it.
  for (mode_t m : {0777u, 0720u, 0702u}) {
    chmod(d.c_str(), m);
    auto r = ensure_private_dir(d);
    ASSERT_FALSE(r.ok()) << std::oct << m;
    EXPECT_EQ(r.error(), "Update temp path is writable by others: " + d.string());
  }
}

TEST_F(PrivateDirTest, RefusesLinksFilesAndForeignOwners) {
  fs::create_directories(base_ / "real");
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  auto link = ensure_private_dir(base_ / "link");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "Update temp path is not a real directory: " + (base_ / "link").string());
  { std::ofstream(base_ / "file") << "x"; }
  EXPECT_FALSE(ensure_private_dir(base_ / "file").ok());
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  fs::create_directories(base_ / "foreign");
  ASSERT_EQ(chown((base_ / "foreign").c_str(), 65534, 65534), 0);
  auto foreign = ensure_private_dir(base_ / "foreign");
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().find("another owner"), std::string::npos);
}

TEST(UpdateTemp, DmgFileIsPrivateAndExclusive) {
  auto r = create_update_temp_dmg();
  ASSERT_TRUE(r.ok()) << r.error();
  struct stat st{};
  ASSERT_EQ(fstat(r->second.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(r->first.extension(), ".dmg");
  EXPECT_EQ(r->first.parent_path().filename(), "dmgdir");
  const fs::path stage = update_staging_dir();
  EXPECT_EQ(r->first.parent_path().parent_path(), stage);
  remove_update_temp(stage);
  EXPECT_FALSE(fs::exists(stage));
}

// Run only as the child of the test below: makes the staging folder (and,
// asked to, stages an image in it), prints its path and exits normally.
TEST(UpdateTempChild, DISABLED_MakesTheStagingFolder) {
  ASSERT_TRUE(update_temp_dir().ok());
  if (std::getenv("STAGING_CHILD_DMG") != nullptr) {
    ASSERT_TRUE(create_update_temp_dmg().ok());
  }
  ASSERT_TRUE(fs::is_directory(update_staging_dir()));
  std::printf("staging=%s\n", update_staging_dir().c_str());
}

// Each start makes its own staging folder; an exit takes it away again
// unless an image is staged in it.
TEST(UpdateTemp, ExitRemovesAnUnusedStagingFolder) {
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "image staged" : "nothing staged");
    const std::string cmd = std::string(staged ? "STAGING_CHILD_DMG=1 '" : "'") +
                            fs::read_symlink("/proc/self/exe").string() +
                            "' --gtest_filter=UpdateTempChild.DISABLED_MakesTheStagingFolder"
                            " --gtest_also_run_disabled_tests 2>&1";
    const auto [status, out] = runCommand(cmd);
    ASSERT_EQ(status, 0) << out;
    const size_t at = out.find("staging=");
    ASSERT_NE(at, std::string::npos) << out;
    const fs::path dir = out.substr(at + 8, out.find('\n', at) - at - 8);
    EXPECT_NE(dir, update_staging_dir()) << "the child has a folder of its own";
    EXPECT_EQ(fs::exists(dir), staged);
    remove_update_temp(dir);
  }
}

// Run only as the child of the test below, with "--tray" as its first
// argument: it waits to be killed.
TEST(TrayChild, DISABLED_Waits) { ::pause(); }

// Another instance counts only in our own mount namespace: a sandbox with a
// /tmp of its own (a test's, a container's) shares none of our sockets.
TEST(CheckProcess, AnInstanceInAnotherMountNamespaceIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  for (bool own_namespace : {true, false}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!own_namespace && ::unshare(CLONE_NEWNS) != 0) ::_exit(126);
      const std::string self = fs::read_symlink("/proc/self/exe").string();
      ::execl(self.c_str(), self.c_str(), "--tray", "--gtest_filter=TrayChild.DISABLED_Waits",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {  // the child's exec lands
      std::ifstream cmd("/proc/" + std::to_string(child) + "/cmdline");
      std::string all((std::istreambuf_iterator<char>(cmd)), {});
      seen = all.find("--tray") != std::string::npos && all.find("TrayChild") != std::string::npos;
      if (!seen) ::usleep(10000);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(check_process("--tray", true), own_namespace) << own_namespace;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

TEST(RunMe, TheLinkOfAReplacedFileIsItsPath) {
  const struct {
    const char* link;
    const char* path;
  } cases[] = {
      {"/opt/Veltrano/bin/veltrano", "/opt/Veltrano/bin/veltrano"},
      {"/opt/Veltrano/bin/veltrano (deleted)", "/opt/Veltrano/bin/veltrano"},
      {"/tmp/a b/veltrano (deleted) (deleted)", "/tmp/a b/veltrano (deleted)"},
      {" (deleted)", " (deleted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_of_link(c.link), fs::path(c.path)) << c.link;
}

// Run only as the child of the test below: its own file is replaced by a
// new copy (as an upgrade does), then it starts itself again.
TEST(RunMeChild, DISABLED_StartsItselfAfterItsFileIsReplaced) {
  const fs::path self = *start_exe();
  const fs::path fresh = self.string() + ".new";
  fs::copy_file(self, fresh);
  fs::rename(fresh, self);  // /proc/self/exe now reads "... (deleted)"
  ASSERT_NE(fs::read_symlink("/proc/self/exe").string().find("(deleted)"), std::string::npos);
  auto pid = run_me({"--gtest_filter=RunMe.TheLinkOfAReplacedFileIsItsPath"});
  ASSERT_TRUE(pid.ok()) << pid.error();
  int status = -1;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::printf("restarted\n");
}

TEST(RunMe, StartsAnUpgradedProgramFromItsPath) {
  char dir_template[] = "/tmp/run-me-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path copy = dir / "veltrano";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  const std::string cmd = "'" + copy.string() +
                          "' --gtest_filter=RunMeChild.DISABLED_StartsItselfAfterItsFileIsReplaced"
                          " --gtest_also_run_disabled_tests 2>&1";
  const auto [status, out] = runCommand(cmd);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("restarted"), std::string::npos) << out;
  fs::remove_all(dir);
}

TEST(UpdateTemp, RemoveLeavesSymbolicLinksAlone) {
  char tmpl[] = "/tmp/remove-temp-XXXXXX";
  const fs::path base = mkdtemp(tmpl);
  fs::create_directories(base / "target");
  fs::create_directory_symlink(base / "target", base / "link");
  remove_update_temp(base / "link");
  EXPECT_TRUE(fs::exists(base / "link"));
  EXPECT_TRUE(fs::exists(base / "target"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace marivolte::common

namespace marivolte::common {
namespace {

TEST(InstalledPeer, SameFileAndUidOnly) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  // This test executable plays the installed copy, linked into a root of its own.
  char tmpl[] = "/tmp/install-root-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "bin");
  fs::create_symlink(exe, root / "bin" / "peerapp");
  testing::set_install_root(root);
  kmr_common::config::APP_NAME().set("PeerApp");
  const uid_t me = geteuid();
  EXPECT_TRUE(is_installed_peer(true, me, true, getpid(), me));
  EXPECT_FALSE(is_installed_peer(true, me + 1, true, getpid(), me));
  EXPECT_FALSE(is_installed_peer(false, me, true, getpid(), me));
  EXPECT_FALSE(is_installed_peer(true, me, false, getpid(), me));
  EXPECT_FALSE(is_installed_peer(true, me, true, 1 << 30, me));  // no such process
  kmr_common::config::APP_NAME().set("somethingelse");
  EXPECT_FALSE(is_installed_peer(true, me, true, getpid(), me));
  kmr_common::config::reset_settings_maps();
  testing::set_install_root(std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace marivolte::common
