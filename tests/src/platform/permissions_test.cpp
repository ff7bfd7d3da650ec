// Permission checks and the administrator check through a recording runner.
#include "platform/permissions.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/platform/recording_commands.hpp"

namespace {

TEST(Permissions, X11GrantsInputCaptureAndMonitoring) {
  for (bool prompt : {false, true}) {
    EXPECT_TRUE(platform::is_process_trusted(prompt));
    EXPECT_TRUE(platform::is_can_screen_recording(prompt));
    EXPECT_TRUE(platform::is_can_input_monitoring(prompt));
  }
  EXPECT_EQ(platform::macos_major_version(), 0);
  EXPECT_FALSE(platform::macos_major_above_10());
}

TEST(Permissions, AdministratorRightsComeFromRootOrPolkit) {
  struct Case {
    const char* name;
    bool root;
    bool pkexec_missing;
    int pkexec_exit;
    bool want;
    std::vector<std::string> lines;
    std::string out;
    std::string error = {};
  };
  const Case cases[] = {
      {"root", true, false, 0, true, {}, ""},
      {"granted", false, false, 0, true, {"pkexec /bin/true"}, ""},
      {"dialog cancelled", false, false, 126, false, {"pkexec /bin/true"}, "Failed to authorize\n"},
      // Nobody can answer a prompt that never shows: the reason goes to the caller.
      {"no pkexec", false, true, 0, false, {"pkexec /bin/true"}, "Failed to authorize\n",
       std::string(platform::kNoPkexec)},
  };
  for (const auto& c : cases) {
    fakes::RecordingCommands commands;
    if (c.pkexec_missing) commands.missing.insert("pkexec");
    commands.exit_codes["pkexec /bin/true"] = c.pkexec_exit;
    ::testing::internal::CaptureStdout();
    const auto r = platform::check_admin_authorization(commands, c.root);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.name;
    EXPECT_EQ(r.ok() && *r, c.want) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.name;
    EXPECT_EQ(commands.lines(), c.lines) << c.name;
  }
}

}  // namespace
