// The configuration sync against a root daemon on a real "_service" socket
// (private to the test through its own application name), with manual time
// for the tries and the 0.3 s passes.
#include "server/config_sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "fake_root_daemon.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/testing.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::server {
namespace {

namespace asio = boost::asio;
namespace cfg = kmr_common::config;
using namespace std::chrono_literals;
using marivolte::testing::FakeRootDaemon;

// Each call generates a new key pair, so a test that compares keys has to keep the pair it made.
cfg::SyncPair device(std::string id, std::string option = "") {
  cfg::SyncPair p;
  p.first.id = std::move(id);
  p.first.key_pair = cfg::KeyPair::generate();
  if (!option.empty()) p.second.options["custom-option"] = option;
  return p;
}

// Runs the sync task on io_ with scripted surroundings: it sleeps on timers_, reads clock_, and
// gets and replaces its settings through local_. Tests move time with advance() and then look at
// signal_, adopted_ and the daemon's records.
class ConfigSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id separates parallel runs and the counter separates tests in one run, so no two
    // of them meet on the same socket.
    cfg::APP_NAME().set("cfgsync" + std::to_string(::getpid()) + "x" + std::to_string(n++));
    env_.timers = &timers_;
    env_.clock = &clock_;
    env_.tries = 30;
    env_.connect = [] { return ipc::connect_service(kRootAnswerMs); };
    env_.local_pair = [this] { return local_; };
    // Later passes read local_ through local_pair, so an adopted pair has to land there too;
    // adopted_ just records that it happened.
    env_.adopt = [this](cfg::SyncPair p) -> asio::awaitable<kmr_common::Status> {
      adopted_ = p;
      local_ = std::move(p);
      co_return kmr_common::Status{};
    };
    env_.rejections = &rejections_;
  }
  void TearDown() override {
    io_.stop();
    cfg::APP_NAME().reset();
  }
  void start() {
    // The handler runs when the task finishes or throws; ended_ is what stops settle() when no
    // timer will be pending any more.
    asio::co_spawn(io_, start_config_sync(env_, signal_), [this](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ended_ = true;
    });
    settle();
  }
  // Runs until the task sleeps on manual time (or ended); real I/O may run meanwhile.
  void settle() {
    // A pending timer counts as "asleep" only once poll() has found no ready handler. Without a
    // timer the task is waiting for the socket, so the loop blocks for up to 5 ms at a time. The
    // bound ends the loop if neither state is reached.
    for (int i = 0; i < 100000 && !ended_; ++i) {
      // An io_context that ran out of work stays stopped and runs nothing until it is restarted.
      if (io_.stopped()) io_.restart();
      if (io_.poll() > 0) continue;
      if (timers_.pending() > 0) return;
      if (io_.stopped()) io_.restart();
      io_.run_one_for(5ms);
    }
  }
  void advance(std::chrono::milliseconds d) {
    // The clock moves before the timers, so that whatever they wake already reads the new time.
    clock_.advance(d);
    if (io_.stopped()) io_.restart();
    timers_.advance(d);
    settle();
  }

  asio::io_context io_;
  kmr_common::ManualTimers timers_;
  cfg::ManualClock clock_;
  cfg::LogThrottle rejections_{30s};
  ConfigSyncEnv env_;
  std::shared_ptr<InitialSync> signal_ = std::make_shared<InitialSync>();
  cfg::SyncPair local_ = device("500600700");
  std::optional<cfg::SyncPair> adopted_;
  bool ended_ = false;
};

// The wait before try n is n times 300 ms, so try 3 comes 900 ms after try 2. The thirty waits add
// up to 465 x 300 ms = 139.5 s.
TEST_F(ConfigSyncTest, WithoutRootDaemonThirtyTriesThenSkipped) {
  kmr_common::log::ScopedCapture logs;
  start();
  for (int n = 1; n <= 30; ++n) {
    const std::string line = "#" + std::to_string(n) + " try: failed to connect to ipc_service";
    // Stopping 1 ms short shows that the try does not come early; the next step completes the
    // wait.
    advance(std::chrono::milliseconds(300 * n - 1));
    ASSERT_FALSE(logs.contains(line)) << n;
    advance(1ms);
    ASSERT_TRUE(logs.contains(line)) << n;
  }
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(logs.contains("skipped config sync"));
  // The signal is raised even though the sync was given up, so whoever waits for it is released.
  EXPECT_TRUE(signal_->wait_for(0ms));
}

TEST_F(ConfigSyncTest, RootPairIsAdoptedThenLocalChangesArePushedWithinAPass) {
  FakeRootDaemon root(device("111222333"));
  ASSERT_TRUE(root.listening());
  kmr_common::log::ScopedCapture logs;
  start();
  // The first try comes after 300 ms; the pull and the adoption both finish within this step.
  advance(300ms);
  ASSERT_TRUE(adopted_.has_value());
  EXPECT_EQ(adopted_->first.id, "111222333");
  EXPECT_TRUE(signal_->wait_for(0ms));
  EXPECT_TRUE(logs.contains("sync config from root"));

  advance(300ms);
  EXPECT_TRUE(root.pushes().empty());  // nothing changed, nothing sent
  local_.second.options["custom-option"] = "Y";
  advance(300ms);
  ASSERT_EQ(root.pushes().size(), 1u);
  EXPECT_EQ(root.pushes()[0].second.options["custom-option"], "Y");
  EXPECT_TRUE(logs.contains("config updated, sync to root"));
  advance(300ms);
  EXPECT_EQ(root.pushes().size(), 1u);  // confirmed: in step
}

