// Service mode with the real "_service" listener, and the atomic file write
// under it.
#include "root_service/service_mode.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/atomic_file.hpp"
#include "tests/support/read_file.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace {

namespace fs = std::filesystem;
namespace root_service = marivolte::root_service;

using marivolte::testing::read_file;

// A listener that cannot start: the failure is logged, and the scheduler is
// stopped and joined before the call returns. (The daemon's own exit status
// for a real listener that cannot bind is the service executable's test.)
TEST(ServiceMode, AListenerThatCannotStartEndsAndJoinsTheScheduler) {
  std::atomic<bool> stopped{false};
  kmr_common::log::ScopedCapture log;
  auto r = root_service::start_service_mode(
      [&](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        stopped = true;
      },
      [] { return kmr_common::Status(kmr_common::make_error("address in use")); });
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(log.contains("Failed to start ipc_service: address in use"));
}

// The scheduler runs on the owned thread "veltrano-auto-u" until the
// listener ends, and is joined before the call returns.
TEST(ServiceMode, AListenerThatReturnsStopsTheScheduler) {
  std::string name;
  std::atomic<bool> stopped{false};
  auto r = root_service::start_service_mode(
      [&](std::stop_token stop) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        stopped = true;
      },
      [] { return kmr_common::Status(kmr_common::make_error("gone")); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "gone");
  EXPECT_EQ(name, "veltrano-auto-u");
  EXPECT_TRUE(stopped);
}

// Any user but root is refused before the scheduler or the listener runs,
// whichever executable asked for service mode.
TEST(ServiceMode, AUserOtherThanRootIsRefusedBeforeAnythingRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(marivolte::testing::run_as_nobody([] {
              bool ran = false;
              auto r = root_service::start_service_mode([&](std::stop_token) { ran = true; },
                                                        [&] {
                                                          ran = true;
                                                          return kmr_common::ok_status();
                                                        });
              if (r.ok()) return 1;
              if (ran) return 2;
              return r.error() == "the root daemon runs as root only (its system unit starts it); see veltrano "
                                  "--install-service"
                         ? 0
                         : 3;
            }),
            0);
}

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path tmp_of(const fs::path& p) const { return p.string() + ".tmp." + std::to_string(::getpid()); }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesTheFileWithTheModeWhateverTheUmask) {
  const fs::path p = dir_ / "unit";
  std::ofstream(p) << "old";
  const mode_t old_mask = ::umask(077);
  auto r = platform::write_file_atomic(p, "new text\n");
  auto secret = platform::write_file_atomic(dir_ / "secret", "s", 0600);
  ::umask(old_mask);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(secret.ok()) << secret.error();
  EXPECT_EQ(read_file(p), "new text\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir_ / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(tmp_of(p)));
}

// A leftover of a killed run with our pid, or a link planted there: the
// first call fails without writing through it, and the next one succeeds.
TEST_F(AtomicFile, ALeftoverTemporaryFailsOnceThenIsGone) {
  const fs::path p = dir_ / "unit";
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  for (bool link : {false, true}) {
    if (link) fs::create_symlink(victim, tmp_of(p));
    else std::ofstream(tmp_of(p)) << "half";
    auto first = platform::write_file_atomic(p, "full");
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().find("File exists"), std::string::npos) << first.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_of(p))));
    auto second = platform::write_file_atomic(p, "full");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(read_file(p), "full");
  }
  EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(AtomicFile, AMissingFolderFailsAndLeavesNothing) {
  auto r = platform::write_file_atomic(dir_ / "none" / "unit", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

}  // namespace
