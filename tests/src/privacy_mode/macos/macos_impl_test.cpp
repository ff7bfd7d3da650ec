#include "privacy_mode/macos/macos_impl.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace marivolte::privacy_mode {
namespace {

// Records every blackout change; fails them while `failing` is set.
struct RecordingBlackout : Blackout {
  kmr_common::Status set_privacy_mode(bool on) override {
    calls.push_back(on);
    if (failing) return kmr_common::make_error("no display");
    return {};
  }
  std::vector<bool> calls;
  bool failing = false;
};

TEST(MacPrivacyMode, OneConnectionOwnsItAndIdZeroFreesIt) {
  RecordingBlackout blackout;
  MacPrivacyModeImpl impl("privacy_mode_impl_macos", blackout);
  ASSERT_TRUE(impl.turn_on(5));
  ASSERT_TRUE(impl.turn_on(5));
  EXPECT_EQ(blackout.calls, std::vector<bool>{true});
  EXPECT_EQ(impl.owner_conn_id(), 5);
  auto taken = impl.turn_on(7);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Privacy occupied by another one.");
  auto off = impl.turn_off(7);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Failed to turn off privacy mode that belongs to someone else.");
  EXPECT_EQ(impl.owner_conn_id(), 5);
  ASSERT_TRUE(impl.turn_off(0));
  EXPECT_EQ(impl.owner_conn_id(), 0);
  EXPECT_EQ(blackout.calls, (std::vector<bool>{true, false}));
  ASSERT_TRUE(impl.turn_on(7));
  EXPECT_EQ(impl.owner_conn_id(), 7);
}

TEST(MacPrivacyMode, AFailedBlackoutKeepsTheOwner) {
  RecordingBlackout blackout;
  MacPrivacyModeImpl impl("privacy_mode_impl_macos", blackout);
  blackout.failing = true;
  auto on = impl.turn_on(5);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "Failed to turn on privacy mode");
  EXPECT_EQ(impl.owner_conn_id(), 0);
  blackout.failing = false;
  ASSERT_TRUE(impl.turn_on(5));
  blackout.failing = true;
  auto off = impl.turn_off(5);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Failed to turn off privacy mode");
  EXPECT_EQ(impl.owner_conn_id(), 5);
  impl.clear();  // frees it even when the screens could not be restored
  EXPECT_EQ(impl.owner_conn_id(), 0);
  EXPECT_EQ(blackout.calls.back(), false);
  blackout.failing = false;
  ASSERT_TRUE(impl.turn_off(9));  // no owner: anyone may restore the screens
  EXPECT_EQ(blackout.calls.back(), false);
}

}  // namespace
}  // namespace marivolte::privacy_mode
