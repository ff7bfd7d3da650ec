#include "kmr_common/config/machine_uid_cache.hpp"

#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

struct FakeUidSource {
  int fail_next = 0;  // reads that fail before one succeeds
  int reads = 0;
  int pauses = 0;
  std::string account = "alice";
  MachineUidSource source() {
    return {.read =
                [this]() -> Result<std::string> {
                  ++reads;
                  if (fail_next > 0) {
                    --fail_next;
                    return make_error("unreadable");
                  }
                  return std::string("uid-1");
                },
            .fallback = [] { return std::string("signing-pk"); },
            .account_name = [this] { return account; },
            .pause = [this](std::chrono::milliseconds) { ++pauses; }};
  }
};

TEST(MachineUid, StartupRetryThenCache) {
  FakeUidSource f;
  f.fail_next = 3;
  MachineUid uid(f.source());
  EXPECT_EQ(uid.get(), "uid-1");
  EXPECT_EQ(f.reads, 4);
  EXPECT_EQ(f.pauses, 3);
  EXPECT_EQ(uid.get(), "uid-1");
  EXPECT_EQ(f.reads, 4) << "cached";
}

TEST(MachineUid, FallbackIsNotCachedAndFailuresLogAtMostThirtyTimes) {
  log::ScopedCapture cap;
  FakeUidSource f;
  f.account = std::string("root\0\0", 6);
  f.fail_next = 16 + 40;
  MachineUid uid(f.source());
  EXPECT_EQ(uid.get(), "signing-pk");
  EXPECT_EQ(f.reads, 17) << "16 start-up attempts for root, then one more";
  for (int i = 0; i < 39; ++i) EXPECT_EQ(uid.get(), "signing-pk");
  EXPECT_EQ(cap.count("Failed to get machine uid: "), 30u);
  EXPECT_EQ(cap.count("Failed to get machine uid in macOS retry #"), 16u);
  EXPECT_EQ(uid.get(), "uid-1") << "a readable id is picked up later";
}

}  // namespace
}  // namespace kmr_common::config
