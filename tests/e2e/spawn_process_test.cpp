// What a test starts ends with the test process, however that one ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/spawn_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/program_copies.hpp"
#include "tests/support/read_file.hpp"

namespace {

// Gone or a zombie waiting for whoever inherited it.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

TEST(SpawnProcess, TheChildDiesWithATestProcessThatEndsOrIsKilled) {
  const auto home = std::filesystem::temp_directory_path() / ("spawn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  for (const bool killed : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t test = ::fork();  // stands in for a test binary
    ASSERT_GE(test, 0);
    if (test == 0) {
      ::close(fds[0]);
      const pid_t child = marivolte::e2e::spawn_process({.exe = "/bin/sleep", .args = {"60"}, .home = home, .display = {}, .uid = 0, .netns_path = {}});
      (void)::write(fds[1], &child, sizeof child);
      if (killed) ::kill(::getpid(), SIGKILL);  // as a runner's time-out does
      ::_exit(0);  // without stopping its child
    }
    ::close(fds[1]);
    pid_t child = -1;
    const bool read = ::read(fds[0], &child, sizeof child) == sizeof child;
    ::close(fds[0]);
    int st = 0;
    ::waitpid(test, &st, 0);
    ASSERT_TRUE(read && child > 0);
    EXPECT_TRUE(marivolte::testing::eventually([&] { return dead(child); })) << "killed " << killed;
    if (!dead(child)) marivolte::e2e::stop_process_group(child);
  }
  std::filesystem::remove_all(home);
}

// A program of the build runs as another user from its copies, with the
// libraries and modules it opens beside it, whatever folder the checkout lies
// in; the copies go with their owner, and a program of no build is refused
// with the reason.
TEST(ProgramCopies, TheBuildsProgramRunsAsAnotherUserFromItsCopies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  namespace fs = std::filesystem;
  fs::path dir;
  {
    marivolte::testing::ProgramCopies copies(marivolte::testing::ProgramCopies::Programs{{"veltrano", VELTRANO_EXE}});
    ASSERT_TRUE(copies.ok()) << copies.error();
    dir = fs::path(copies.path("veltrano")).parent_path();
    for (const char* f : {"veltrano", "libmarivolte.so", "libveltrano_gui.so", "libApp.so", "libmarivolte_vpx.so",
                          "libmarivolte_aom.so"})
      EXPECT_TRUE(fs::exists(dir / f)) << f;
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::others_exec, fs::perms::others_exec);
    const auto home = fs::temp_directory_path() / ("copies-" + std::to_string(::getpid()));
    fs::create_directories(home);
    const pid_t p = marivolte::e2e::spawn_process(
        {.exe = copies.path("veltrano"), .args = {"--version"}, .home = home, .display = {}, .uid = 65534, .netns_path = {}});
    int st = -1;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_FALSE(marivolte::testing::read_file(home / ("out-" + std::to_string(p) + ".txt")).empty());
    fs::remove_all(home);
  }
  EXPECT_FALSE(fs::exists(dir)) << "the copies go with their owner";
  marivolte::testing::ProgramCopies none(marivolte::testing::ProgramCopies::Programs{{"sh", "/bin/sh"}});
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.error().find("lies in no build folder"), std::string::npos) << none.error();
}

}  // namespace
