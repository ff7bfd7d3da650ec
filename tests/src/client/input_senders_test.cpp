#include <gtest/gtest.h>

#include <mutex>

#include "client/input_senders.hpp"

namespace marivolte::client {
namespace {

using K = kmr::ControlKey;

class RecordingSink : public InputSink {
 public:
  void send(kmr::Message m) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(m));
  }
  bool get_toggle_option(std::string_view name) const override { return name == "allow_swap_key" && swap; }
  void input_os_password(const std::string& p) override {
    std::lock_guard lock(mu);
    typed.push_back(p);
  }
  std::mutex mu;
  std::vector<kmr::Message> sent;
  std::vector<std::string> typed;
  bool swap = false;
};

struct Mouse {
  int32_t mask, x, y;
  friend bool operator==(const Mouse&, const Mouse&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Mouse& m) {
    return o << "{" << m.mask << ", " << m.x << ", " << m.y << "}";
  }
};

std::vector<Mouse> mice(const RecordingSink& s) {
  std::vector<Mouse> out;
  for (const auto& m : s.sent) out.push_back({m.mouse_event().mask, m.mouse_event().x, m.mouse_event().y});
  return out;
}

TEST(InputSenders, MouseModifiersInOrderAndSwapped) {
  struct Case {
    bool alt, ctrl, shift, command, swap;
    std::vector<K> expected;
  };
  for (const Case& c : std::vector<Case>{{true, true, true, true, false, {K::Alt, K::Shift, K::Control, K::Meta}},
                                         {true, true, true, true, true, {K::Alt, K::Shift, K::Meta, K::Control}},
                                         {false, true, false, false, true, {K::Meta}},
                                         {false, false, false, false, false, {}}}) {
    RecordingSink s;
    s.swap = c.swap;
    send_mouse(9, -5, 70000, c.alt, c.ctrl, c.shift, c.command, s);
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(mice(s), (std::vector<Mouse>{{9, -5, 70000}}));
    EXPECT_EQ(s.sent[0].mouse_event().modifiers, c.expected);
  }
}

TEST(InputSenders, PointerEventKeepsItsModifiersAndNeverSwaps) {
  RecordingSink s;
  s.swap = true;
  kmr::PointerDeviceEvent e;
  e.modifiers = {K::CapsLock};
  send_pointer_device_event(e, false, true, true, false, s);
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].pointer_device_event().modifiers, (std::vector<K>{K::CapsLock, K::Shift, K::Control}));
}

TEST(InputSenders, ActivateRemoteOs) {
  struct Case {
    bool left;
    std::vector<Mouse> expected;
  };
  for (const Case& c : std::vector<Case>{{false, {{10, 0, 0}, {0, 0, 0}, {0, 3, 3}, {17, 0, 0}, {18, 0, 0}}},
                                         {true, {{10, 0, 0}, {0, 0, 0}, {0, 3, 3}, {9, 0, 0}, {10, 0, 0}}}}) {
    RecordingSink s;
    std::vector<std::chrono::milliseconds> pauses;
    activate_remote_os(s, c.left, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
    EXPECT_EQ(mice(s), c.expected);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, kActivatePause));
  }
}

TEST(InputSenders, PasswordThreadWakesTheScreenThenTypes) {
  for (const std::string password : {"s3cret", ""}) {
    RecordingSink s;
    std::vector<std::chrono::milliseconds> pauses;
    { OsPasswordInput typing(password, s, [&](std::chrono::milliseconds d) { pauses.push_back(d); }); }
    ASSERT_EQ(s.sent.size(), 5u);
    // An empty password only wakes the screen, with a right click.
    EXPECT_EQ(s.sent[3].mouse_event().mask, password.empty() ? 17 : 9);
    EXPECT_EQ(pauses.back(), kPasswordDelay);
    EXPECT_EQ(s.typed, password.empty() ? std::vector<std::string>{} : std::vector<std::string>{password});
  }
}

}  // namespace
}  // namespace marivolte::client
