// The console query against this machine's own logind, never overridden.
#include "platform_base/console.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Console, TheConsoleUserIsTheActiveGraphicalSessionsUser) {
  char* session = nullptr;
  uid_t uid = 0;
  const int r = sd_seat_get_active("seat0", &session, &uid);
  char* cls = nullptr;
  const bool greeter = r >= 0 && session && sd_session_get_class(session, &cls) >= 0 && std::string(cls) == "greeter";
  std::free(cls);
  std::free(session);
  if (r < 0) GTEST_SKIP() << "logind gives no active session on seat0 on this machine";
  const uint32_t want = greeter ? 0 : static_cast<uint32_t>(uid);
  EXPECT_EQ(platform::console_uid(), want);
  EXPECT_EQ(platform::console_owner("-n"), std::to_string(want));
  EXPECT_EQ(platform::console_is_root(), want == 0);
  const passwd* pw = ::getpwuid(want);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(platform::console_owner("-l"), pw->pw_name);
}

TEST(Console, NameAndNumberNameTheSameUserAndOtherFlagsGiveNothing) {
  const std::string n = platform::console_owner("-n");
  const std::string name = platform::console_owner("-l");
  EXPECT_EQ(n.empty(), !platform::console_uid().has_value());
  if (!n.empty() && !name.empty()) {
    const passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(std::to_string(pw->pw_uid), n);
  }
  for (const char* flag : {"", "-x", "-ln", "n"}) EXPECT_EQ(platform::console_owner(flag), "") << flag;
}

// Each row: logind's answer, the active terminal's owner, our own uid, the console user.
TEST(Console, WithoutAGraphicalLoginAProcessNotRunAsRootIsItsOwnConsoleUser) {
  using U = std::optional<uint32_t>;
  struct Case {
    U logind, vt;
    uint32_t own;
    U want;
  };
  for (const Case& c : {
           Case{1000, 0, 65534, 1000},          // a user's session on seat0
           Case{0, 0, 65534, 0},                // a greeter: the login window, for everyone
           Case{std::nullopt, 1000, 65534, 1000},  // no logind answer: the terminal's user
           Case{std::nullopt, 0, 65534, 65534},    // headless, the terminal root's: ourselves
           Case{std::nullopt, std::nullopt, 65534, 65534},
           Case{std::nullopt, 0, 0, 0},            // headless, as root: waits for a login
           Case{std::nullopt, std::nullopt, 0, std::nullopt},
       }) {
    EXPECT_EQ(platform::console_uid_from(c.logind, c.vt, c.own), c.want)
        << c.logind.value_or(99) << " " << c.vt.value_or(99) << " " << c.own;
  }
}

}  // namespace
