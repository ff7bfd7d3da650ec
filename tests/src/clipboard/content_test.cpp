/*
 * Checks what a clipboard access object reads from, writes to and refuses to send from a fake
 * pasteboard, and which URL lists count as a paste placeholder. The fixture's tests either push
 * records through the access object and inspect the board's items, or place items on the board and
 * read them back as records or messages. A one-byte owner marker stored beside the content decides
 * whether a read treats it as our own. Writes have to be drained before the board is inspected.
 */
#include "clipboard/content.hpp"

#include <gtest/gtest.h>

#include "protocol/clipboard_rules.hpp"
#include "tests/fakes/platform/fake_pasteboard.hpp"

namespace marivolte::clipboard {
namespace {

using platform::ClipboardItem;
using Kind = platform::ClipboardItemKind;

ClipboardItem text(std::string t) {
  ClipboardItem i;
  i.kind = Kind::Text;
  i.text = std::move(t);
  return i;
}

class ClipboardAccessTest : public ::testing::Test {
 protected:
  // The injected sleeper records each requested delay instead of waiting, so retries take no real
  // time and the tests can count them.
  ClipboardAccess access_{ClipboardAccess::Options{&board_, [this](std::chrono::milliseconds d) { sleeps_.push_back(d); }}};
  fakes::FakePasteboard board_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(ClipboardAccessTest, ContentWeWroteIsNeverSentBackButSyncsAtSessionStart) {
  const std::string big(4096, 'a');
  std::vector<kmr::Clipboard> records = {
      protocol::make_clipboard_item(kmr::ClipboardFormat::Text, kmr_common::Bytes::from_string(big),
                                    protocol::transport_compress()),
      protocol::make_clipboard_item(kmr::ClipboardFormat::ImageRgba, kmr_common::Bytes::from_string("abc"),
                                    protocol::transport_compress(), 1, 1)};  // 3 bytes for 1x1: dropped
  // Writing as Host stores marker value 1. The two items expected below are the surviving text and
  // that marker, since the image record is dropped.
  access_.update_clipboard(records, ClipboardSide::Host);
  access_.drain_writes();
  ASSERT_EQ(board_.items.size(), 2u);
  EXPECT_EQ(board_.items[0].text, big);
  EXPECT_EQ(board_.items[1].special_name, "dyn.com.veltrano.owner");
  EXPECT_EQ(board_.items[1].data.size(), 1u);
  EXPECT_EQ(board_.items[1].data.data()[0], 1);

  // The marker makes an ordinary read return nothing, which stops an echo to the peer. The
  // session-start message below still carries the same text, as one record without the marker.
  EXPECT_FALSE(access_.get_clipboard_content(false));
  auto initial = access_.initial_clipboard_message("1.3.0", "Linux");
  ASSERT_TRUE(initial);
  ASSERT_EQ(initial->union_case(), kmr::Message::UnionCase::kMultiClipboards);
  ASSERT_EQ(initial->multi_clipboards().clipboards.size(), 1u);
  EXPECT_TRUE(initial->multi_clipboards().clipboards[0].compress);  // 4 KiB of one letter shrinks

  // Written from the controlling side: marker 2; records that are all unusable leave the clipboard alone.
  access_.update_clipboard({records[1]}, ClipboardSide::Client);
  access_.drain_writes();
  // The count stays at 1 from the first update, so the unusable image caused neither a clear nor a
  // marker-only write.
  EXPECT_EQ(board_.changes, 1u);
}

TEST_F(ClipboardAccessTest, OthersContentIsReadButFilesAndEmptyTextAreNot) {
  board_.items = {text("hello"), ClipboardItem{Kind::Html, "<b>hi</b>", 0, 0, {}, {}, {}}};
  auto c = access_.get_clipboard_content(false);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->records.size(), 2u);
  EXPECT_EQ(c->records[1].format, kmr::ClipboardFormat::Html);
  // Two records are on the board, yet this peer gets the single-clipboard message, unlike the
  // 1.3.0 peer in the previous test.
  auto old_peer = access_.initial_clipboard_message("1.2.9", "Windows");
  ASSERT_TRUE(old_peer);
  EXPECT_EQ(old_peer->union_case(), kmr::Message::UnionCase::kClipboard);

  board_.items = {text("")};
  EXPECT_FALSE(access_.get_clipboard_content(false));
  ClipboardItem files;
  files.kind = Kind::FileUrls;
  files.urls = {"file:///home/u/a.txt"};
  // The text beside the file URLs is withheld too; the URLs are reachable only through their own
  // getter.
  board_.items = {text("a.txt"), files};
  EXPECT_FALSE(access_.get_clipboard_content(false));
  EXPECT_EQ(access_.get_clipboard_file_urls(), std::vector<std::string>{"file:///home/u/a.txt"});
  // A marker without bit 0 or 1 is not ours.
  ClipboardItem marker;
  marker.kind = Kind::Special;
  marker.special_name = "dyn.com.veltrano.owner";
  const uint8_t four = 4;
  marker.data = kmr_common::Bytes(&four, 1);
  board_.items = {text("x"), marker};
  ASSERT_TRUE(access_.get_clipboard_content(false));
  // One record means the foreign marker is not passed on as content.
  EXPECT_EQ(access_.get_clipboard_content(false)->records.size(), 1u);
}

TEST_F(ClipboardAccessTest, AnOccupiedClipboardIsTriedThreeTimes) {
  board_.items = {text("x")};
  // Two occupied reads and then a success give two sleeps, one after each failed try.
  board_.occupied_reads = 2;
  ASSERT_TRUE(access_.get_clipboard_content(false));
  EXPECT_EQ(sleeps_.size(), 2u);
  board_.occupied_reads = 3;
  sleeps_.clear();
  auto r = access_.get_clipboard_items(platform::ClipboardFormats{{Kind::Text}, {}}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to get clipboard formats, clipboard is occupied, 3 retries failed");
  // Three failures give three 33 ms sleeps, so the last failed try is also followed by a sleep.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(33)));
}

TEST(PasteTempFileUrl, OnlyTheLonePlaceholder) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::vector<std::string> urls;
    bool want;
  };
  // The accepted forms differ only in the prefix before tmp. A second URL, a missing uuid, a
  // trailing path component or another directory each turns the match off, as does an empty list.
  const std::vector<Case> cases = {
      {{"file:///tmp/.veltrano_" + uuid}, true},
      {{"//tmp/.veltrano_" + uuid}, true},
      {{"file:////tmp/.veltrano_" + uuid}, true},
      {{"file:///tmp/.veltrano_" + uuid, "file:///tmp/.veltrano_" + uuid}, false},
      {{"file:///tmp/.veltrano_"}, false},
      {{"file:///tmp/.veltrano_" + uuid + "/x"}, false},
      {{"file:///home/u/.veltrano_" + uuid}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_paste_temp_file_url(c.urls), c.want) << (c.urls.empty() ? "" : c.urls[0]);
}

}  // namespace
}  // namespace marivolte::clipboard
