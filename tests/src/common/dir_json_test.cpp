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

}  // namespace
}  // namespace marivolte::common
