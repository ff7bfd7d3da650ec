// What a test starts ends with the test process, however that one ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/spawn_process.hpp"
#include "tests/support/eventually.hpp"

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

}  // namespace
