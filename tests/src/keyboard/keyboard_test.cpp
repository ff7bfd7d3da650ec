#include "keyboard/keyboard.hpp"

#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "tests/fakes/key_sessions.hpp"
#include "tests/src/keyboard/key_text.hpp"

namespace marivolte::keyboard {
namespace {

using P = PhysicalKey;
using Texts = std::vector<std::string>;
using test_keys::texts;

class Translation : public ::testing::Test {
 protected:
  void use_peer(const std::string& platform) {
    session_ = std::make_shared<fakes::FakeKeySession>(platform);
    sessions_.sessions[fakes::FakeSessions::id(1)] = session_;
    sessions_.current = fakes::FakeSessions::id(1);
  }
  Texts run(std::string_view peer, P key, EventKind kind, kmr::KeyboardMode mode,
            std::optional<std::string> text = std::nullopt, std::optional<uint32_t> locks = std::nullopt) {
    return texts(kb_.process_event(peer, key_event_of(key, kind, std::move(text)), mode, locks));
  }
  Texts press(std::string_view peer, P key, kmr::KeyboardMode mode, std::optional<std::string> text = std::nullopt) {
    return run(peer, key, EventKind::kPress, mode, std::move(text));
  }

  fakes::FakeSessions sessions_;
  fakes::FakeKeyState state_;
  Keyboard kb_{sessions_, state_};
  std::shared_ptr<fakes::FakeKeySession> session_;
  static constexpr auto kLegacy = kmr::KeyboardMode::Legacy;
  static constexpr auto kMap = kmr::KeyboardMode::Map;
  static constexpr auto kTranslate = kmr::KeyboardMode::Translate;
};

TEST_F(Translation, CtrlAltDelAndLockScreenGoStraightToTheSession) {
  use_peer("Windows");
  press("windows", P::kControlLeft, kLegacy);
  press("windows", P::kAlt, kLegacy);
  EXPECT_TRUE(press("windows", P::kDelete, kLegacy).empty());
  EXPECT_TRUE(run("windows", P::kDelete, EventKind::kRelease, kLegacy).empty());
  EXPECT_EQ(texts(session_->take()), (Texts{"ctl CtrlAltDel down legacy", "ctl CtrlAltDel down legacy"}));

  use_peer("Mac OS");
  EXPECT_EQ(press("macos", P::kDelete, kLegacy), Texts{"ctl Delete down [Alt,Control] legacy"});
  EXPECT_EQ(run("macos", P::kDelete, EventKind::kRelease, kLegacy), Texts{"ctl Delete up [Alt,Control] legacy"});
  EXPECT_TRUE(session_->take().empty());

  run("macos", P::kControlLeft, EventKind::kRelease, kLegacy);
  run("macos", P::kAlt, EventKind::kRelease, kLegacy);
  use_peer("Windows");
  press("windows", P::kMetaLeft, kLegacy);
  EXPECT_TRUE(press("windows", P::kKeyL, kLegacy, "l").empty());
  EXPECT_EQ(texts(session_->take()), Texts{"ctl LockScreen down legacy"});
  EXPECT_EQ(build_ctrl_alt_del("Windows").control_key(), kmr::ControlKey::CtrlAltDel);
}

TEST_F(Translation, LegacyKeys) {
  use_peer("Linux");
  struct Case {
    P key;
    std::optional<std::string> text;
    Texts sent;
  };
  const Case cases[] = {
      {P::kBackQuote, "\xC2\xB7", {"chr 96 down legacy"}},  // middle dot as the grave accent
      {P::kKeyA, "\xC3\xA4", {"chr 228 down legacy"}},     // a two-byte character
      {P::kKeyA, "\xE2\x82\xAC", {"chr 97 down legacy"}},  // longer: the key's US character
      {P::kKeyQ, std::nullopt, {"chr 113 down legacy"}},
      {P::kAltGr, std::nullopt, {"ctl RAlt down legacy"}},
      {P::kKanji, std::nullopt, {"ctl 51 down legacy"}},  // Hanja
      {P::kCapsLock, std::nullopt, {}},
      {P::kIntlRo, std::nullopt, {}},  // neither row nor character: "Unknown key"
  };
  kmr_common::log::ScopedCapture logs;
  for (const Case& c : cases) {
    EXPECT_EQ(press("linux", c.key, kLegacy, c.text), c.sent) << static_cast<int>(c.key);
    run("linux", c.key, EventKind::kRelease, kLegacy);
  }
  EXPECT_EQ(logs.count("Unknown key "), 2u);  // its press and its release
  // The peer sees the held modifiers, never the key itself as its own modifier.
  press("linux", P::kShiftRight, kLegacy);
  EXPECT_EQ(press("linux", P::kShiftLeft, kLegacy), Texts{"ctl Shift down legacy"});
  EXPECT_EQ(press("linux", P::kKeyZ, kLegacy), Texts{"chr 122 down [Shift] legacy"});
}

TEST_F(Translation, LockModifiers) {
  use_peer("Linux");
  state_.down.insert(vorix::NamedKey::kCapsLock);
  EXPECT_EQ(press("linux", P::kKeyA, kLegacy), Texts{"chr 97 down [CapsLock] legacy"});
  EXPECT_EQ(press("linux", P::kNum1, kLegacy), Texts{"chr 49 down legacy"});
  EXPECT_EQ(press("linux", P::kKp1, kLegacy), Texts{"ctl Numpad1 down [NumLock] legacy"});
  EXPECT_EQ(press("linux", P::kKeyA, kMap), Texts{"chr 38 down [CapsLock] map"});
  // UI events bring their own lock modes.
  EXPECT_EQ(run("linux", P::kKp1, EventKind::kPress, kLegacy, std::nullopt, kLockNum),
            Texts{"ctl Numpad1 down [NumLock] legacy"});
  EXPECT_EQ(run("linux", P::kKp1, EventKind::kPress, kLegacy, std::nullopt, 0u), Texts{"ctl Numpad1 down legacy"});
  EXPECT_EQ(run("linux", P::kKeyA, EventKind::kPress, kLegacy, std::nullopt, kLockCaps | kLockNum),
            Texts{"chr 97 down [CapsLock] legacy"});
}

TEST_F(Translation, MapModeSendsThePeersCode) {
  use_peer("Linux");
  struct Case {
    std::string_view peer;
    P key;
    Texts sent;
  };
  const Case cases[] = {
      {"macos", P::kKeyA, {"chr 0 down map"}},         {"mac os", P::kKeyZ, {"chr 6 down map"}},
      {"linux", P::kKeyA, {"chr 38 down map"}},        {"linux", P::kFunction, {}},  // no X keycode
      {"windows", P::kControlRight, {"chr 57373 down map"}},
      {"android", P::kKeyA, {"chr 29 down map"}},      {"windows", P::kPause, {"ctl Pause down legacy"}},
      {"macos", P::kPrintScreen, {}},                 // no Mac key: no code to send
  };
  for (const Case& c : cases) {
    EXPECT_EQ(press(c.peer, c.key, kMap), c.sent) << c.peer << static_cast<int>(c.key);
    run(c.peer, c.key, EventKind::kRelease, kMap);
  }
  EXPECT_EQ(run("linux", P::kKeyA, EventKind::kRelease, kMap), Texts{"chr 38 up map"});
}

TEST_F(Translation, TranslateMode) {
  use_peer("Windows");
  LocalKeyEvent dead = key_event_of(P::kKeyE, EventKind::kPress, "\xC2\xB4");
  dead.text->dead = true;
  EXPECT_TRUE(kb_.process_event("windows", dead, kTranslate, std::nullopt).empty());
  EXPECT_EQ(press("windows", P::kKeyE, kTranslate, "\xC3\xA9"), Texts{"seq \xC3\xA9 down translate"});
  // Text goes on presses only.
  EXPECT_TRUE(run("windows", P::kKeyE, EventKind::kRelease, kTranslate, "\xC3\xA9").empty());
  EXPECT_TRUE(press("windows", P::kAltGr, kTranslate).empty());  // right Option
  EXPECT_EQ(press("windows", P::kKp1, kTranslate, "1"), Texts{"chr 79 down [NumLock] translate"});
  EXPECT_EQ(press("windows", P::kEscape, kTranslate), Texts{"chr 1 down translate"});
  kb_.left_option_down = true;  // Option shortcuts go as codes
  EXPECT_EQ(press("windows", P::kKeyE, kTranslate, "\xE2\x82\xAC"), Texts{"chr 18 down translate"});
  EXPECT_EQ(kb_.process_event("windows", dead, kTranslate, std::nullopt).size(), 1u);
}

TEST_F(Translation, HeldModifierRepeatsAndModes) {
  use_peer("Linux");
  const LocalKeyEvent shift = key_event_of(P::kShiftLeft, EventKind::kPress);
  EXPECT_FALSE(kb_.is_long_press(shift));
  kb_.process_event("linux", shift, kLegacy, std::nullopt);
  EXPECT_TRUE(kb_.is_long_press(shift));
  EXPECT_TRUE(kb_.key_is_down(P::kShiftLeft));
  kb_.process_event("linux", key_event_of(P::kShiftLeft, EventKind::kRelease), kLegacy, std::nullopt);
  EXPECT_FALSE(kb_.is_long_press(shift));
  EXPECT_FALSE(kb_.key_is_down(P::kShiftLeft));
  EXPECT_EQ(mode_from_name("legacy"), kLegacy);
  EXPECT_EQ(mode_from_name("translate"), kTranslate);
  EXPECT_EQ(mode_from_name(""), kMap);
  EXPECT_EQ(mode_from_name("Legacy"), kMap);
}

}  // namespace
}  // namespace marivolte::keyboard
