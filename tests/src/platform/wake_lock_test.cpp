// The logind wake lock against a logind stand-in on a private bus.
#include "platform/wake_lock.hpp"
#include "platform/screen_lock.hpp"

#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "tests/fakes/platform/fake_logind.hpp"

namespace {

TEST(LogindWakeLock, InhibitsSleepAndIdleForTheDisplayAndLetsGoOnRelease) {
  marivolte::testing::FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  auto lock = platform::logind_wake_lock("Veltrano", logind.address());
  EXPECT_FALSE(lock->set_display(true).ok());  // nothing held yet
  ASSERT_TRUE(lock->take(false).ok());
  ASSERT_EQ(logind.inhibitors().size(), 1u);
  const auto first = logind.inhibitors()[0];
  EXPECT_EQ(first.what, "sleep");
  EXPECT_EQ(first.who, "Veltrano");
  EXPECT_EQ(first.mode, "block");
  EXPECT_FALSE(logind.released(0, std::chrono::milliseconds(0)));
  // The display requirement takes the new inhibitor before dropping the old.
  ASSERT_TRUE(lock->set_display(true).ok());
  ASSERT_EQ(logind.inhibitors().size(), 2u);
  EXPECT_EQ(logind.inhibitors()[1].what, "sleep:idle");
  EXPECT_TRUE(logind.released(0));
  // The 200 ms give a wrongful release time to arrive; an immediate look could miss it and pass.
  EXPECT_FALSE(logind.released(1, std::chrono::milliseconds(200)));
  lock->release();
  EXPECT_TRUE(logind.released(1));
  ASSERT_TRUE(lock->take(true).ok());
  lock.reset();  // dropping the lock releases it too
  EXPECT_TRUE(logind.released(2));
}

TEST(LogindWakeLock, EachTakeSaysWhetherTheDisplayMustStayOn) {
  marivolte::testing::FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  auto lock = platform::logind_wake_lock("Veltrano", logind.address());
  // The capture must exist before the first take, since the counts below cover the lines logged
  // while it is alive.
  kmr_common::log::ScopedCapture log;
  ASSERT_TRUE(lock->take(false).ok());
  EXPECT_EQ(log.count("new wakelock, require display on: false"), 1u);
  EXPECT_EQ(log.count("new wakelock, require display on: true"), 0u);
  // Taken again without a release between, so a second take on a held lock must succeed and log
  // its own line.
  ASSERT_TRUE(lock->take(true).ok());
  EXPECT_EQ(log.count("new wakelock, require display on: true"), 1u);
}

TEST(LogindWakeLock, WithoutLogindTheTakeFailsWithItsReason) {
  // No socket exists at this path, so the connection fails whether or not the machine runs logind.
  // Making the lock still succeeds; the failure shows at take().
  auto lock = platform::logind_wake_lock("Veltrano", "unix:path=/nonexistent/bus");
  auto st = lock->take(true);
  ASSERT_FALSE(st.ok());
  // Just the start of the message is matched, because what follows depends on the underlying
  // connection error.
  EXPECT_NE(st.error().find("no wake lock: cannot reach logind"), std::string::npos) << st.error();
  lock->release();  // harmless with nothing held
}

TEST(LogindScreenLock, LocksTheSessionsOrSaysWhyNot) {
  marivolte::testing::FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  ASSERT_TRUE(platform::logind_lock_sessions(logind.address()).ok());
  EXPECT_TRUE(logind.locked(1));
  auto st = platform::logind_lock_sessions("unix:path=/nonexistent/bus");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("no screen lock: cannot reach logind"), std::string::npos) << st.error();
}

}  // namespace
