#include "platform/file_watch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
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

// A folder that arrives with its files (moved in, or filled before its
// watch was set) has them reported, each once.
TEST(FileWatch, FilesInAFolderThatArrivesFullAreReportedOnce) {
  Dir root, outside;
  stdfs::create_directories(outside.path / "tree/sub");
  touch(outside.path / "tree/a");
  touch(outside.path / "tree/sub/b");
  Events events;
  auto w = watch_directory_tree(root.path, [&](const clipboard::DirEvent& e) { events.add(e); });
  ASSERT_TRUE(w) << w.error();
  stdfs::rename(outside.path / "tree", root.path / "tree");
  events.until(root.path / "tree/a");
  events.until(root.path / "tree/sub/b");
  // Files made right after the folder: by the scan or their event, never both.
  stdfs::create_directory(root.path / "fresh");
  for (int i = 0; i < 20; ++i) touch(root.path / "fresh" / std::to_string(i));
  touch(root.path / "end");
  auto seen = events.until(root.path / "end");
  for (int i = 0; i < 20; ++i) events.until(root.path / "fresh" / std::to_string(i));
  seen = events.until(root.path / "end");
  std::map<std::string, int> count;
  for (const auto& e : seen) ++count[e.path];
  for (const auto& [path, n] : count) EXPECT_EQ(n, 1) << path;
  EXPECT_TRUE(count.contains((root.path / "tree/sub/b").native()));
}

TEST(FileWatch, AMissingRootIsAnError) {
  Dir d;
  auto w = watch_directory_tree(d.path / "missing", [](const clipboard::DirEvent&) {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "cannot watch " + (d.path / "missing").string());
}

}  // namespace
}  // namespace platform
