/*
 * Checks how mouse and key events are packed, transformed on the controlling side and turned into
 * input on the controlled side. Mouse events run through apply_mouse_event into a recording
 * injector, whose call list or scroll count is compared with a table. Key events are not injected
 * at all: plan_key_event returns a list of steps, which is flattened into a short text and
 * compared as a string. The transforms in between edit an event in place, so their tests read the
 * same object back afterwards.
 */
#include "protocol/input.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace marivolte::protocol {
namespace {

using K = kmr::ControlKey;
using Mode = kmr::KeyboardMode;

// Records what would be injected, one text per call.
class RecordingInjector : public MouseInjector {
 public:
  std::vector<std::string> calls;
  void move_to(int32_t x, int32_t y) override { add("move_to " + std::to_string(x) + "," + std::to_string(y)); }
  void move_by(int32_t dx, int32_t dy) override { add("move_by " + std::to_string(dx) + "," + std::to_string(dy)); }
  // Records shift alone; the other flags leave no trace, so a test cannot see them through this
  // injector.
  void set_modifiers(const ModifierFlags& f) override { add(f.shift ? "mods shift" : "mods"); }
  void press(MouseButton b) override { add("press " + std::to_string(b)); }
  void release(MouseButton b) override { add("release " + std::to_string(b)); }
  void scroll_step(int dx, int dy, bool pixels) override {
    // Scroll steps are counted instead of added to calls, since one event can cause thousands of
    // them; only the latest step is kept as text.
    ++scroll_steps;
    last_scroll = std::to_string(dx) + "," + std::to_string(dy) + (pixels ? " px" : " line");
  }
  int scroll_steps = 0;
  std::string last_scroll;

