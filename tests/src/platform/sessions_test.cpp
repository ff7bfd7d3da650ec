// Graphical sessions, the lock state over a logind stand-in, and starting
// this executable as the console user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kmr_common/log/log.hpp"
#include "platform_base/console.hpp"
#include "tests/fakes/platform/fake_logind.hpp"

namespace {

// Started again by run_as_console_user with "--cm": write who we are and leave.
const bool kChildRole = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* out = std::getenv("VELTRANO_TEST_RUN_AS_OUT");
  if (out == nullptr || cmdline.find(std::string("\0--cm\0", 6)) == std::string::npos) return false;
  const char* home = std::getenv("HOME");
  std::ofstream(out) << ::getuid() << " " << (home ? home : "") << "\n";
  std::_Exit(0);
}();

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
  char tmpl[] = "/tmp/run-as-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const std::string out = dir + "/ran";
  ::setenv("VELTRANO_TEST_RUN_AS_OUT", out.c_str(), 1);

  platform::testing::set_console_uid(std::optional<uint32_t>(65534));
  auto pid = platform::run_as_console_user({"--cm"});
  platform::testing::set_console_uid(std::optional<uint32_t>(0));
  auto at_login_window = platform::run_as_console_user({"--cm"});
  platform::testing::set_console_uid(std::nullopt);
  ::unsetenv("VELTRANO_TEST_RUN_AS_OUT");

  ASSERT_TRUE(pid.ok()) << pid.error();
  int st = -1;
  ASSERT_EQ(::waitpid(*pid, &st, 0), *pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(::waitpid(*pid, &st, WNOHANG), -1);  // reaped: no zombie left
  std::string line;
  std::getline(std::ifstream(out), line);
  EXPECT_EQ(line, "65534 " + nobody_home);
  EXPECT_FALSE(at_login_window.ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
