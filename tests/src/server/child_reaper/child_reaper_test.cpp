/*
 * Checks with real child processes that finished children are collected once and running ones are
 * left alone. One test lets the reaper's own pass empty the list; the other calls reap() by hand,
 * before and after a SIGKILL. Both poll with a bound, because a child's end is asynchronous.
 */
#include "server/child_reaper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

namespace marivolte::server {
namespace {

pid_t spawn(const char* path, const char* arg) {
  pid_t pid = -1;
  // argv points into these strings, so they have to live until posix_spawn has returned.
  std::string a0 = path, a1 = arg != nullptr ? arg : "";
  char* argv[] = {a0.data(), arg != nullptr ? a1.data() : nullptr, nullptr};
  char* envp[] = {nullptr};
  EXPECT_EQ(posix_spawn(&pid, path, nullptr, nullptr, argv, envp), 0);
  return pid;
}

TEST(ChildReaper, ExitedChildrenAreCollectedAndDropped) {
  // Declared before the reaper that works on it, so it is destroyed after the reaper.
  ChildList list;
  const pid_t a = spawn("/bin/true", nullptr);
  list.push(a);
  list.push(0);  // never a child
  ChildReaper reaper(list);
  // The reaper's own pass collects it (bounded wait on the list).
  for (int i = 0; i < 2000 && list.size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(list.size(), 0u);
  int st = 0;
  EXPECT_EQ(::waitpid(a, &st, WNOHANG), -1);  // collected: no longer a child of ours
}

TEST(ChildReaper, RunningChildStaysUntilItExitsAndIsCollectedOnce) {
  ChildList list;
  const pid_t pid = spawn("/bin/sleep", "30");
  list.push(pid);
  EXPECT_EQ(list.reap(), 0u);
  EXPECT_EQ(list.size(), 1u);
  ::kill(pid, SIGKILL);
  size_t reaped = 0;
  for (int i = 0; i < 2000 && reaped == 0; ++i) {
    reaped = list.reap();
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(reaped, 1u);
  EXPECT_EQ(list.reap(), 0u);
}

}  // namespace
}  // namespace marivolte::server
