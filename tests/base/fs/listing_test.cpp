#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "base/fs/listing.hpp"
#include "tests/base/fs/fs_test_util.hpp"

namespace base::fs {
namespace {

using testing::TempDir;
using testing::write_file;
namespace stdfs = std::filesystem;

// name, type, size: one line per entry, sorted (the system's order is not fixed).
std::vector<std::string> summary(const std::vector<kmr::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.name + " " + std::to_string(static_cast<int>(e.entry_type)) + " " + std::to_string(e.size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Listing, ReadDirTypesHiddenAndLossyNames) {
  TempDir dir;
  write_file(dir / ".a", "1");
  write_file(dir / "b", "12345");
  stdfs::create_directory(dir / "d");
  stdfs::create_directory_symlink(dir / "d", dir / "c");
  stdfs::create_symlink(dir / "b", dir / "fl");
  write_file(dir / std::string("caf\xe9"), "xy");  // Latin-1: not UTF-8
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  testing::set_mtime(dir / "b", 1234);

  auto listing = read_dir(dir.path(), false);
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(listing->id, 0);
  EXPECT_EQ(listing->path, dir.path().string());
  EXPECT_EQ(summary(listing->entries),
            (std::vector<std::string>{"b 4 5", "c 2 0", "caf\xEF\xBF\xBD 4 2", "d 0 0", "fl 5 0", "pipe 4 0"}));
  // The record layer refuses text that is not UTF-8: the listing must still reach the peer.
  EXPECT_TRUE(listing->write_to_bytes().ok());
  for (const auto& e : listing->entries) {
    if (e.name == "b") {
      EXPECT_EQ(e.modified_time, 1234u);
    }
  }
  auto hidden = read_dir(dir.path(), true);
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(hidden->entries.size(), 7u);
  EXPECT_FALSE(read_dir(dir / "missing", false).ok());
}

TEST(Listing, RecursiveFilesWalkDepthFirstWithoutLinks) {
  TempDir dir;
  write_file(dir / "x", "1");
  write_file(dir / "sub/y", "22");
  write_file(dir / std::string("sub/\xe9t\xe9"), "333");
  stdfs::create_directory_symlink(dir / "sub", dir / "link");
  auto files = get_recursive_files(dir.path(), false);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(summary(*files), (std::vector<std::string>{"sub/y 4 2", "sub/\xEF\xBF\xBDt\xEF\xBF\xBD 4 3", "x 4 1"}));
  // The walk keeps the real bytes for the job's own I/O.
  auto local = get_recursive_local_files(dir.path(), false);
  ASSERT_TRUE(local.ok());
  bool found = false;
  for (const auto& f : *local) found |= f.local_name == "sub/\xe9t\xe9";
  EXPECT_TRUE(found);

  auto single = get_recursive_files(dir / "x", false);
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ(single->front().name, "");
  EXPECT_EQ(single->front().size, 1u);
  EXPECT_EQ(get_recursive_files(dir / "nope", false).error(), "Not exists");
}

TEST(Listing, EmptyDirsAndTheirRemoval) {
  TempDir dir;
  stdfs::create_directories(dir / "empty");
  auto one = read_empty_dirs_recursive(dir / "empty", false);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().path, (dir / "empty").string());
  write_file(dir / "full/f", "x");
  EXPECT_TRUE(read_empty_dirs_recursive(dir / "full", false)->empty());
  write_file(dir / "only_hidden/.h", "x");
  EXPECT_EQ(read_empty_dirs_recursive(dir / "only_hidden", false)->size(), 1u);
  EXPECT_EQ(read_empty_dirs_recursive(dir / "nope", false).error(), "Not exists");

  TempDir tree;
  write_file(tree / "a/b/f", "keep");
  stdfs::create_directories(tree / "a/c/d");
  stdfs::create_directories(tree / "e");
  stdfs::create_symlink(tree / "a/b/f", tree / "a/link");
  ASSERT_TRUE(remove_all_empty_dirs(tree.path()).ok());
  EXPECT_TRUE(stdfs::exists(tree / "a/b/f"));
  EXPECT_FALSE(stdfs::exists(tree / "a/c"));
  EXPECT_FALSE(stdfs::exists(tree / "e"));
  EXPECT_FALSE(stdfs::is_symlink(tree / "a/link"));
}

}  // namespace
}  // namespace base::fs
