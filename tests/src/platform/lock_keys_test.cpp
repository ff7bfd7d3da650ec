// Lock keys read from XKB on a private Xvfb, toggled through XTest.
#include "platform/lock_keys.hpp"

#include <gtest/gtest.h>

#include "platform/input.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "vorix/inject/vorix.hpp"

namespace platform {
namespace {

using vorix::InputKey;
using vorix::NamedKey;

class XkbLockKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = fakes::XvfbServer::start({});
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb_ = std::move(x).value();
    ASSERT_TRUE(xvfb_->run_client({"setxkbmap", "us"}).ok());
    auto inj = make_input_injector(xvfb_->display());
    ASSERT_TRUE(inj.ok()) << inj.error();
    vorix_ = std::make_unique<vorix::Vorix>(std::move(inj).value());
    auto keys = make_lock_keys(xvfb_->display());
    ASSERT_TRUE(keys.ok()) << keys.error();
    keys_ = std::move(keys).value();
  }
  std::string states() {
    std::string out;
    for (LockKey k : {LockKey::kCapsLock, LockKey::kNumLock, LockKey::kScrollLock}) {
      auto on = keys_->is_on(k);
      out += on.ok() ? (*on ? '1' : '0') : 'E';
    }
    return out;
  }
  // XTest input reaches the keyboard state on the server's next input pass,
  // not with the request: ask again (each ask is a round trip), bounded.
  std::string states_once_settled(const std::string& want) {
    std::string got;
    for (int i = 0; i < 500 && (got = states()) != want; ++i) (void)vorix_->mouse_location();
    return got;
  }
  void tap(NamedKey k) {
    ASSERT_TRUE(vorix_->key_down(InputKey::named(k)).ok());
    vorix_->key_up(InputKey::named(k));
  }

  std::unique_ptr<fakes::XvfbServer> xvfb_;
  std::unique_ptr<vorix::Vorix> vorix_;
  std::unique_ptr<LockKeys> keys_;
};

// Caps Lock and Num Lock alike: each tap locks or unlocks its modifier, and
// the other keys keep their state.
TEST_F(XkbLockKeysTest, EachLockKeyFollowsItsTaps) {
  EXPECT_EQ(states_once_settled("000"), "000");
  tap(NamedKey::kNumLock);
  EXPECT_EQ(states_once_settled("010"), "010");
  tap(NamedKey::kCapsLock);
  EXPECT_EQ(states_once_settled("110"), "110");
  tap(NamedKey::kNumLock);
  EXPECT_EQ(states_once_settled("100"), "100");
  tap(NamedKey::kCapsLock);
  EXPECT_EQ(states_once_settled("000"), "000");
  ASSERT_TRUE(xvfb_->run_client({"xset", "led", "named", "Scroll Lock"}).ok());
  EXPECT_EQ(states_once_settled("001"), "001");
}

TEST(XkbLockKeys, NoServerIsAnError) {
  EXPECT_FALSE(make_lock_keys(":4093").ok());
}

}  // namespace
}  // namespace platform
