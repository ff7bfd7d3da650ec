// The system-command runner: real programs, their output, exit codes and
// time-outs.
#include "platform_base/system_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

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
  auto r = platform::make_system_commands()->capture({"head", "-c", "3000000", "/dev/zero"}, 30s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), platform::kMaxCapturedOutput);
}

// A program that hangs while one it started holds the pipe open: the call
// still returns at the time-out.
TEST(SystemCommands, CaptureEndsAHangingProgramAtItsTimeOut) {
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

}  // namespace
