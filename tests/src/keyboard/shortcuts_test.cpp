#include "keyboard/shortcuts/shortcuts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kmr_common/log/log.hpp"
#include "tests/fakes/key_sessions.hpp"
#include "tests/src/keyboard/key_text.hpp"

namespace marivolte::keyboard::shortcuts {
namespace {

using P = PhysicalKey;
using Texts = std::vector<std::string>;
using fakes::FakeSessions;
using test_keys::texts;

std::string binding(std::string_view action, std::string_view mods, std::string_view key) {
  return "{\"action\":\"" + std::string(action) + "\",\"mods\":" + std::string(mods) + ",\"key\":\"" +
         std::string(key) + "\"}";
}
std::string config(const std::vector<std::string>& bindings, bool pass_through = false) {
  std::string s = std::string("{\"enabled\":true,\"pass_through\":") + (pass_through ? "true" : "false") +
                  ",\"bindings\":[";
  for (size_t i = 0; i < bindings.size(); ++i) s += (i ? "," : "") + bindings[i];
  return s + "]}";
}

// Two session windows; keys go through the UI entry of the window that has them.
class ShortcutMatch : public ::testing::Test {
 protected:
  ShortcutMatch() {
    for (uint8_t n : {1, 2}) {
      auto s = std::make_shared<fakes::FakeKeySession>("Mac OS");
      sessions_.sessions[FakeSessions::id(n)] = s;
    }
    sessions_.current = FakeSessions::id(1);
  }
  void load(const std::string& text) {
    option_ = text;
    sc_.reload_config();
  }
  void use_platform(uint8_t n, const std::string& platform) {
    sessions_.sessions[FakeSessions::id(n)] = std::make_shared<fakes::FakeKeySession>(platform);
  }
  std::shared_ptr<fakes::FakeKeySession> session(uint8_t n) { return sessions_.sessions[FakeSessions::id(n)]; }
  void key(P k, EventKind kind, uint8_t window = 1) {
    handle_ux_key_event(kb_, sc_, FakeSessions::id(window), session(window), key_event_of(k, kind), std::nullopt);
  }
  void down(std::initializer_list<P> keys, uint8_t window = 1) {
    for (P k : keys) key(k, EventKind::kPress, window);
  }
  void up(std::initializer_list<P> keys, uint8_t window = 1) {
    for (P k : keys) key(k, EventKind::kRelease, window);
  }
  std::vector<std::string> fired() {
    std::vector<std::string> out;
    for (const auto& p : sessions_.take_pushed()) {
      out.push_back(std::to_string(p.id[15]) + " " + nlohmann::json::parse(p.fields)["action"].get<std::string>());
    }
    return out;
  }

