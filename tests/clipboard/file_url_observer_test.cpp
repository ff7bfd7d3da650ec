#include <gtest/gtest.h>
#include <stdlib.h>

#include "clipboard/file_url.hpp"
#include "clipboard/paste_observer.hpp"
#include "tests/fakes/platform/fake_file_clipboard.hpp"

namespace clipboard {
namespace {

TEST(FileUrl, EncodesWithThreeSlashesAndReadsBothForms) {
  EXPECT_EQ(file_url_of("/tmp/.veltrano_x"), "file:///tmp/.veltrano_x");
  EXPECT_EQ(file_url_of("/home/u/a b%#?.txt"), "file:///home/u/a%20b%25%23%3F.txt");
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"file:////tmp/x", "/tmp/x"},  // four slashes, as older writers made them
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file://otherhost/tmp/x", std::nullopt},
      {"http:///tmp/x", std::nullopt},
      {"file:///tmp/%2", std::nullopt},
      {"file:///tmp/%zz", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path_of_file_url(c.url), c.path) << c.url;
}

TEST(PasteObserver, NamesAndHome) {
  EXPECT_EQ(path_file_name("/tmp/.veltrano_x"), ".veltrano_x");
  EXPECT_EQ(path_file_name("C:\\Users\\a.txt"), "a.txt");
  EXPECT_EQ(path_file_name("plain"), "plain");
  EXPECT_EQ(path_file_name("/tmp/dir/"), "");
  kmr_common::config::ManualClock clock;
  fakes::FakeDirectoryWatches watches;
  auto none = PasteObserver::create(std::nullopt, watches.factory(), {}, clock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No home dir is set, do not observe.");
}

TEST(PasteObserver, ReportsEveryCopyOfThePendingPlaceholder) {
  kmr_common::config::ManualClock clock;
  fakes::FakeDirectoryWatches watches;
  std::vector<PastedFileInfo> reported;
  auto o = PasteObserver::create("/home/u", watches.factory(),
                                 [&](const PastedFileInfo& i) { reported.push_back(i); }, clock);
  ASSERT_TRUE(o);
  auto& obs = **o;
  EXPECT_FALSE(watches.watching());
  obs.set_pending(PastedFileInfo{"/tmp/.veltrano_1", "", 49334, 4});
  obs.start();
  ASSERT_TRUE(watches.watching());
  watches.emit(DirEvent{"/home/u/Desktop/.veltrano_1", false, true});  // a folder
  watches.emit(DirEvent{"/home/u/Desktop/.veltrano_1", true, false});  // not a creation
  watches.emit(DirEvent{"/home/u/Desktop/.veltrano_12", true, true});
  EXPECT_TRUE(reported.empty());
  watches.emit(DirEvent{"/home/u/Desktop/.veltrano_1", true, true});
  watches.emit(DirEvent{"/home/u/Docs/.veltrano_1", true, true});
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], (PastedFileInfo{"/tmp/.veltrano_1", "/home/u/Desktop/.veltrano_1", 49334, 4}));
  EXPECT_EQ(reported[1].target_path, "/home/u/Docs/.veltrano_1");
  // A second start 20 s later keeps watching until 30 s after it.
  clock.advance(std::chrono::seconds(20));
  obs.start();
  clock.advance(std::chrono::seconds(29));
  obs.tick();
  EXPECT_TRUE(obs.watching());
  clock.advance(std::chrono::seconds(1));
  obs.tick();
  EXPECT_FALSE(obs.watching());
  EXPECT_FALSE(watches.watching());
}

}  // namespace
}  // namespace clipboard