// The production adoption writes the root's pair into this process's store.
TEST_F(ConfigSyncTest, TheProcessAdoptionStoresTheRootsPair) {
  char tmpl[] = "/tmp/cfgsync-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // The store must go to the temporary home. XDG_CONFIG_HOME would take precedence over HOME by
  // the XDG convention, so it is removed, and the process state is reset after both changes.
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  cfg::testing::reset_process_state();
  const auto root = device("111222333", "from-root");
  // Just the adopt step of the production environment is run, so no daemon is needed here.
  auto env = process_config_sync_env();
  std::optional<kmr_common::Status> st;
  asio::co_spawn(io_, env.adopt(root), [&](std::exception_ptr e, kmr_common::Status r) {
    EXPECT_FALSE(e);
    st = std::move(r);
  });
  io_.run();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ok()) << st->error();
  EXPECT_EQ(cfg::Config::get_id(), "111222333");
  EXPECT_EQ(cfg::Config::get_key_pair(), root.first.key_pair);
  EXPECT_EQ(cfg::Config2::get().options["custom-option"], "from-root");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// An empty pair is not adopted, since that would replace the local settings with nothing. The pull
// comes at 300 ms, and the pass at 600 ms pushes the local pair instead.
TEST_F(ConfigSyncTest, EmptyRootCopyGetsOurs) {
  FakeRootDaemon root(cfg::SyncPair{});
  kmr_common::log::ScopedCapture logs;
  start();
  advance(300ms);
  EXPECT_FALSE(adopted_.has_value());
  EXPECT_TRUE(signal_->wait_for(0ms));
  advance(300ms);
  ASSERT_EQ(root.pushes().size(), 1u);
  EXPECT_EQ(root.pushes()[0].first.id, "500600700");
  EXPECT_TRUE(logs.contains("root config is empty, sync our config to root"));
}

// A daemon that would not admit this process, or refuses its pull: the
// server keeps its own settings at once, says so once, and never pushes.
TEST_F(ConfigSyncTest, WithoutARootCopyForUsTheServerKeepsItsOwnSettings) {
  // Not admitted, the task ends inside start() without a single pull. Admitted but refused, it
  // ends at the first try, after exactly one pull.
  for (const bool admitted : {false, true}) {
    FakeRootDaemon root(device("111222333"));
    root.refuse_pulls("The service's settings copy belongs to another user");
    if (!admitted) env_.not_admitted = [] { return std::optional<std::string>("no user is logged in at the console"); };
    ended_ = false;
    signal_ = std::make_shared<InitialSync>();
    kmr_common::log::ScopedCapture logs;
    start();
    if (admitted) advance(300ms);
    ASSERT_TRUE(ended_) << admitted;
    EXPECT_TRUE(signal_->wait_for(0ms));
    EXPECT_EQ(root.pulls(), admitted ? 1u : 0u);
    EXPECT_EQ(logs.count(admitted ? "No root copy of the settings is in use (The service's settings copy belongs to "
                                    "another user): this server keeps its own settings"
                                  : "No root copy of the settings is in use (no user is logged in at the console): "
                                    "this server keeps its own settings"),
              1u);
    EXPECT_FALSE(logs.contains("skipped config sync"));
    // Each round needs its own value, because local_ keeps the one set in the round before.
    local_.second.options["custom-option"] = admitted ? "a" : "b";
    // Long enough for two passes, so a task that was still running would have pushed the change.
    advance(600ms);
    EXPECT_TRUE(root.pushes().empty());
    EXPECT_FALSE(adopted_.has_value());
    env_.not_admitted = nullptr;
  }
}

TEST_F(ConfigSyncTest, RefusedPairBacksOffAndRejectionsAreLoggedOncePerThirtySeconds) {
  FakeRootDaemon root(device("111222333"));
  kmr_common::log::ScopedCapture logs;
  start();
  advance(300ms);  // adopted
  root.answer_pushes(FakeRootDaemon::Answer::kRefuse, "nope");
  local_.second.options["custom-option"] = "1";
  std::vector<int64_t> pushed_at;  // ms since the first background pass started
  // The gaps between pushes double after each refusal: 600, 1200, 2400, 4800, 9600 and 19200 ms.
  // The next push would come 38400 ms after 38100, well past the end of this loop.
  for (int64_t t = 300; t <= 40200; t += 300) {
    const size_t before = root.pushes().size();
    advance(300ms);
    if (root.pushes().size() > before) pushed_at.push_back(t);
  }
  EXPECT_EQ(pushed_at, (std::vector<int64_t>{300, 900, 2100, 4500, 9300, 18900, 38100}));
  // Seven refusals give two lines. The one at 300 ms is logged at once, the five from 900 to 18900
  // ms fall within its 30 s, and the one at 38100 ms is logged as (x6): itself and the five held
  // back.
  EXPECT_EQ(logs.count("Configuration sync rejected: nope"), 2u);
  EXPECT_TRUE(logs.contains("Configuration sync rejected: nope (x6)"));
  // A change goes at the next pass, whatever the back-off.
  local_.second.options["custom-option"] = "2";
  advance(300ms);
  EXPECT_EQ(root.pushes().size(), pushed_at.size() + 1);
}

}  // namespace
}  // namespace marivolte::server
