#include "server/connection/workers.hpp"

#include "kmr_common/config/settings_maps.hpp"
#include "server/connection/keep_awake_feed.hpp"

#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"

namespace marivolte::server::connection {
namespace {

struct RecordingInjector final : InputInjector {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  void set_event_marker(int64_t m) override { add("marker " + std::to_string(m)); }
  void recreate_event_source() override { add("source"); }
  void mouse(const MouseInput& m) override { add("mouse " + std::to_string(m.event.x) + " #" + std::to_string(m.conn_id)); }
  void key(const kmr::KeyEvent& e) override {
    add(std::string("key ") + (e.down ? "down" : "up") + (e.press ? " press" : ""));
  }
  void pointer(const PointerInput& p) override { add("pointer #" + std::to_string(p.conn_id)); }
};

TEST(InputThread, InjectsInOrderAndAPressIsDownThenUp) {
  kmr_common::config::ManualClock clock;
  auto inj = std::make_shared<RecordingInjector>();
  {
    InputThread t(inj, clock);
    MouseInput m;
    m.event.x = 5;
    m.conn_id = 3;
    t.send(m);
    KeyInput press;
    press.event.press = true;
    press.press = true;
    t.send(press);
    KeyInput up;
    up.event.down = false;
    up.event.press = true;  // cleared before injection
    t.send(up);
    t.send(PointerInput{{}, 3});
    t.stop();
    EXPECT_FALSE(t.send(m));  // closed: later items are refused
  }
  EXPECT_EQ(inj->calls, (std::vector<std::string>{"marker 100", "source", "mouse 5 #3", "key down", "key up",
                                                  "key up", "pointer #3"}));
  const auto want =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
  EXPECT_EQ(last_key_input_ms(), want);
}

struct FakeWakeLock final : WakeLock {
  std::vector<std::string>* log;
  bool fail_set = false;
  explicit FakeWakeLock(std::vector<std::string>* l) : log(l) {}
  kmr_common::Status take(bool d) override {
    log->push_back(std::string("take ") + (d ? "1" : "0"));
    return kmr_common::ok_status();
  }
  kmr_common::Status set_display(bool d) override {
    log->push_back(std::string("set ") + (d ? "1" : "0"));
    if (fail_set) return kmr_common::make_error("no AwakeHandle");
    return kmr_common::ok_status();
  }
  void release() override { log->push_back("release"); }
};

TEST(KeepAwakeThread, HoldsOneLockAndFollowsTheOption) {
  kmr_common::log::ScopedCapture logs;
  std::vector<std::string> log;
  std::atomic<bool> option{true};
  {
    KeepAwakeThread t(std::make_unique<FakeWakeLock>(&log), [&] { return option.load(); });
    EXPECT_FALSE(t.applied_option());
    t.send(2, 1);
    t.send(2, 0);
    t.send(1, 0);
    t.flush();
    EXPECT_EQ(logs.count("set wakelock display to false"), 1u);
    option = false;
    t.send(1, 0);
    t.flush();
    EXPECT_EQ(t.applied_option(), false);
    option = true;
    t.send(0, 0);
    t.send(3, 3);
    t.flush();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"take 1", "set 0", "release", "take 1", "release"}));
  EXPECT_EQ(logs.count("drop wakelock"), 1u);
}

TEST(KeepAwakeThread, FailedDisplayChangeKeepsTheLock) {
  kmr_common::log::ScopedCapture logs;
  std::vector<std::string> log;
  auto lock = std::make_unique<FakeWakeLock>(&log);
  lock->fail_set = true;
  {
    KeepAwakeThread t(std::move(lock), [] { return true; });
    t.send(1, 1);
    t.send(1, 0);
    t.flush();
  }
  EXPECT_EQ(logs.count("failed to set wakelock display to false: no AwakeHandle"), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"take 1", "set 0", "release"}));
}

// The process feed: the first authorised connection starts the thread and
// takes the lock; the one-second check sends again only when the option
// differs from what the thread applied.
TEST(KeepAwakeFeed, ConnectionsDriveTheLockAndTheOptionCheckSendsOnlyOnChange) {
  namespace cfg = kmr_common::config;
  kmr_common::config::ManualClock clock;
  SharedState shared(clock);
  std::vector<std::string> log;
  int locks_made = 0;
  {
    KeepAwakeFeed feed(shared, [&] {
      ++locks_made;
      return std::make_unique<FakeWakeLock>(&log);
    });
    shared.check_keep_awake_option();  // nothing applied yet: one pair, no connection
    feed.flush();
    EXPECT_EQ(locks_made, 1);
    EXPECT_TRUE(log.empty());
    const SessionKey key{"123", "alice", 7};
    {
      auto remote = shared.authorize(1, AuthorizedConnType::kRemote, key, {}, "1.3.9", "Linux");
      feed.flush();
      EXPECT_EQ(log, (std::vector<std::string>{"take 1"}));
      for (int tick = 0; tick < 3; ++tick) shared.check_keep_awake_option();
      feed.flush();
      EXPECT_EQ(log.size(), 1u);  // applied and unchanged: the ticks send nothing
      cfg::settings_override_map().set("keep-awake-during-incoming-sessions", "N");
      shared.check_keep_awake_option();
      feed.flush();
      EXPECT_EQ(log, (std::vector<std::string>{"take 1", "release"}));
      cfg::settings_override_map().clear();
      shared.check_keep_awake_option();
      feed.flush();
    }
    feed.flush();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"take 1", "release", "take 1", "release"}));
  EXPECT_EQ(locks_made, 1);
}

}  // namespace
}  // namespace marivolte::server::connection
