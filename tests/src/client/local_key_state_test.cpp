// The keyboard code's view of the local keys on a private Xvfb: lock keys
// from XKB (Num Lock like the others), other keys from the injector.
#include "client/local_key_state.hpp"

#include <gtest/gtest.h>

#include "platform/input.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace marivolte::client {
namespace {

using vorix::InputKey;
using vorix::NamedKey;

TEST(LocalKeyStateTest, LockKeysAreReadFromXkbAndOtherKeysFromTheInjector) {
  auto x = fakes::XvfbServer::start({});
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string display = (*x)->display();
  ASSERT_TRUE((*x)->run_client({"setxkbmap", "us"}).ok());
  LocalKeys keys([display] { return platform::make_lock_keys(display); },
                 [display] { return platform::make_input_injector(display); });
  auto typist = platform::make_input_injector(display);
  ASSERT_TRUE(typist.ok()) << typist.error();
  vorix::Vorix v(std::move(typist).value());
  auto tap = [&](NamedKey k) {
    ASSERT_TRUE(v.key_down(InputKey::named(k)).ok());
    v.key_up(InputKey::named(k));
  };
  auto state = [&] {
    std::string s;
    for (NamedKey k : {NamedKey::kCapsLock, NamedKey::kNumLock, NamedKey::kShift}) {
      s += keys.key_down(InputKey::named(k)) ? '1' : '0';
    }
    return s;
  };
  // XTest input reaches the keyboard state on the server's next input pass,
  // not with the request: ask again (each ask is a round trip), bounded.
  auto settled = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 500 && (got = state()) != want; ++i) (void)v.mouse_location();
    return got;
  };
  EXPECT_EQ(settled("000"), "000") << "Num Lock is off until it is locked";
  tap(NamedKey::kNumLock);
  EXPECT_EQ(settled("010"), "010");
  tap(NamedKey::kCapsLock);
  ASSERT_TRUE(v.key_down(InputKey::named(NamedKey::kShift)).ok());
  EXPECT_EQ(settled("111"), "111");
  v.key_up(InputKey::named(NamedKey::kShift));
  tap(NamedKey::kNumLock);
  EXPECT_EQ(settled("100"), "100");
}

TEST(LocalKeyStateTest, NoDisplayAnswersFalse) {
  int lock_makes = 0;
  LocalKeys keys(
      [&]() -> kmr_common::Result<std::unique_ptr<platform::LockKeys>> {
        ++lock_makes;
        return kmr_common::make_error("no display");
      },
      []() -> kmr_common::Result<std::unique_ptr<vorix::Injector>> { return kmr_common::make_error("no display"); });
  EXPECT_FALSE(keys.key_down(InputKey::named(NamedKey::kNumLock)));
  EXPECT_FALSE(keys.key_down(InputKey::named(NamedKey::kCapsLock)));
  EXPECT_FALSE(keys.key_down(InputKey::named(NamedKey::kShift)));
  EXPECT_EQ(lock_makes, 2) << "tried again on the next call";
}

}  // namespace
}  // namespace marivolte::client
