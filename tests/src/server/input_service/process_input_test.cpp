// Ctrl-C of the background server: the handler runs on a thread of its own,
// outside the signal context, and a second install is refused.
#include "server/input_service/process_input.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "kmr_common/config/paths.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::server::input_service {
namespace {

TEST(InterruptHandler, CtrlCRunsTheHandlerOnItsThreadAndASecondInstallIsRefused) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: its own process, so the test's signal handling stays as it was.
    const int out = p[1];
    auto st = install_interrupt_handler([out] {
      const char b = 'x';
      (void)!::write(out, &b, 1);
      ::_exit(0);
    });
    if (!st) ::_exit(2);
    if (install_interrupt_handler([] {})) ::_exit(3);  // must be refused
    ::raise(SIGINT);
    ::sleep(10);  // the handler's thread ends the process
    ::_exit(4);
  }
  ::close(p[1]);
  char b = 0;
  EXPECT_EQ(::read(p[0], &b, 1), 1);
  EXPECT_EQ(b, 'x');
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(p[0]);
}

// A process that ends normally joins the reader: exit neither hangs nor
// aborts on a thread still running, and the interrupt never fires.
TEST(InterruptHandler, ANormalExitJoinsTheReader) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!install_interrupt_handler([] { ::_exit(5); })) ::_exit(2);
    std::exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(InterruptHandler, AnInstalledHandlerOfSomeoneElseIsLeftAlone) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    auto st = install_interrupt_handler([] { ::_exit(5); });
    ::_exit(!st && st.error() == "a handler is already installed" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// The note of devices an earlier server left switched off, as a later server
// finds it at start: taken only as a regular file of this server's user, a
// FIFO at its name never holds the start up, and a note whose devices could
// not be switched back on stays for the next start.
TEST(LeftBlockedNote, TakenOnlyAsARegularFileOfTheServersUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a note of another user";
  ::marivolte::testing::ScopedEnv env({{"DISPLAY", std::nullopt}});  // our own note's devices cannot be switched on here
  const std::filesystem::path dir =
      std::filesystem::path(kmr_common::config::ConfigPaths::ipc_path("")).parent_path();
  const auto note = dir / "input_blocked";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool tried;      // the devices were asked to go on (and failed: no display)
    bool note_stays;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); }, false, false},
      {"another user's note", [&] {
         std::ofstream(note) << "3\n4\n";
         ASSERT_EQ(::chown(note.c_str(), 65534, 65534), 0);
       }, false, false},
      {"a link to a note", [&] {
         std::ofstream(dir / "elsewhere") << "3\n";
         ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), note.c_str()), 0);
       }, false, true},
      {"our own note", [&] { std::ofstream(note) << "3\n"; }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    c.plant();
    auto done = std::async(std::launch::async, [] { return enable_input_left_blocked(); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the start waits on what was planted";
      ::close(::open(note.c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
    }
    EXPECT_EQ(!done.get().ok(), c.tried);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(note)), c.note_stays);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace marivolte::server::input_service
