// The system-command runner: real programs, their output, exit codes and
// time-outs.
#include "platform_base/system_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Standard error must stay out of `out`: the first case prints noise there and still expects just
// the printf text. A non-zero exit is a result, not an error, so `exit 3` must give ok() with
// exit_code 3.
TEST(SystemCommands, CaptureKeepsTheOutputAndTheExitCode) {
  auto commands = platform::make_system_commands();
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf 'a b\\nc'; echo noise >&2"}, 0, "a b\nc"},
      {{"sh", "-c", "echo out; exit 3"}, 3, "out\n"},
      {{"true"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = commands->capture(c.argv, 10s);
    ASSERT_TRUE(r.ok()) << c.argv.back() << ": " << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r->out, c.out) << c.argv.back();
  }
}

TEST(SystemCommands, CaptureCutsAFloodAndStillWaitsForTheEnd) {
  // head exits 0 only if it could write all 3,000,000 bytes. Were the pipe closed once the limit
  // was reached, head would end on a failed write, so the exit code shows that the rest was read
  // and dropped.
  auto r = platform::make_system_commands()->capture({"head", "-c", "3000000", "/dev/zero"}, 30s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), platform::kMaxCapturedOutput);
}

// A program that hangs while one it started holds the pipe open: the call
// still returns at the time-out.
TEST(SystemCommands, CaptureEndsAHangingProgramAtItsTimeOut) {
  // The background sleep inherits the shell's standard output, so ending sh alone brings no
  // end-of-file for up to 60 s. A call that read until then would overrun its 300 ms.
  auto r = platform::make_system_commands()->capture(
      {"sh", "-c", "sleep 60 & echo $!; wait"}, 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sh did not finish within 300 ms");
}

TEST(SystemCommands, AMissingProgramIsNotAvailable) {
  auto commands = platform::make_system_commands();
  auto r = commands->capture({"veltrano-no-such-tool"}, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "veltrano-no-such-tool is not available on this machine");
  EXPECT_EQ(commands->run({"veltrano-no-such-tool"}).error(), "veltrano-no-such-tool is not available on this machine");
}

// Whichever way a program is started, it holds none of the caller's
// descriptors above 2, close-on-exec or not.
TEST(SystemCommands, NoProgramInheritsTheCallersDescriptors) {
  auto commands = platform::make_system_commands();
  // Opened without SOCK_CLOEXEC, so a plain fork and exec would pass it on; only the runner's own
  // closing can make the checks below succeed.
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GT(leaked, 2);
  // `$$` is the shell's own process id. With descriptor 5 the test is `[ ! -e /proc/$$/fd/5 ]`,
  // which exits 0 when the shell does not hold it.
  const std::string check = "[ ! -e /proc/$$/fd/" + std::to_string(leaked) + " ]";
  EXPECT_EQ(*commands->run({"sh", "-c", check}), 0) << "run";
  EXPECT_EQ(*commands->run_with_input({"sh", "-c", check}, "x"), 0) << "run_with_input";
  EXPECT_EQ(commands->capture({"sh", "-c", check}, 10s)->exit_code, 0) << "capture";

  const std::string out = ::testing::TempDir() + "detached-fds-" + std::to_string(::getpid());
  std::filesystem::remove(out);
  // A detached program returns no exit code, so it reports through a file. Writing to `.t` and
  // renaming it means the wait below cannot see the file before its line is complete.
  const std::string report = "if " + check + "; then echo none; else echo held; fi > " + out + ".t; mv " + out + ".t " + out;
  ASSERT_TRUE(commands->start_detached({"sh", "-c", report}).ok());
  // Waits at most 1000 times 10 ms, about 10 s. If the file never comes, `line` stays empty and
  // the comparison fails.
  for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::string line;
  std::getline(std::ifstream(out), line);
  EXPECT_EQ(line, "none") << "start_detached";
  std::filesystem::remove(out);
  ::close(leaked);
}

}  // namespace