  FakeSessions sessions_;
  fakes::FakeKeyState state_;
  Keyboard kb_{sessions_, state_};
  std::string option_;
  Shortcuts sc_{kb_, [this] { return option_; }};
};

TEST(ShortcutFormat, DefaultsAndBothForms) {
  auto d = parse_bindings(R"({"enabled":true,"bindings":)" + default_bindings_json() + "}");
  ASSERT_TRUE(d.ok()) << d.error();
  Texts got;
  for (const Binding& b : d.value().bindings) {
    EXPECT_EQ(b.mods, (std::set{ShortcutModifier::kPrimary, ShortcutModifier::kAlt, ShortcutModifier::kShift}));
    got.push_back(b.action + ":" + b.key);
  }
  EXPECT_EQ(got, (Texts{"send_ctrl_alt_del:delete", "toggle_fullscreen:enter", "switch_display_next:arrow_right",
                        "switch_display_prev:arrow_left", "screenshot:p", "toggle_show_remote_cursor:m",
                        "toggle_mute:s", "toggle_block_input:i", "toggle_chat:c"}));
  EXPECT_EQ(nlohmann::json::parse(default_bindings_json())[0].dump(),
            R"({"action":"send_ctrl_alt_del","key":"delete","mods":["primary","alt","shift"]})");

  auto positional = parse_bindings(R"([true, false, [["screenshot", ["ctrl", "ctrl"], "p"]]]  )");
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_TRUE(positional.value().enabled);
  EXPECT_EQ(positional.value().bindings.at(0).mods, std::set{ShortcutModifier::kCtrl});
  auto extra = parse_bindings(R"({"other":1,"bindings":[{"action":"a","mods":[],"key":"x","note":2}]})");
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_FALSE(extra.value().enabled);
}

TEST_F(ShortcutMatch, InvalidTextDisablesEveryBinding) {
  const std::string good = binding("screenshot", R"(["primary"])", "p");
  const std::string bad_texts[] = {
      config({good, binding("toggle_mute", R"(["cmd"])", "s")}),
      R"({"enabled":true,"enabled":true,"bindings":[)" + good + "]}",
      config({R"({"action":"screenshot","mods":["primary"],"key":"p","key":"q"})"}),
      config({good}) + " x",
      config({good}).substr(1),
      config({R"({"action":"screenshot","mods":["primary"]})"}),
      config({R"({"action":"screenshot","mods":"primary","key":"p"})"}),
  };
  for (const std::string& text : bad_texts) {
    load(config({good}));
    kmr_common::log::ScopedCapture logs;
    load(text);
    EXPECT_EQ(logs.count("Failed to parse keyboard shortcut config: "), 1u) << text;
    down({P::kMetaLeft, P::kKeyP});
    up({P::kKeyP, P::kMetaLeft});
    EXPECT_TRUE(fired().empty()) << text;
  }
}

TEST_F(ShortcutMatch, WhatNeverFires) {
  struct Case {
    std::string text;
    std::initializer_list<P> keys;
  };
  const Case cases[] = {
      {config({binding("screenshot", R"(["primary"])", "p")}, true), {P::kMetaLeft, P::kKeyP}},
      {config({binding("screenshot", "[]", "p")}), {P::kKeyP}},
      {config({binding("screenshot", R"(["primary"])", "escape")}), {P::kMetaLeft, P::kEscape}},
      {config({binding("reset_canvas", R"(["primary"])", "p")}), {P::kMetaLeft, P::kKeyP}},
      {R"({"enabled":false,"bindings":[)" + binding("screenshot", R"(["primary"])", "p") + "]}",
       {P::kMetaLeft, P::kKeyP}},
  };
  for (const Case& c : cases) {
    load(c.text);
    down(c.keys);
    for (P k : c.keys) key(k, EventKind::kRelease);
    EXPECT_TRUE(fired().empty()) << c.text;
  }
}

TEST_F(ShortcutMatch, ExactModifierSetsAndFirstBindingWins) {
  load(config({binding("first", R"(["primary","shift"])", "p"), binding("second", R"(["shift","primary"])", "p"),
               binding("three", R"(["primary","alt","shift"])", "p")}));
  down({P::kMetaLeft, P::kShiftRight, P::kKeyP});
  up({P::kKeyP});
  down({P::kAlt, P::kKeyP});
  EXPECT_EQ(fired(), (Texts{"1 first", "1 three"}));
  // The key that fired never reaches the peer; the modifiers were pressed there, then released.
  EXPECT_EQ(texts(session(1)->take()),
            (Texts{"ctl Meta down legacy", "ctl RShift down [Meta] legacy", "ctl Meta up [Shift] legacy",
                   "ctl RShift up legacy", "ctl Alt down [Shift,Meta] legacy", "ctl Alt up [Shift,Meta] legacy",
                   "ctl Meta up [Shift] legacy", "ctl RShift up legacy"}));
  // Still held locally: the next key that is no shortcut presses them on the peer again first.
  up({P::kKeyP});
  down({P::kKeyQ});
  const Texts again = texts(session(1)->take());
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again.back(), "chr 113 down [Alt,Shift,Meta] legacy");
}

TEST_F(ShortcutMatch, HeldModifiersFireTwiceAndReleaseEachTime) {
  load(config({binding("screenshot", R"(["primary","alt","shift"])", "p")}));
  down({P::kMetaLeft, P::kAlt, P::kShiftLeft});
  session(1)->take();
  down({P::kKeyP});
  up({P::kKeyP});
  down({P::kKeyP});
  EXPECT_EQ(fired(), (Texts{"1 screenshot", "1 screenshot"}));
  EXPECT_EQ(session(1)->take().size(), 6u);  // three releases per firing
}

TEST_F(ShortcutMatch, CloseTabFiresOnReleaseInItsOwnWindow) {
  load(config({binding("close_tab", R"(["primary"])", "w")}));
  down({P::kMetaLeft, P::kKeyW}, 2);
  EXPECT_TRUE(fired().empty());
  sessions_.current = FakeSessions::id(1);
  up({P::kKeyW}, 1);
  EXPECT_EQ(fired(), Texts{"2 close_tab"});
}

TEST_F(ShortcutMatch, WindowsPeerGetsTheControlGuard) {
  use_platform(1, "Windows");
  load(config({binding("screenshot", R"(["primary","alt"])", "s")}));
  down({P::kMetaLeft, P::kAlt});
  session(1)->take();
  down({P::kKeyS});
  EXPECT_EQ(texts(session(1)->take()), (Texts{"chr 29 down map", "ctl Alt up [Meta] legacy",
                                              "ctl Meta up legacy", "chr 29 up map"}));
  EXPECT_EQ(fired(), Texts{"1 screenshot"});
  EXPECT_EQ(ctrl_guard_event(true, true).chr(), 0xE05Bu);
}

TEST_F(ShortcutMatch, ForgetSessionDropsItsHeldModifiersAndDeferredActions) {
  load(config({binding("close_tab", R"(["primary"])", "w")}));
  down({P::kMetaLeft, P::kKeyW});
  sc_.forget_session(FakeSessions::id(1));
  EXPECT_FALSE(kb_.modifier_pressed(P::kMetaLeft));
  EXPECT_FALSE(kb_.key_is_down(P::kMetaLeft));
  up({P::kKeyW});
  EXPECT_TRUE(fired().empty());
}

}  // namespace
}  // namespace marivolte::keyboard::shortcuts
