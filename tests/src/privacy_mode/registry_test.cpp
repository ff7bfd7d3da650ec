// The process's privacy mode over a recording blackout: who may hold it, the
// key fallback, the close-others rule, switching and a blackout that ends by
// itself.
#include "privacy_mode/registry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace marivolte::privacy_mode {
namespace {

struct RecordingBlackout final : Blackout {
  explicit RecordingBlackout(std::vector<bool>& calls) : calls_(calls) {}
  kmr_common::Status set_privacy_mode(bool on) override {
    calls_.push_back(on);
    return {};
  }
  void on_forced_off(std::function<void()> handler) override { *forced_ = std::move(handler); }
  std::vector<bool>& calls_;
  std::function<void()>* forced_ = nullptr;
};

struct Rig {
  std::vector<bool> calls;
  std::string option;
  std::function<void()> forced;
  std::vector<int32_t> lost;
  Registry registry{Registry::Env{
      .configured_key = [this] { return option; },
      .make_blackout = [this]() -> kmr_common::Result<std::unique_ptr<Blackout>> {
        auto b = std::make_unique<RecordingBlackout>(calls);
        b->forced_ = &forced;
        return std::unique_ptr<Blackout>(std::move(b));
      },
      .holder_lost = [this](int32_t id) { lost.push_back(id); },
  }};
};

TEST(PrivacyRegistry, OneHolderAtATimeAndIdZeroFreesIt) {
  Rig r;
  EXPECT_TRUE(Registry::available());
  EXPECT_EQ(r.registry.holder(), 0);
  ASSERT_EQ(r.registry.turn_on("privacy_mode_impl_macos", 5), kmr_common::Result<bool>(true));
  auto taken = r.registry.turn_on("privacy_mode_impl_macos", 7);
  ASSERT_TRUE(taken && !taken->ok());
  EXPECT_EQ(taken->error(), "Privacy occupied by another one.");
  EXPECT_EQ(r.registry.holder(), 5);
  EXPECT_EQ(r.registry.turn_on("privacy_mode_impl_macos", 5), kmr_common::Result<bool>(true));
  EXPECT_EQ(r.calls, std::vector<bool>{true}) << "the holder again: no second blackout";
  auto not_yours = r.registry.turn_off(7);
  ASSERT_TRUE(not_yours && !not_yours->ok());
  EXPECT_TRUE(r.registry.is_on());
  ASSERT_TRUE(r.registry.turn_off(0) && r.registry.turn_off(0)->ok());
  EXPECT_FALSE(r.registry.is_on());
  EXPECT_EQ(r.calls.back(), false);
}

// An unsupported key falls back to the configured one, then to the default.
TEST(PrivacyRegistry, AnUnsupportedKeyFallsBackToTheOptionThenTheDefault) {
  for (const char* option : {"privacy_mode_impl_macos", "privacy_mode_impl_mag", ""}) {
    Rig r;
    r.option = option;
    EXPECT_EQ(r.registry.turn_on("privacy_mode_impl_virtual_display", 3), kmr_common::Result<bool>(true)) << option;
    EXPECT_EQ(r.registry.current_key(), "privacy_mode_impl_macos") << option;
    EXPECT_TRUE(r.registry.is_current("privacy_mode_impl_macos"));
  }
}

TEST(PrivacyRegistry, TurningOnClosesExactlyTheOtherRemoteControlConnections) {
  Rig r;
  std::vector<int32_t> closed;
  auto entry = [&](int32_t id, bool remote, bool gone = false) {
    return AuthorizedEntry{id, remote, [&closed, id, gone]() -> kmr_common::Status {
                             if (gone) return kmr_common::make_error("closed already");
                             closed.push_back(id);
                             return {};
                           }};
  };
  const std::vector<AuthorizedEntry> list{entry(4, true, true), entry(5, true), entry(6, true), entry(8, false),
                                          entry(9, true)};
  r.registry.close_others(5, list);
  EXPECT_TRUE(closed.empty()) << "nobody holds it yet";
  ASSERT_TRUE(r.registry.turn_on("privacy_mode_impl_macos", 5));
  r.registry.close_others(5, list);
  EXPECT_EQ(closed, (std::vector<int32_t>{6, 9})) << "a gone sender is skipped, file transfer left alone";
}

TEST(PrivacyRegistry, SwitchingToTheSameOrAnUnknownKeyKeepsTheBackend) {
  Rig r;
  ASSERT_TRUE(r.registry.turn_on("", 5));
  r.registry.on_ipc_key("privacy_mode_impl_macos");
  r.registry.on_ipc_key("privacy_mode_impl_mag");
  EXPECT_EQ(r.registry.holder(), 5);
  EXPECT_EQ(r.calls, std::vector<bool>{true});
  r.registry.turn_off_before_lock(7);
  EXPECT_EQ(r.registry.holder(), 5);
  r.registry.turn_off_before_lock(5);
  EXPECT_EQ(r.registry.holder(), 0);
}

// The blackout ended by itself: the holder is freed and its peer is told.
TEST(PrivacyRegistry, ABlackoutThatEndsByItselfFreesTheHolder) {
  Rig r;
  ASSERT_TRUE(r.registry.turn_on("", 5));
  ASSERT_TRUE(r.forced);
  r.forced();
  EXPECT_EQ(r.registry.holder(), 0);
  EXPECT_EQ(r.lost, std::vector<int32_t>{5});
  EXPECT_EQ(r.registry.turn_on("", 7), kmr_common::Result<bool>(true)) << "free for the next one";
}

TEST(PrivacyRegistry, WithoutABlackoutTurningOnFails) {
  Registry registry{Registry::Env{}};
  auto on = registry.turn_on("", 5);
  ASSERT_TRUE(on && !on->ok());
  EXPECT_EQ(on->error(), "Failed to turn on privacy mode");
  EXPECT_EQ(registry.holder(), 0);
}

}  // namespace
}  // namespace marivolte::privacy_mode
