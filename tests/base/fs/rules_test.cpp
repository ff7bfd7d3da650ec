#include <gtest/gtest.h>

#include <unistd.h>

#include "base/fs/rules.hpp"
#include "kmr_common/compress/compress.hpp"
#include "tests/base/fs/fs_test_util.hpp"

namespace base::fs {
namespace {

using testing::TempDir;
using testing::write_file;

// nullptr: ok.
void expect_status(const kmr_common::Status& s, const char* error, const std::string& what) {
  if (error == nullptr) {
    EXPECT_TRUE(s.ok()) << what << ": " << s.error();
  } else {
    ASSERT_FALSE(s.ok()) << what;
    EXPECT_EQ(s.error(), error) << what;
  }
}

TEST(FileNameRules, ValidateFileName) {
  struct Case {
    std::string name;
    const char* error;
  };
  const Case cases[] = {
      {"a/../b", "path traversal detected in file name"},
      {"/../x", "path traversal detected in file name"},  // traversal is tested before absolute
      {"/x", "absolute path detected in file name"},
      {"..", "path traversal detected in file name"},
      {std::string("a\0b", 3), "file name contains null bytes"},
      {"a\\..\\b", nullptr},  // backslash is an ordinary character
      {"a:b.txt", nullptr},
      {"C:", nullptr},
      {"a/..b", nullptr},
      {"a/b..", nullptr},
      {"a//b/./c", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) expect_status(validate_file_name(c.name), c.error, c.name);
}

TEST(FileNameRules, NewNameOfARename) {
  struct Case {
    std::string name;
    const char* error;
  };
  const Case cases[] = {
      {"", "new file name cannot be empty"},
      {"/x", "absolute path detected in file name"},
      {"../out", "path traversal detected in file name"},
      {"sub/out", "invalid file name: sub/out"},
      {".", "invalid file name: ."},
      {"new.txt", nullptr},
      {"..txt", nullptr},
  };
  for (const Case& c : cases) expect_status(check_new_name(c.name), c.error, c.name);
}

TEST(FileNameRules, ValidateFileNames) {
  auto entry = [](std::string n) {
    kmr::FileEntry e;
    e.name = std::move(n);
    return e;
  };
  EXPECT_TRUE(validate_file_names({entry("")}).ok());
  expect_status(validate_file_names({entry("a"), entry("")}), "empty file name in multi-file transfer", "two");
  expect_status(validate_file_names({entry("a"), entry("x/../../y")}), "path traversal detected in file name", "dots");
}

TEST(FileNameRules, DownloadFileName) {
  struct Case {
    std::string name;
    bool windows;
    const char* error;
  };
  const Case cases[] = {
      {"dir/", false, nullptr},
      {"..", false, "path traversal detected in file name"},
      {"x/.", false, "invalid download file name: ."},
      {"a\\b", false, nullptr},
      {"C:\\dir\\f.txt\\", true, nullptr},
      {"", false, "invalid download file name: "},
  };
  for (const Case& c : cases) expect_status(check_download_file_name(c.name, c.windows), c.error, c.name);
}

TEST(FileNameRules, RemoteListing) {
  auto one = [](kmr::FileType t, std::string n) {
    kmr::FileEntry e;
    e.entry_type = t;
    e.name = std::move(n);
    return std::vector<kmr::FileEntry>{e};
  };
  using T = kmr::FileType;
  struct Case {
    T type;
    std::string name;
    bool fails_linux, fails_windows;
  };
  const Case cases[] = {
      {T::DirDrive, "C:", false, false}, {T::Dir, "C:", false, true},  {T::Dir, "..", true, true},
      {T::File, "a/b", true, true},      {T::File, "", true, true},    {T::File, "a\\b", false, true},
      {T::File, ".", true, true},        {T::File, "a:b.txt", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!check_remote_dir_listing(one(c.type, c.name), false).ok(), c.fails_linux) << c.name;
    auto w = check_remote_dir_listing(one(c.type, c.name), true);
    EXPECT_EQ(!w.ok(), c.fails_windows) << c.name;
    if (!w.ok()) {
      EXPECT_EQ(w.error(), "invalid file name in remote directory listing: " + c.name);
    }
  }
}

TEST(FileNameRules, SymlinksBelowTheBaseAreRefused) {
  TempDir dir;
  const auto base = dir / "base";
  std::filesystem::create_directories(base / "real");
  std::filesystem::create_directory_symlink(base / "real", base / "sub");
  auto linked = safe_join(base, "sub/file");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "symlink path component is not allowed");
  auto fresh = safe_join(base, "new/deeper/file");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(*fresh, base / "new/deeper/file");
  EXPECT_EQ(*safe_join(base, ""), base);
  // A component that is a file cannot hold anything: reported with the path.
  write_file(base / "plain", "x");
  auto under_file = safe_join(base, "plain/x");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().rfind("failed to validate path component '", 0), 0u) << under_file.error();
}

TEST(FileNameRules, DownloadPathRefusesLinkedSideFilesAndDestination) {
  TempDir dir;
  const auto dest = dir / "dest";
  std::filesystem::create_directories(dest);
  ASSERT_TRUE(resolve_download_path(dest, "f.txt").ok());
  // A planted link in place of a side file, while the target is absent.
  for (const char* side : {"f.txt.download", "f.txt.digest"}) {
    std::filesystem::create_symlink("/etc/passwd", dest / side);
    auto r = resolve_download_path(dest, "f.txt");
    ASSERT_FALSE(r.ok()) << side;
    EXPECT_EQ(r.error(), "symlink path component is not allowed");
    std::filesystem::remove(dest / side);
  }
  std::filesystem::create_directory_symlink(dest, dir / "linked");
  EXPECT_EQ(resolve_download_path(dir / "linked", "f.txt").error(), "symlink path component is not allowed");
  EXPECT_EQ(resolve_download_path("/", "f").error(), "download destination has no parent");
  EXPECT_EQ(resolve_download_path(dest / "..", "f").error(), "invalid download destination");
  EXPECT_EQ(resolve_download_path(dest / std::string("\xff"), "f").error(), "invalid download destination");
}

TEST(FileBlockRules, ExtensionsOffsetAndBlockContent) {
  for (const char* n : {"Backup.ZIP", "archive.tar.GZ", "p.jpg", "x.tgz", "y.7z", "z.Xz", "a.bz2", "b.png", "c.rar"}) {
    EXPECT_FALSE(file_name_compressible(n)) << n;
  }
  for (const char* n : {"README", "notes.txt", "a.zip.txt", "a.jpeg"}) EXPECT_TRUE(file_name_compressible(n)) << n;

  EXPECT_EQ(resume_offset_blk(4294967295u), 4294967295u);
  EXPECT_EQ(resume_offset_blk(4294967296u), 0u);  // restart rather than wrap

  kmr::FileTransferBlock b;
  b.compressed = true;
  b.data = kmr_common::compress(std::vector<uint8_t>(kFileBlockSize, 'a'));
  ASSERT_LT(b.data.size(), 1000u);
  auto full = block_data(b);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->size(), kFileBlockSize);
  // A bomb: one byte more than a block is refused, never written.
  b.data = kmr_common::compress(std::vector<uint8_t>(kFileBlockSize + 1, 'a'));
  EXPECT_FALSE(block_data(b).ok());
  b.data = kmr_common::Bytes::from_string("garbage");
  EXPECT_FALSE(block_data(b).ok());
  b.compressed = false;
  EXPECT_EQ(block_data(b)->to_string(), "garbage");
}

}  // namespace
}  // namespace base::fs
