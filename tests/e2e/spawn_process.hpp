// Starting a program of the tree for a test: in a process group of its own
// (the children it starts end with it) that dies with the test, with HOME set to a test home, its
// output in <home>/out-<pid>.txt, optionally in another network namespace
// and as another user (a program of the build then runs from its copies in a
// folder that user can enter: tests/support/program_copies.hpp). No gtest
// here: benchmarks start processes too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/die_with_parent.hpp"
#include "tests/support/program_copies.hpp"

namespace marivolte::e2e {

struct SpawnSpec {
  std::string exe;
  std::vector<std::string> args;
  std::filesystem::path home;
  std::string display;     // DISPLAY; none when empty
  uid_t uid = 0;           // dropped to after the namespace is entered
  std::string netns_path;  // /run/netns/<name>; this process's when empty
  // Libraries loaded before the program's own (LD_PRELOAD), e.g. a fake
  // device; one of the build runs from its copy like the program.
  std::vector<std::string> preload = {};
};

// The child's pid, or -1. Throws when a program of the build cannot be made
// runnable by `uid`.
inline pid_t spawn_process(SpawnSpec s) {
  std::string preload;
  for (std::string& lib : s.preload) {
    if (s.uid != 0) lib = marivolte::testing::runnable_by_others(lib);
    preload += (preload.empty() ? "" : ":") + lib;
  }
  if (s.uid != 0) s.exe = marivolte::testing::runnable_by_others(s.exe);
  const marivolte::testing::ParentWatch parent;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!s.netns_path.empty()) {
      const int ns = ::open(s.netns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
      ::close(ns);
    }
    ::setenv("HOME", s.home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
    if (s.display.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", s.display.c_str(), 1);
    }
    if (!preload.empty()) {
      ::setenv("LD_PRELOAD", preload.c_str(), 1);
      // A sanitizer's runtime then no longer comes first, which it accepts when told.
      const char* asan = std::getenv("ASAN_OPTIONS");
      ::setenv("ASAN_OPTIONS", ((asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    }
    const std::string out = (s.home / ("out-" + std::to_string(::getpid()) + ".txt")).string();
    FILE* o = std::fopen(out.c_str(), "w");
    if (o != nullptr) {
      ::dup2(fileno(o), 1);
      ::dup2(fileno(o), 2);
    }
    if (s.uid != 0 && (::setgid(s.uid) != 0 || ::setuid(s.uid) != 0)) ::_exit(127);
    marivolte::testing::die_with_parent(parent);
    // The fixture's own listeners and fakes stay with the test.
    ::close_range(3, ~0U, 0);
    std::vector<char*> argv{s.exe.data()};
    for (auto& a : s.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(s.exe.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // also here: the child may not have run yet
  return pid;
}

// Kills the process's group and reaps it.
inline void stop_process_group(pid_t pid) {
  if (pid <= 0) return;  // a failed fork: -1 would signal every process
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

}  // namespace marivolte::e2e
