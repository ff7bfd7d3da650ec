// The server keeps only a verdict the child printed cleanly; every other end
// of the child is "N".
#include <gtest/gtest.h>

#include "server/av1_child.hpp"
#include "tests/fakes/platform/recording_commands.hpp"

namespace marivolte::server {
namespace {

// Exit code and text must both be right: "Y\n" with exit 1 still gives "N", and so does "Yes\n"
// with exit 0. The text is compared whole, and just the closing newline may be absent.
TEST(Av1Child, VerdictOnlyFromACleanAnswer) {
  struct Case {
    const char* what;
    int exit_code;
    const char* out;
    const char* verdict;
  };
  const Case cases[] = {
      {"fast", 0, "Y\n", "Y"},
      {"slow", 0, "N\n", "N"},
      {"no newline", 0, "Y", "Y"},
      {"failed with Y printed", 1, "Y\n", "N"},
      {"killed", -9, "", "N"},
      {"another text", 0, "Yes\n", "N"},
      {"log lines before", 0, "starting\nY\n", "N"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so that lines() holds this row's one command and nothing from earlier
    // rows.
    fakes::RecordingCommands commands;
    commands.answers["/opt/v/veltrano --test-av1"] = platform::CommandOutput{c.exit_code, c.out};
    EXPECT_EQ(av1_verdict_of_child(commands, "/opt/v/veltrano"), c.verdict) << c.what;
    EXPECT_EQ(commands.lines(), std::vector<std::string>{"/opt/v/veltrano --test-av1"}) << c.what;
  }
}

// A start failure comes back as the plain verdict "N", with no separate error for the caller to
// handle.
TEST(Av1Child, AChildThatCannotStartIsN) {
  fakes::RecordingCommands commands;
  commands.missing.insert("/gone/veltrano");
  EXPECT_EQ(av1_verdict_of_child(commands, "/gone/veltrano"), "N");
}

}  // namespace
}  // namespace marivolte::server
