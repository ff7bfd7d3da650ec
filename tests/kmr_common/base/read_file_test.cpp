#include "kmr_common/base/read_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kmr_common {
namespace {

namespace fs = std::filesystem;

class ReadWholeFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/readfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReadWholeFile, FailedReadsAreErrorsNeverExceptions) {
  std::ofstream(dir_ / "f") << std::string(10, 'x');
  auto whole = read_whole_file(dir_ / "f", 10);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(*whole, std::string(10, 'x'));
  EXPECT_FALSE(read_whole_file(dir_ / "f", 9).ok());
  EXPECT_FALSE(read_whole_file(dir_ / "missing", 10).ok());
  // Opening a folder works and its read(2) fails, as a /proc entry of an
  // ended process does: an ifstream iterator throws there.
  auto folder = read_whole_file(dir_, 10);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace kmr_common
