// The whiteboard client's pointer throttle on an injected clock: which moves
// go at once, which wait for the quiet flush, where a click is shown.
#include "whiteboard/client_table.hpp"

#include <gtest/gtest.h>

namespace marivolte::whiteboard {
namespace {

using std::chrono::milliseconds;
using CursorEvent = ipc::Newtype<"Cursor", ipc::Cursor>;

ipc::CustomEvent at(float x, float y, int32_t btns = 0) {
  return CursorEvent{ipc::Cursor{ipc::FiniteFloat::make(x).value(), ipc::FiniteFloat::make(y).value(), 0xFF3366CCu,
                                 btns, "peer"}};
}

// "x,y" of each Cursor event sent, "Clear"/"Exit" for the others; "!" marks a click.
std::vector<std::string> shown(const std::vector<Outgoing>& out) {
  std::vector<std::string> s;
  for (const auto& o : out) {
    if (const auto* c = std::get_if<CursorEvent>(&o.event)) {
      s.push_back(o.key + "@" + std::to_string(static_cast<int>(c->value.x.value())) + "," +
                  std::to_string(static_cast<int>(c->value.y.value())) + (c->value.btns != 0 ? "!" : ""));
    } else {
      s.push_back(o.key + (std::holds_alternative<ipc::Unit<"Clear">>(o.event) ? " Clear" : " Exit"));
    }
  }
  return s;
}

struct Rig {
  kmr_common::config::ManualClock clock;
  ClientTable table{clock};
  Rig() { table.add("7-cursor"); }
  std::vector<std::string> input(ipc::CustomEvent e) { return shown(table.on_input("7-cursor", std::move(e))); }
};

TEST(WhiteboardThrottle, EveryFourthMoveGoesAtOnceTheNewestOtherWaitsForTheQuiet) {
  Rig r;
  std::vector<std::string> sent;
  for (int i = 1; i <= 7; ++i) {
    for (auto& s : r.input(at(10.0f * i, 1))) sent.push_back(s);
    r.clock.advance(milliseconds(1));
  }
  EXPECT_EQ(sent, std::vector<std::string>{"7-cursor@40,1"});
  r.clock.advance(milliseconds(299));  // 300 ms after the seventh
  EXPECT_TRUE(r.table.flush().empty());
  r.clock.advance(milliseconds(1));
  EXPECT_EQ(shown(r.table.flush()), std::vector<std::string>{"7-cursor@70,1"});
  EXPECT_TRUE(r.table.flush().empty()) << "taken out once";
  // The flushed move is not where a later click is shown: the last move sent is.
  EXPECT_EQ(r.input(at(999, 999, 1)), std::vector<std::string>{"7-cursor@40,1!"});
}

TEST(WhiteboardThrottle, AClickSendsTheHeldMoveThenItselfAtThatPosition) {
  Rig r;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(r.input(at(10.0f * i, 5)).empty());
  EXPECT_EQ(r.input(at(500, 500, 1)), (std::vector<std::string>{"7-cursor@30,5", "7-cursor@30,5!"}));
  EXPECT_TRUE(r.table.flush().empty());

  Rig first;
  EXPECT_EQ(first.input(at(8, 9, 1)), std::vector<std::string>{"7-cursor@0,0!"}) << "a first click is at the origin";
}

TEST(WhiteboardThrottle, UnknownKeysAreDroppedAndOtherEventsPassUnchanged) {
  Rig r;
  EXPECT_TRUE(r.table.on_input("8-cursor", at(1, 1, 1)).empty());
  EXPECT_EQ(r.input(ipc::Unit<"Clear">{}), std::vector<std::string>{"7-cursor Clear"});
  r.table.add("8-cursor");
  r.table.add("8-cursor");
  EXPECT_EQ(r.table.remove("7-cursor"), 1u);
  EXPECT_TRUE(r.input(at(1, 1, 1)).empty()) << "a removed key is unknown";
  EXPECT_EQ(r.table.remove("8-cursor"), 0u);
  EXPECT_TRUE(r.table.empty());
}

}  // namespace
}  // namespace marivolte::whiteboard
