#include "common/app_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kmr_common/config/settings_maps.hpp"

namespace marivolte::common {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/core-common-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(FillAppIdentity, ReplacesInOrder) {
  EXPECT_EQ(fill_app_identity("no placeholder", std::nullopt), "no placeholder");
  kmr_common::config::APP_NAME().set("Marivolte");
  EXPECT_EQ(fill_app_identity("Veltrano veltrano com.dovrent.veltrano", std::nullopt),
            "Marivolte marivolte com.dovrent.marivolte");
  EXPECT_EQ(fill_app_identity("id=com.dovrent.veltrano", std::string("org.x.App")), "id=org.x.App");
  kmr_common::config::reset_settings_maps();
}

TEST(DefaultVideoSaveDirectory, Order) {
  TempDir t;
  VideoDirSources s;
  s.option = "  /custom/dir ";
  EXPECT_EQ(default_video_save_directory(s), "/custom/dir");
  s.option = "   ";
  s.home = t.path();
  s.videos = t.path() / "Videos";
  EXPECT_EQ(default_video_save_directory(s), (t.path() / "Videos" / "Veltrano").string());
  EXPECT_TRUE(fs::is_directory(t.path() / "Videos" / "Veltrano"));
  // No reader at all: the executable's folder.
  VideoDirSources none;
  none.exe_dir = t.path();
  EXPECT_EQ(default_video_save_directory(none), (t.path() / "videos").string());
  EXPECT_EQ(default_video_save_directory(VideoDirSources{}), "");
}

TEST(DefaultVideoSaveDirectory, UnwritableVideosFolderStillYieldsIt) {
  if (geteuid() == 0) GTEST_SKIP() << "root can write into a read-only folder";
  TempDir t;
  fs::create_directories(t.path() / "Videos");
  chmod((t.path() / "Videos").c_str(), 0500);
  VideoDirSources s;
  s.home = t.path();
  s.videos = t.path() / "Videos";
  EXPECT_EQ(default_video_save_directory(s), (t.path() / "Videos").string());
  chmod((t.path() / "Videos").c_str(), 0700);
}

}  // namespace
}  // namespace marivolte::common
