#include "platform/file_watch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

namespace platform {
namespace {

namespace stdfs = std::filesystem;

struct Dir {
  Dir() {
    std::string t = (stdfs::temp_directory_path() / "kmr-watch-XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) path = t;
  }
  ~Dir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  stdfs::path path;
};

// Collects events; waits for one path to be reported.
class Events {
 public:
  void add(const clipboard::DirEvent& e) {
    std::lock_guard lock(mu_);
    seen_.push_back(e);
    cv_.notify_all();
  }
  // The events up to and including the first one for `path`.
  std::vector<clipboard::DirEvent> until(const stdfs::path& path) {
    std::unique_lock lock(mu_);
    const auto has = [&] {
      for (const auto& e : seen_) {
        if (e.path == path.native()) return true;
      }
      return false;
    };
    // Bounded so that a lost event fails the test instead of hanging it.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), has)) << path;
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<clipboard::DirEvent> seen_;
};

void touch(const stdfs::path& p) { std::ofstream(p).put('x'); }

TEST(FileWatch, ReportsFilesInEveryFolderBelowTheRootButNotThroughLinks) {
  Dir root, outside;
  stdfs::create_directories(root.path / "Desktop/deep");
  stdfs::create_directory_symlink(outside.path, root.path / "link");
  Events events;
  auto w = watch_directory_tree(root.path, [&](const clipboard::DirEvent& e) { events.add(e); });
  ASSERT_TRUE(w) << w.error();

  touch(root.path / "Desktop/deep/a");
  auto seen = events.until(root.path / "Desktop/deep/a");
  EXPECT_TRUE(seen.back().regular_file);
  EXPECT_TRUE(seen.back().created);

  // A folder made after the start is watched too.
  stdfs::create_directories(root.path / "New");
  // Its watch is added when its creation is read: wait for it through a marker.
  touch(root.path / "marker");
  events.until(root.path / "marker");
  touch(root.path / "New/b");
  events.until(root.path / "New/b");

  // Moved in counts; the linked folder is not watched.
  touch(outside.path / "through-link");
  touch(outside.path / "c");
  stdfs::rename(outside.path / "c", root.path / "Desktop/c");
  seen = events.until(root.path / "Desktop/c");
  for (const auto& e : seen) EXPECT_EQ(e.path.find("through-link"), std::string::npos) << e.path;

  // A folder and a link are reported as not regular files.
  stdfs::create_symlink(root.path / "marker", root.path / "Desktop/l");
  seen = events.until(root.path / "Desktop/l");
  EXPECT_FALSE(seen.back().regular_file);
}

TEST(FileWatch, AMissingRootIsAnError) {
  Dir d;
  auto w = watch_directory_tree(d.path / "missing", [](const clipboard::DirEvent&) {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "cannot watch " + (d.path / "missing").string());
}

}  // namespace
}  // namespace platform