 private:
  void add(std::string s) { calls.push_back(std::move(s)); }
};

kmr::MouseEvent mouse(int32_t mask, int32_t x = 0, int32_t y = 0, std::vector<K> mods = {}) {
  kmr::MouseEvent e;
  e.mask = mask;
  e.x = x;
  e.y = y;
  e.modifiers = std::move(mods);
  return e;
}

TEST(MouseMask, LayoutAndTexts) {
  // The low three bits hold the kind and the button bits start at bit 3: down is 1 and left is 1,
  // so 1 | (1 << 3) = 9. Forward up is 2 | (16 << 3) = 130.
  EXPECT_EQ(mouse_mask(MouseKind::kDown, kLeft), 9);
  EXPECT_EQ(mouse_mask(MouseKind::kUp, kLeft), 10);
  EXPECT_EQ(mouse_mask(MouseKind::kDown, kRight), 17);
  EXPECT_EQ(mouse_mask(MouseKind::kUp, kForward), 130);
  EXPECT_EQ(mouse_kind_from_text("move_relative"), MouseKind::kMoveRelative);
  EXPECT_EQ(mouse_kind_from_text("anything"), MouseKind::kMove);
  EXPECT_EQ(mouse_button_from_text("wheel"), kMiddle);
  // Button texts are case-sensitive, and an unknown one gives 0, meaning no button, whereas an
  // unknown kind falls back to a move.
  EXPECT_EQ(mouse_button_from_text("Left"), 0);
}

TEST(MouseInjection, ControlledSideAlgorithm) {
  struct Case {
    kmr::MouseEvent e;
    std::vector<std::string> calls;
  };
  // Modifiers are set before the button goes down or up, so the click lands with them in force.
  // Mask 25 is 1 | (3 << 3), two buttons at once, and gets no press. Kinds 6 and 7 do nothing, and
  // a relative move is cut to 10000 per axis.
  const Case cases[] = {
      {mouse(0, 3, 3), {"move_to 3,3"}},
      {mouse(9), {"mods", "press 1"}},
      {mouse(10), {"mods", "release 1"}},
      {mouse(17, 0, 0, {K::Shift}), {"mods shift", "press 2"}},
      {mouse(1), {"mods"}},   // down without a button presses nothing
      {mouse(25), {"mods"}},  // left and right together: nothing
      {mouse(6), {}},
      {mouse(7), {}},
      {mouse(5, 20000, -20000), {"move_by 10000,-10000"}},
  };
  for (const Case& c : cases) {
    RecordingInjector inj;
    apply_mouse_event(c.e, inj);
    EXPECT_EQ(inj.calls, c.calls) << c.e.mask;
  }
}

TEST(MouseInjection, ScrollStepsAndClamp) {
  struct Case {
    kmr::MouseEvent e;
    int steps;
    std::string last;
  };
  // An event becomes single steps with the sign flipped: x = -3 gives three steps of 1,0. Each
  // axis is clamped on its own, so two extreme axes give twice the limit, and the last step being
  // 0,1 shows that vertical steps come after horizontal ones. INT32_MIN matters because its
  // negation does not fit in int32_t.
  const Case cases[] = {
      {mouse(3, 0, 1), 1, "0,-1 line"},
      {mouse(3, 0, 1, {K::Shift}), 1, "-1,0 line"},  // Shift turns it horizontal
      {mouse(4, -3, 0), 3, "1,0 px"},
      {mouse(4, 0, 2000000000), kMaxMouseDelta, "0,-1 px"},  // clamped, not two billion events
      {mouse(3, INT32_MIN, INT32_MIN), 2 * kMaxMouseDelta, "0,1 line"},
  };
  for (const Case& c : cases) {
    RecordingInjector inj;
    apply_mouse_event(c.e, inj);
    EXPECT_EQ(inj.scroll_steps, c.steps);
    EXPECT_EQ(inj.last_scroll, c.last);
  }
}

TEST(ControllingTransforms, ModifierOrderSwapAndReverse) {
  std::vector<K> mods;
  add_held_modifiers(mods, {true, true, true, true});
  EXPECT_EQ(mods, (std::vector<K>{K::Alt, K::Shift, K::Control, K::Meta}));
  mods.clear();
  // The key being pressed must not also be listed as its own modifier: with RShift as the key,
  // Shift drops out and the order of the rest stays.
  add_held_modifiers(mods, {true, true, true, true}, K::RShift);
  EXPECT_EQ(mods, (std::vector<K>{K::Alt, K::Control, K::Meta}));

  kmr::KeyEvent k;
  k.set_control_key(K::RControl);
  // Right-hand variants swap as well and come out as the plain key: RControl becomes Meta and RWin
  // becomes Control. The resulting second Control is kept, not merged.
  k.modifiers = {K::Meta, K::Shift, K::RWin};
  swap_control_and_command(k);
  EXPECT_EQ(k.control_key(), K::Meta);
  EXPECT_EQ(k.modifiers, (std::vector<K>{K::Control, K::Shift, K::Control}));

  kmr::MouseEvent wheel = mouse(3, -1, 1);
  reverse_wheel(wheel);
  EXPECT_EQ(wheel.x, 1);
  EXPECT_EQ(wheel.y, -1);
  // A plain move carries coordinates in the same fields, so reversing must leave it alone.
  kmr::MouseEvent move = mouse(0, 5, 5);
  reverse_wheel(move);
  EXPECT_EQ(move.x, 5);

  // Only a lone left or right button is swapped: 9 is 1 | (1 << 3) and becomes 17, while 25 (both)
  // and 33 (another button) stay as they are.
  kmr::MouseEvent left = mouse(9), both = mouse(25), middle = mouse(33);
  swap_left_right(left);
  swap_left_right(both);
  swap_left_right(middle);
  EXPECT_EQ(left.mask, 17);
  EXPECT_EQ(both.mask, 25);
  EXPECT_EQ(middle.mask, 33);
}

TEST(KeyboardModes, TextsAreExact) {
  for (auto [m, t] : std::vector<std::pair<Mode, std::string>>{
           {Mode::Legacy, "legacy"}, {Mode::Map, "map"}, {Mode::Translate, "translate"}, {Mode::Auto, "auto"}}) {
    EXPECT_EQ(keyboard_mode_as_str(m), t);
    EXPECT_EQ(keyboard_mode_from_str(t), m);
  }
  for (const char* bad : {"Map", " map", "map ", "", "LEGACY"}) EXPECT_EQ(keyboard_mode_from_str(bad), std::nullopt);
}

TEST(ControlKeys, FromI32) {
  // Valid numbers are 0 to 79 plus 100 and 101; the gap between them has to be refused.
  for (int32_t n = 0; n <= 79; ++n) EXPECT_TRUE(control_key_from_i32(n)) << n;
  EXPECT_EQ(control_key_from_i32(100), K::CtrlAltDel);
  EXPECT_EQ(control_key_from_i32(101), K::LockScreen);
  for (int32_t n : {-1, 80, 99, 102, 1000}) EXPECT_EQ(control_key_from_i32(n), std::nullopt) << n;
}

// Writes one word per step, each followed by a space, with v for down and ^ for up. An empty
// string therefore means that the event plans nothing.
std::string plan_text(const kmr::KeyEvent& e) {
  std::ostringstream os;
  for (const KeyStep& s : plan_key_event(e)) {
    switch (s.kind) {
      case KeyStep::Kind::kSetCapsLock: os << "caps" << (s.down ? "+" : "-") << " "; break;
      case KeyStep::Kind::kControlKey: os << "key" << kmr_proto::to_i32(s.key) << (s.down ? "v" : "^") << " "; break;
      case KeyStep::Kind::kLockScreen: os << "lock "; break;
      case KeyStep::Kind::kTypeChar: os << "type" << s.code << " "; break;
      case KeyStep::Kind::kCharKey: os << "chr" << s.code << (s.down ? "v" : "^") << " "; break;
      case KeyStep::Kind::kRawKey: os << "raw" << s.code << (s.down ? "v" : "^") << " "; break;
      case KeyStep::Kind::kTypeText: os << "text:" << s.text << " "; break;
    }
  }
  return os.str();
}

kmr::KeyEvent key(Mode mode, bool down, bool press = false, std::vector<K> mods = {}) {
  kmr::KeyEvent e;
  e.mode = mode;
  e.down = down;
  e.press = press;
  e.modifiers = std::move(mods);
  return e;
}

TEST(KeyEvents, ReadPerKeyboardMode) {
  auto with_chr = [](kmr::KeyEvent e, uint32_t c) { e.set_chr(c); return e; };
  auto with_seq = [](kmr::KeyEvent e, std::string s) { e.set_seq(std::move(s)); return e; };
  auto with_key = [](kmr::KeyEvent e, K k) { e.set_control_key(k); return e; };
  auto with_uni = [](kmr::KeyEvent e, uint32_t u) { e.set_unicode(u); return e; };
  struct Case {
    kmr::KeyEvent e;
    std::string plan;
  };
  // Any plan that isn't empty starts by setting Caps Lock from the event's modifiers. An unknown
  // mode such as 7 reads like Legacy. Raw codes keep their low 16 bits: 0x12345 becomes 0x2345 =
  // 9029. With Meta held a character is pressed as a key instead of typed, and 0xD800 is a
  // surrogate, so it has no UTF-8 form to type.
  const Case cases[] = {
      {with_chr(key(Mode::Legacy, true), 'a'), "caps- type97 "},
      {with_chr(key(Mode::Legacy, false), 'a'), ""},
      {with_chr(key(Mode::Legacy, false, true), 'a'), "caps- type97 "},  // press: down then up
      {with_chr(key(Mode::Auto, true, false, {K::Meta}), 'c'), "caps- chr99v "},
      {with_chr(key(static_cast<Mode>(7), true, false, {K::CapsLock}), 'a'), "caps+ type97 "},
      {with_chr(key(Mode::Map, true), 0x12345), "caps- raw9029v "},
      {with_chr(key(Mode::Translate, false, true), 0x24), "caps- raw36v raw36^ "},
      {with_seq(key(Mode::Legacy, false), "hi"), "caps- text:hi "},
      {with_seq(key(Mode::Translate, true, true), "hi"), "caps- text:hi "},
      {with_seq(key(Mode::Map, true), "hi"), ""},
      {with_key(key(Mode::Legacy, true, true), K::Return), "caps- key27v key27^ "},
      {with_key(key(Mode::Legacy, true), K::CtrlAltDel), ""},
      {with_key(key(Mode::Legacy, true), K::LockScreen), "caps- lock "},
      {with_key(key(Mode::Map, true), K::Return), ""},
      {with_key(key(Mode::Translate, true), K::Return), ""},
      {with_uni(key(Mode::Legacy, true), 0xD800), ""},
      {with_uni(key(Mode::Legacy, true), 0xE9), "caps- text:\xc3\xa9 "},
      {with_uni(key(Mode::Translate, true), 0xE9), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_text(c.e), c.plan) << c.e.debug_string();
}

}  // namespace
}  // namespace marivolte::protocol
