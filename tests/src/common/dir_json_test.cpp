#include "common/dir_json.hpp"

#include <gtest/gtest.h>

namespace marivolte::common {
namespace {

kmr::FileEntry entry(std::string name, bool hidden = false) {
  kmr::FileEntry e;
  e.entry_type = static_cast<kmr::FileType>(4);
  e.name = std::move(name);
  e.is_hidden = hidden;
  e.size = 10;
  e.modified_time = 1700000000;
  return e;
}

TEST(DirJson, SortedMembersAndNoHiddenFlag) {
  EXPECT_EQ(fd_to_json(3, "/a", {}), R"({"entries":[],"id":3,"path":"/a"})");
  EXPECT_EQ(fd_to_json(-1, "/b", {entry(".h", true)}),
            R"({"entries":[{"entry_type":4,"modified_time":1700000000,"name":".h","size":10}],"id":-1,"path":"/b"})");
  EXPECT_EQ(fd_to_json(1, "q\"\n", {}), R"({"entries":[],"id":1,"path":"q\"\n"})");
}

TEST(DirJson, ListsAndEmptyDirs) {
  EXPECT_EQ(fds_to_json({}), "[]");
  kmr::FileDirectory d1, d2;
  d1.id = 1;
  d1.path = "/x";
  d2.id = 2;
  d2.path = "/y";
  EXPECT_EQ(fds_to_json({d1, d2}), R"([{"entries":[],"id":1,"path":"/x"},{"entries":[],"id":2,"path":"/y"}])");
  kmr::ReadEmptyDirsResponse r;
  r.path = "/root";
  r.empty_dirs = {d1};
  EXPECT_EQ(empty_dirs_to_json(r), R"({"empty_dirs":[{"entries":[],"id":1,"path":"/x"}],"path":"/root"})");
  // A name that is not UTF-8 cannot be written: the whole listing is empty.
  EXPECT_EQ(fd_to_json(1, "/", {entry("\xFF")}), "");
  d2.entries = {entry("\xFF")};
  EXPECT_EQ(fds_to_json({d1, d2}), "");
}

TEST(Notices, FileResponses) {
  auto r = new_one_way_refusal(7);
  ASSERT_TRUE(r.has_file_response() && r.file_response().has_error());
  EXPECT_EQ(r.file_response().error().id, 7);
  EXPECT_EQ(r.file_response().error().error, "one-way-file-transfer-tip");
  auto d = new_dir_response(2, "/p", {entry("f")});
  ASSERT_TRUE(d.file_response().has_dir());
  EXPECT_EQ(d.file_response().dir().entries.size(), 1u);
}

// A Latin-1 name ("caf\xE9", common on Linux where names are bytes) reaches
// the peer as U+FFFD, next to the UTF-8 names it keeps; the listing parses.
TEST(DirResponse, NonUtf8NamesSurviveTheWire) {
  kmr::FileEntry raw = entry("caf\xE9.txt");
  kmr::FileDirectory bad;
  bad.entries = {raw};
  auto refused = bad.write_to_bytes();
  ASSERT_FALSE(refused.ok()) << "the record layer refuses what its reader would";
  EXPECT_EQ(refused.error(), "cannot write the record: text field FileEntry.name is not valid UTF-8");

  auto d = new_dir_response(4, "/home/u/d\xE9j\xE0", {raw, entry("caf\xC3\xA9.txt"), entry("a\xFF\xFE" "b")});
  auto bytes = d.write_to_bytes();
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto back = kmr::Message::parse_from_bytes(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  const kmr::FileDirectory& dir = back->file_response().dir();
  EXPECT_EQ(dir.path, "/home/u/d\xEF\xBF\xBDj\xEF\xBF\xBD");
  ASSERT_EQ(dir.entries.size(), 3u);
  EXPECT_EQ(dir.entries[0].name, "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(dir.entries[1].name, "caf\xC3\xA9.txt");
  EXPECT_EQ(dir.entries[2].name, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(dir.entries[0].size, 10u);
}

}  // namespace
}  // namespace marivolte::common
