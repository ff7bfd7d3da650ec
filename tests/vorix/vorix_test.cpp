#include "vorix/inject/vorix.hpp"

#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "tests/fakes/platform/recording_injector.hpp"

namespace vorix {
namespace {

using Events = std::vector<std::string>;

class VorixTest : public ::testing::Test {
 protected:
  VorixTest() {
    auto inj = std::make_unique<fakes::RecordingInjector>();
    s_ = inj->state();
    v_ = std::make_unique<Vorix>(std::move(inj));
  }
  void at(int32_t x, int32_t y) {
    std::lock_guard lk(s_->mu);
    s_->pointer = {x, y};
  }
  std::shared_ptr<fakes::RecordingInjector::State> s_;
  std::unique_ptr<Vorix> v_;
};

TEST_F(VorixTest, RelativeMovesStayOffTheEdges) {
  struct Case {
    vorix::Point from;
    int32_t dx, dy;
    std::string to;
  };
  const Case cases[] = {
      {{20, 500}, -10, 0, "move 960,540"},      // 10 px from the left: margin 54
      {{500, 500}, 30, -40, "move 530,460"},
      {{500, 500}, 50000, 0, "move 960,540"},
      {{INT32_MAX, 500}, INT32_MAX, 0, "move 960,540"},  // saturates, never wraps
      {{1865, 1025}, 0, 0, "move 1865,1025"},   // on the margin itself
  };
  for (const Case& c : cases) {
    at(c.from.x, c.from.y);
    v_->mouse_move_relative(c.dx, c.dy);
    EXPECT_EQ(s_->take(), Events{c.to}) << c.from.x << "," << c.from.y << " + " << c.dx;
  }
  {
    std::lock_guard lk(s_->mu);
    s_->size = {60, 40};  // narrower than twice the least margin (50): always the centre
  }
  at(35, 25);
  v_->mouse_move_relative(1, 1);
  EXPECT_EQ(s_->take(), Events{"move 30,20"});
}

TEST_F(VorixTest, ScrollIsOneClickPerStep) {
  v_->mouse_scroll_y(3, false);
  EXPECT_EQ(s_->take(), (Events{"button 5 down", "button 5 up", "button 5 down", "button 5 up", "button 5 down",
                                "button 5 up"}));
  v_->mouse_scroll_y(-1, true);
  v_->mouse_scroll_x(-1, false);
  v_->mouse_scroll_x(1, false);
  EXPECT_EQ(s_->take(), (Events{"button 4 down", "button 4 up", "button 6 down", "button 6 up", "button 7 down",
                                "button 7 up"}));
  v_->mouse_scroll_y(INT32_MIN, false);
  v_->mouse_scroll_x(0, false);
  EXPECT_TRUE(s_->take().empty());
}

TEST_F(VorixTest, ButtonsAndRefusedScrollButtons) {
  kmr_common::log::ScopedCapture logs;
  EXPECT_TRUE(v_->mouse_down(InputMouseButton::kBack).ok());
  EXPECT_TRUE(v_->mouse_up(InputMouseButton::kForward).ok());
  EXPECT_TRUE(v_->mouse_down(InputMouseButton::kScrollUp).ok());
  EXPECT_EQ(s_->take(), (Events{"button 8 down", "button 9 up"}));
  EXPECT_TRUE(logs.contains("Unsupported button ScrollUp"));
}

TEST_F(VorixTest, MissingModifiersArePressedAroundTheEvent) {
  v_->flags = kFlagControl | kFlagShift;
  ASSERT_TRUE(v_->key_down(InputKey::layout(U'a').value()).ok());
  EXPECT_EQ(s_->take(), (Events{"key 50 down", "key 37 down", "key 38 down", "key 37 up", "key 50 up"}));
  // A modifier already down (either side) is left alone.
  s_->keys_down.insert(105);
  v_->flags = kFlagControl;
  v_->key_up(InputKey::layout(U'a').value());
  ASSERT_TRUE(v_->mouse_down(InputMouseButton::kLeft).ok());
  EXPECT_EQ(s_->take(), (Events{"key 38 up", "button 1 down"}));
  s_->keys_down.clear();
  v_->ignore_flags = true;
  ASSERT_TRUE(v_->key_down(InputKey::named(NamedKey::kReturn)).ok());
  EXPECT_EQ(s_->take(), Events{"key 36 down"});
}

TEST_F(VorixTest, KeyCodesOfCharacters) {
  EXPECT_EQ(v_->keycode_for_char(U'a'), 0x00);
  EXPECT_EQ(v_->keycode_for_char(U'A'), kNoKeyCode);  // capitals are in no map
  s_->layout[U'1'] = 38;                               // digits never ask the layout
  EXPECT_EQ(v_->keycode_for_char(U'1'), 0x12);
  s_->layout[U'z'] = 29;  // a German layout: z sits where US has y
  EXPECT_EQ(v_->keycode_for_char(U'z'), 0x10);
  s_->layout.erase(U'q');  // not on the layout: the fixed US table
  EXPECT_EQ(v_->keycode_for_char(U'q'), 0x0C);
  EXPECT_EQ(v_->key_to_keycode(InputKey::raw(0x24)), 0x24);
  EXPECT_EQ(v_->key_to_keycode(InputKey::named(NamedKey::kF10)), 0x6D);
  EXPECT_EQ(v_->key_to_keycode(InputKey::named(NamedKey::kApps)), kNoKeyCode);
}

TEST_F(VorixTest, KeysWithoutCode) {
  kmr_common::log::ScopedCapture logs;
  EXPECT_FALSE(v_->key_down(InputKey::named(NamedKey::kInsert)).ok());
  v_->key_up(InputKey::named(NamedKey::kInsert));
  v_->key_up(InputKey::raw(0xFFFF));
  EXPECT_TRUE(s_->take().empty());
  EXPECT_EQ(logs.count("Cannot map macOS Vorix key-up to a keycode"), 1u);  // gated: 5 s
  EXPECT_FALSE(v_->key_state(InputKey::named(NamedKey::kInsert)));
}

TEST_F(VorixTest, KeyStateAndTypedClusters) {
  ASSERT_TRUE(v_->key_down(InputKey::named(NamedKey::kRightShift)).ok());
  EXPECT_TRUE(v_->key_state(InputKey::named(NamedKey::kRightShift)));
  EXPECT_FALSE(v_->key_state(InputKey::named(NamedKey::kShift)));
  s_->take();
  v_->key_sequence("h\xC3\xA9\x65\xCC\x81\xE2\x82\xAC\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
  EXPECT_EQ(s_->take(), (Events{"type h", "type \xC3\xA9", "type e\xCC\x81", "type \xE2\x82\xAC",
                                "type \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"}));
}

}  // namespace
}  // namespace vorix
