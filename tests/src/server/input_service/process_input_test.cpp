// Ctrl-C of the background server: the handler runs on a thread of its own,
// outside the signal context, and a second install is refused.
#include "server/input_service/process_input.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <cstdlib>
#include <unistd.h>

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
}  // namespace marivolte::server::input_service
