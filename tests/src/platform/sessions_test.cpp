// Graphical sessions, the lock state over a logind stand-in, and starting
// this executable as the console user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kmr_common/log/log.hpp"
#include "platform_base/console.hpp"
#include "tests/fakes/platform/fake_logind.hpp"
#include "tests/support/child_probe.hpp"
#include "tests/support/program_copies.hpp"

namespace {

// Started again as another user with "--cm": report what it was given.
const bool kChildRole = marivolte::testing::report_if_probed("--cm");

TEST(GuiSessions, GraphicalUserSessionsAndTheConsoleOnceEachInOrder) {
  using platform::LoginSession;
  struct Case {
    const char* name;
    std::vector<LoginSession> sessions;
    std::optional<uint32_t> console;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt, {0}},
      {"two of one user", {{1000, "x11", "user"}, {1000, "wayland", "user"}}, std::nullopt, {1000}},
      {"console root", {{1001, "x11", "user"}, {1000, "wayland", "user"}}, 0u, {0, 1000, 1001}},
      {"text and greeter sessions", {{1002, "tty", "user"}, {102, "x11", "greeter"}}, 1003u, {1003}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::gui_session_uids(c.sessions, c.console), c.want) << c.name;
}

TEST(ScreenLock, TheSessionsLockedHintOverTheBus) {
  marivolte::testing::FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  auto r = platform::session_locked_hint("c1", logind.address());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  logind.set_locked(true);
  r = platform::session_locked_hint("c1", logind.address());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  r = platform::session_locked_hint("c9", logind.address());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No session 'c9' known"), std::string::npos) << r.error();
}

TEST(ScreenLock, NoAnswerIsLoggedAndCountsAsUnlocked) {
  char* session = nullptr;
  const int r = sd_seat_get_active("seat0", &session, nullptr);
  std::free(session);
  if (r >= 0) GTEST_SKIP() << "this machine has an active seat0 session";
  kmr_common::log::ScopedCapture log;
  EXPECT_FALSE(platform::is_screen_locked("unix:path=/nonexistent/bus"));
  EXPECT_TRUE(log.contains("Failed to query logind for the lock state: "));
}

TEST(RunAsConsoleUser, TheChildRunsAsThatUserWithItsHomeAndIsReaped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const std::string nobody_home = nobody->pw_dir;
  ASSERT_TRUE(marivolte::testing::make_probe_dir(65534));

  // This executable as the user can reach it, whatever folder the checkout lies in.
  platform::testing::set_own_exe(marivolte::testing::runnable_by_others("/proc/self/exe"));
  platform::testing::set_console_uid(std::optional<uint32_t>(65534));
  auto pid = platform::run_as_console_user({"--cm"});
  platform::testing::set_console_uid(std::optional<uint32_t>(0));
  auto at_login_window = platform::run_as_console_user({"--cm"});
  platform::testing::set_console_uid(std::nullopt);
  platform::testing::set_own_exe(std::nullopt);

  ASSERT_TRUE(pid.ok()) << pid.error();
  int st = -1;
  ASSERT_EQ(::waitpid(*pid, &st, 0), *pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(::waitpid(*pid, &st, WNOHANG), -1);  // reaped: no zombie left
  const auto report = marivolte::testing::probe_report(::getpid());
  EXPECT_EQ(marivolte::testing::facts_of(report, "uid"), std::vector<std::string>{"65534"});
  const auto env = marivolte::testing::facts_of(report, "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + nobody_home), env.end());
  EXPECT_FALSE(at_login_window.ok());
  std::filesystem::remove_all(marivolte::testing::probe_dir(::getpid()));
}

// Started by a root process on a terminal (a root shell's server), the child
// has its own session and no terminal to type into or write onto, and an
// environment of its user's, nothing of root's.
TEST(RunAsUser, AChildOfRootOnATerminalGetsNoneOfItNorRootsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  const std::string nobody_home = nobody->pw_dir, nobody_shell = nobody->pw_shell;
  // The child runs from a copy the user can read.
  char tmpl[] = "/tmp/run-as-exe-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string exe = dir + "/probe";
  std::filesystem::copy_file("/proc/self/exe", exe);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  const std::string users_auth = dir + "/users.Xauthority", roots_auth = dir + "/root.Xauthority";
  std::ofstream(users_auth) << "u";
  std::ofstream(roots_auth) << "r";
  ASSERT_EQ(::chown(users_auth.c_str(), 65534, 65534), 0);

  struct Case {
    std::string xauthority;
    bool given;
  };
  const Case cases[] = {{users_auth, true}, {roots_auth, false}};
  for (const auto& c : cases) {
    int master = -1;
    const pid_t holder = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      // Root's shell on the terminal: its own variables, its display.
      ::setenv("ROOT_ONLY", "root-secret", 1);
      ::setenv("DISPLAY", ":7", 1);
      ::setenv("XAUTHORITY", c.xauthority.c_str(), 1);
      ::setenv("LANG", "C.UTF-8", 1);
      ::setenv("VELTRANO_LOG", "trace", 1);
      ::setenv("HOME", "/root", 1);
      if (!marivolte::testing::make_probe_dir(65534)) std::_Exit(10);
      auto pid = platform::run_as_user(65534, exe, {"--cm"});
      if (!pid.ok()) std::_Exit(11);
      int st = -1;
      if (::waitpid(*pid, &st, 0) != *pid) std::_Exit(12);
      std::_Exit(WIFEXITED(st) ? WEXITSTATUS(st) : 13);
    }
    // Whatever reaches the terminal is read off, so that no write of theirs blocks.
    ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
    int st = -1;
    for (int i = 0; i < 3000 && ::waitpid(holder, &st, WNOHANG) == 0; ++i) {
      char buf[256];
      while (::read(master, buf, sizeof buf) > 0) {
      }
      ::usleep(10000);
    }
    ::close(master);
    if (!WIFEXITED(st)) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, &st, 0);
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const auto report = marivolte::testing::probe_report(holder);
    std::filesystem::remove_all(marivolte::testing::probe_dir(holder));
    using marivolte::testing::facts_of;
    using Facts = std::vector<std::string>;
    EXPECT_EQ(facts_of(report, "uid"), Facts{"65534"});
    EXPECT_EQ(facts_of(report, "own-session"), Facts{"1"});
    EXPECT_EQ(facts_of(report, "controlling-tty"), Facts{"none"});
    EXPECT_EQ(facts_of(report, "std"), Facts{"/dev/null /dev/null /dev/null"});
    EXPECT_EQ(facts_of(report, "held"), Facts{});
    EXPECT_EQ(facts_of(report, "tiocsti"), Facts{"0"}) << "the child typed into root's terminal";
    Facts want{"DISPLAY=:7", "HOME=" + nobody_home, "LANG=C.UTF-8", "LOGNAME=nobody",
               "PATH=/usr/local/bin:/usr/bin:/bin", "SHELL=" + nobody_shell, "USER=nobody", "VELTRANO_LOG=trace"};
    if (c.given) want.push_back("XAUTHORITY=" + users_auth);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(facts_of(report, "env"), want) << c.xauthority;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
