// The sync of recent sessions into the current address book on the model's
// 500 ms tick (manual clock): which ticks may sync, which books never do,
// and which members each book gets.
#include "tests/ui/account_fixture.hpp"

namespace veltrano::ui::testing {
namespace {

class AbSyncTest : public AccountFixture {
 protected:
  AbSyncTest() {
    core.localOptions["sync-ab-with-recent-sessions"] = "Y";
    extra = [this](const QString& name, const QVariantList&) -> QVariant {
      if (name == "main_load_recent_peers_for_ab") return recent;
      if (name == "main_get_new_stored_peers") return newStored;
      return {};
    };
  }
  // Pulls with the ticking model and waits for it.
  bool pullTimed() {
    bool done = false;
    timed.pullAb(ForcePullAb::listAndCurrent, false, [&] { done = true; });
    return waitUntil([&] { return done; });
  }
  int recentReads() const {
    return static_cast<int>(core.argsOf("main_load_recent_peers_for_ab").size() +
                            core.argsOf("main_get_new_stored_peers").size());
  }
  QString recent = R"([{"id":"1","hash":"h-new","username":"u-new","hostname":"host-new","platform":"Linux"}])";
  QString newStored = "[]";
  AccountAbModel timed{engine, http, user, engine.platformFFI(), true};
};

TEST_F(AbSyncTest, OnlyEverySixthTickSyncs) {
  currentServer();
  server->set_list("/api/ab/peers?ab=g-me", {R"({"id":"1"})"});
  ASSERT_TRUE(pullTimed());
  std::vector<int> readsAfter;
  for (int tick = 1; tick <= 13; ++tick) {
    clock.advance(kAbSyncTickMs);
    ASSERT_TRUE(waitUntil([&] { return !timed.syncFromRecentBusy(); }));  // the run ended
    readsAfter.push_back(recentReads());
  }
  // Tick 1 reads all recent peers; 7 and 13 ask for the newly stored ones.
  EXPECT_EQ(readsAfter[0], 1);
  for (int t = 2; t <= 6; ++t) EXPECT_EQ(readsAfter[static_cast<size_t>(t - 1)], 1) << t;
  EXPECT_EQ(readsAfter[6], 2);
  EXPECT_EQ(readsAfter[12], 3);
  EXPECT_TRUE(core.argsOf("main_load_recent_peers_for_ab").size() == 1);  // no new ids: no second list
  ASSERT_EQ(server->count("/api/ab/peer/update/g-me"), 1u);
  EXPECT_EQ(server->bodies("/api/ab/peer/update/g-me")[0],
            R"({"hash":"h-new","hostname":"host-new","id":"1","platform":"Linux","username":"u-new"})");
}

TEST_F(AbSyncTest, SharedBooksGetNoHashesAndReadOnlyOnesNothing) {
  currentServer({R"({"guid":"g-ro","name":"ro","rule":1})", R"({"guid":"g-rw","name":"rw","rule":2})"});
  server->set_list("/api/ab/tags/g-ro", {});
  server->set_list("/api/ab/tags/g-rw", {});
  server->set_list("/api/ab/peers?ab=g-ro", {R"({"id":"1"})"});
  server->set_list("/api/ab/peers?ab=g-rw", {R"({"id":"1"})"});
  uxOptions["current-ab-name"] = "ro";
  ASSERT_TRUE(pullTimed());
  ASSERT_EQ(timed.currentName(), "ro");
  clock.advance(kAbSyncTickMs);
  settle();
  EXPECT_EQ(recentReads(), 0);  // a read-only book never syncs

  bool switched = false;
  timed.setCurrentName("rw", [&] { switched = true; });
  ASSERT_TRUE(waitUntil([&] { return switched; }));
  timed.setShouldAsync(true);  // the next tick syncs in full
  clock.advance(kAbSyncTickMs);
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/ab/peer/update/g-rw") == 1; }));
  EXPECT_EQ(server->bodies("/api/ab/peer/update/g-rw")[0],
            R"({"hostname":"host-new","id":"1","platform":"Linux","username":"u-new"})");
}

TEST_F(AbSyncTest, SameServerPeerGetsOnlyItsHash) {
  currentServer();
  server->set_list("/api/ab/peers?ab=g-me", {R"({"id":"1","same_server":true,"username":"keep"})"});
  ASSERT_TRUE(pullTimed());
  clock.advance(kAbSyncTickMs);
  ASSERT_TRUE(waitUntil([&] { return server->count("/api/ab/peer/update/g-me") == 1; }));
  EXPECT_EQ(server->bodies("/api/ab/peer/update/g-me")[0], R"({"hash":"h-new","id":"1"})");
  EXPECT_EQ(timed.find("1")->username, "keep");
}

}  // namespace
}  // namespace veltrano::ui::testing
