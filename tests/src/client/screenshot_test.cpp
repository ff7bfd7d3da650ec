#include "client/screenshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kmr_common/base/read_file.hpp"
#include "tests/support/refused_utf8.hpp"

namespace marivolte::client {
namespace {

namespace fs = std::filesystem;
using Kind = ScreenshotAction::Kind;

TEST(ScreenshotAction, FirstCharacterChoosesTheAction) {
  struct Case {
    std::string text;
    ScreenshotAction want;
  };
  const std::vector<Case> cases = {
      {"0:/tmp/a.png", {Kind::Save, "/tmp/a.png"}},
      {"0|x", {Kind::Save, "x"}},
      {"0\xc3\xa9p", {Kind::Save, "p"}},  // a two-byte separator is skipped whole
      {"0", {Kind::Discard, ""}},
      {"0:", {Kind::Discard, ""}},
      {"0\xc3\xa9", {Kind::Discard, ""}},
      {"1", {Kind::Copy, ""}},
      {"1:whatever", {Kind::Copy, ""}},
      {"2", {Kind::Discard, ""}},
      {"", {Kind::Discard, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_screenshot_action(c.text), c.want) << c.text;
  // A separator that is not UTF-8 saves nothing.
  for (const auto& r : tests::refused_utf8()) {
    EXPECT_EQ(parse_screenshot_action("0" + r.bytes + "p"), (ScreenshotAction{Kind::Discard, ""})) << r.what;
  }
}

class ScreenshotSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("shot-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void respond(ScreenshotSlot& slot, std::string data, std::string msg = "") {
    kmr::ScreenshotResponse r;
    r.data = kmr_common::Bytes::from_string(data);
    r.msg = std::move(msg);
    handle_screenshot_response(slot, r, [&](const std::string& m) { notices.push_back(m); });
  }
  static std::string read(const fs::path& p) {
    auto r = kmr_common::read_whole_file(p, 1 << 20);
    return r.ok() ? *r : "<" + r.error() + ">";
  }

  fs::path dir;
  std::vector<std::string> notices;
  std::vector<kmr::Clipboard> copied;
  ClipboardWriter clipboard = [this](kmr::Clipboard c) {
    copied.push_back(std::move(c));
    return kmr_common::ok_status();
  };
};

TEST_F(ScreenshotSlotTest, LatestImageIsSavedCopiedOrDiscardedOnce) {
  ScreenshotSlot slot;
  respond(slot, "first");
  respond(slot, "second");  // replaces the first before the user acts
  const fs::path out = dir / "shot.png";
  ASSERT_TRUE(handle_screenshot_action(slot, "0:" + out.string(), clipboard).ok());
  EXPECT_EQ(read(out), "second");

  auto none = handle_screenshot_action(slot, "1", clipboard);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No cached screenshot");

  respond(slot, "png bytes");
  ASSERT_TRUE(handle_screenshot_action(slot, "1", clipboard).ok());
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].format, kmr::ClipboardFormat::ImagePng);
  EXPECT_EQ(copied[0].content.to_string(), "png bytes");

  respond(slot, "x", "Failed to take screenshot, please try again later.");
  ASSERT_TRUE(handle_screenshot_action(slot, "2", clipboard).ok());
  EXPECT_FALSE(handle_screenshot_action(slot, "2", clipboard).ok());
  EXPECT_EQ(notices, (std::vector<std::string>{"", "", "", "Failed to take screenshot, please try again later."}));
}

TEST_F(ScreenshotSlotTest, SessionsKeepTheirOwnImages) {
  ScreenshotSlot a, b;
  respond(a, "from a");
  respond(b, "from b");
  ASSERT_TRUE(handle_screenshot_action(a, "1", clipboard).ok());
  ASSERT_TRUE(handle_screenshot_action(b, "1", clipboard).ok());
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].content.to_string(), "from a");
  EXPECT_EQ(copied[1].content.to_string(), "from b");
}

TEST_F(ScreenshotSlotTest, SaveNeverFollowsAPlantedLinkAndReportsErrors) {
  const fs::path target = dir / "victim";
  { std::ofstream(target) << "keep"; }
  const fs::path link = dir / "shot.png";
  fs::create_symlink(target, link);
  ScreenshotSlot slot;
  respond(slot, "image");
  ASSERT_TRUE(handle_screenshot_action(slot, "0:" + link.string(), clipboard).ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read(link), "image");
  EXPECT_EQ(read(target), "keep");

  respond(slot, "image");
  auto missing = handle_screenshot_action(slot, "0:" + (dir / "no" / "such" / "dir.png").string(), clipboard);
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
}  // namespace marivolte::client
