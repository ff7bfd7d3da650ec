#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/platform/crash_handler.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/base/fs/fs_test_util.hpp"

// Named like a driver's entry point and exported, so the stack shows it.
extern "C" __attribute__((noinline, visibility("default"))) void libnvidia_encode_frame(int* volatile* where) {
  **where = 1;
}

namespace base::platform {
namespace {

using base::fs::testing::read_file;
using base::fs::testing::TempDir;

int* volatile g_null = nullptr;
int g_hook_fd = -1;
void hook() { (void)!::write(g_hook_fd, "hook", 4); }

TEST(CrashHandler, ScansDriverNames) {
  struct Case {
    std::vector<std::string> names;
    CrashFindings want;
  };
  const Case cases[] = {
      {{"main", "libnvidia_encode_frame"}, {true, true}},
      {{"glGetString"}, {true, false}},
      {{"GLGETSTRING"}, {false, false}},
      {{"x::AMFContext::init()"}, {false, true}},
      {{"nouveau_pushbuf_kick", "cuProfilerStop"}, {true, true}},
      {{"main", "start"}, {false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_crash_stack(c.names), c.want) << c.names.back();
  EXPECT_EQ(symbol_names("./a.out(_ZN1x3fooEv+0x12) [0x1]\n/lib/libc.so.6(+0x29d90) [0x2]\n./b(main+0x5) [0x3]\n"),
            (std::vector<std::string>{"x::foo()", "main"}));
}

// The marker lives in the settings folder: a folder the handler makes is the owner's alone.
// In a process of its own, as the handler stays installed.
TEST(CrashHandler, MakesTheMarkersMissingFoldersPrivate) {
  TempDir home;
  EXPECT_EXIT(
      {
        const auto marker = home / "config" / "app" / "crash.marker";
        bool ok = install_crash_handler(marker, nullptr).ok();
        for (const auto& path : {home / "config", home / "config" / "app", marker}) {
          struct stat st{};
          const unsigned want = path == marker ? 0600u : 0700u;
          ok = ok && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == want;
        }
        // A file where the folder should be: an error, not a crash.
        ok = ok && !install_crash_handler(marker / "crash.marker", nullptr).ok();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CrashHandler, CrashingChildLeavesItsStackAndTheNextStartAppliesIt) {
  TempDir home;
  const auto marker = home / "crash.marker";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    g_hook_fd = pipe_fds[1];
    if (!install_crash_handler(marker, nullptr).ok()) ::_exit(3);
    set_crash_hook(&hook);
    libnvidia_encode_frame(&g_null);
    ::_exit(4);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The default action ends the child: the exit shows the crash, not status 0.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  char buf[8] = {};
  EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf), "hook");
  ::close(pipe_fds[0]);
  const std::string stack = read_file(marker);
  EXPECT_EQ(stack.rfind("Got signal 11 and exit. stack:\n", 0), 0u) << stack;
  EXPECT_NE(stack.find("libnvidia_encode_frame"), std::string::npos) << stack;

  // The next start, in a process of its own with this home.
  EXPECT_EXIT(
      {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        kmr_common::log::ScopedCapture logs;
        auto set = [](const std::string& k, const std::string& v) { kmr_common::config::Config::set_option(k, v); };
        const bool installed = install_crash_handler(marker, set).ok();
        const bool ok = installed &&
                        kmr_common::config::Config::get_option("allow-always-software-render") == "Y" &&
                        kmr_common::config::Config::get_option("enable-dadodur") == "N" &&
                        logs.contains("Always use software rendering will be set.") &&
                        logs.contains("Perhaps dadodur causing the crash, disable it first") &&
                        logs.contains("Got signal 11 and exit. stack:") && read_file(marker).empty();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base::platform
