// The process's pasteboard across X server restarts, over fake pasteboards
// and a manual clock: a lost one is opened again on the next use at once,
// by the change poll at most once per retry period, with one log line, and
// the change count never goes back.
#include "clipboard/reopening_pasteboard.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "kmr_common/log/log.hpp"

namespace marivolte::clipboard {
namespace {

class FakeBoard final : public platform::SystemPasteboard {
 public:
  kmr_common::Result<std::vector<platform::ClipboardItem>> read(const platform::ClipboardFormats&) override {
    if (gone) return kmr_common::make_error("X connection lost");
    platform::ClipboardItem i;
    i.text = name;
    return std::vector<platform::ClipboardItem>{i};
  }
  kmr_common::Status write(const std::vector<platform::ClipboardItem>&) override {
    ++writes;
    return kmr_common::ok_status();
  }
  uint64_t change_count() override { return changes; }
  kmr_common::Status offer_file_promise(std::function<kmr_common::Result<std::string>()>) override {
    return kmr_common::ok_status();
  }
  bool lost() override { return gone; }

  std::string name;
  bool gone = false;
  uint64_t changes = 0;
  int writes = 0;
};

TEST(ReopeningPasteboard, ALostDisplayOpensAgainOnItsNextUseAndOnAPollAtMostOncePerPeriod) {
  kmr_common::config::ManualClock clock;
  auto first = std::make_unique<FakeBoard>();
  FakeBoard* old = first.get();
  old->name = "first";
  old->changes = 5;
  int opens = 0;
  bool can_open = false;
  FakeBoard* fresh = nullptr;
  ReopeningPasteboard board(
      std::move(first),
      [&]() -> kmr_common::Result<std::unique_ptr<platform::SystemPasteboard>> {
        ++opens;
        if (!can_open) return kmr_common::make_error("cannot open display");
        auto b = std::make_unique<FakeBoard>();
        b->name = "second";
        fresh = b.get();
        return std::unique_ptr<platform::SystemPasteboard>(std::move(b));
      },
      clock);
  EXPECT_EQ(board.change_count(), 5u);
  EXPECT_EQ(board.read({})->front().text, "first");

  kmr_common::log::ScopedCapture logs;
  old->gone = true;
  // The X server is not back yet: the unattended poll tries once, and again
  // only after the period.
  EXPECT_EQ(board.change_count(), 5u);
  EXPECT_EQ(board.change_count(), 5u);
  EXPECT_EQ(opens, 1);
  clock.advance(ReopeningPasteboard::kRetryPeriod);
  EXPECT_EQ(board.change_count(), 5u);
  EXPECT_EQ(opens, 2);
  // A use tries at once, whatever the poll tried last.
  EXPECT_FALSE(board.read({}).ok());
  EXPECT_FALSE(board.write({}).ok());
  EXPECT_EQ(opens, 4);
  EXPECT_EQ(logs.count("cannot be opened again"), 1u);

  // It is back: a peer's paste that comes at once, within the poll's period,
  // lands on it; another clipboard is one change.
  can_open = true;
  EXPECT_TRUE(board.write({}).ok());
  EXPECT_EQ(opens, 5);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->writes, 1);
  EXPECT_EQ(board.change_count(), 6u);
  EXPECT_EQ(board.read({})->front().text, "second");
  fresh->changes = 2;
  EXPECT_EQ(board.change_count(), 8u);
  EXPECT_EQ(opens, 5);
  EXPECT_EQ(logs.count("clipboard of the X display opened again"), 1u);
}

}  // namespace
}  // namespace marivolte::clipboard
