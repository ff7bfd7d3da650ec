#include "server/connection/unauthenticated.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"

#include <string>
#include <thread>
#include <vector>

namespace marivolte::server::connection {
namespace {

namespace asio = boost::asio;

asio::ip::address v4(int i) { return asio::ip::make_address("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)); }

TEST(Unauthenticated, SixteenPerAddressThenRefusedWithoutEviction) {
  UnauthenticatedConnections list;
  std::vector<UnauthenticatedGuard> guards;
  const auto ip = asio::ip::make_address("192.0.2.7");
  for (int i = 0; i < 16; ++i) {
    auto g = list.admit(i, ip);
    ASSERT_TRUE(g) << i;
    guards.push_back(std::move(*g));
  }
  EXPECT_FALSE(list.admit(16, ip));
  // Fill the rest; an address at its limit never evicts, even on a full list.
  for (int i = 0; i < 48; ++i) guards.push_back(std::move(*list.admit(100 + i, v4(i))));
  EXPECT_EQ(list.size(), 64u);
  EXPECT_FALSE(list.admit(200, ip));
  // The mapped form is the same source.
  EXPECT_FALSE(list.admit(201, asio::ip::make_address("::ffff:192.0.2.7")));
  for (auto& g : guards) {
    ASSERT_FALSE(g.empty());
    EXPECT_FALSE(g.evicted());
  }
}

TEST(Unauthenticated, ASourceIsAnIpv4AddressOrAnIpv6Slash64) {
  struct Case {
    const char* ip;
    const char* source;
  };
  for (auto c : {Case{"192.0.2.7", "192.0.2.7"}, Case{"::ffff:192.0.2.7", "192.0.2.7"},
                 Case{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"}, Case{"2001:db8:1:3::1", "2001:db8:1:3::"},
                 Case{"::1", "::1"}, Case{"fe80::1:2", "fe80::"}}) {
    EXPECT_EQ(UnauthenticatedConnections::source_of(asio::ip::make_address(c.ip)).to_string(), c.source) << c.ip;
  }
  // Sixteen from one /64 fill it, whatever their interface ids.
  UnauthenticatedConnections list;
  std::vector<UnauthenticatedGuard> guards;
  for (int i = 0; i < 16; ++i) {
    guards.push_back(std::move(*list.admit(i, asio::ip::make_address("2001:db8:1:2::" + std::to_string(i + 1)))));
  }
  EXPECT_FALSE(list.admit(16, asio::ip::make_address("2001:db8:1:2:ffff::1")));
  EXPECT_TRUE(list.admit(17, asio::ip::make_address("2001:db8:1:3::1")));
}

TEST(Unauthenticated, AFullListEvictsTheOldestWaitingEntryOfTheLargestSourceForTheNewcomer) {
  asio::io_context io;
  kmr_common::config::ManualClock clock;
  UnauthenticatedConnections list(clock);
  std::vector<UnauthenticatedGuard> guards;
  // 64 sources of one entry each: the oldest goes for the 65th.
  for (int i = 0; i < 64; ++i) guards.push_back(std::move(*list.admit(i, v4(i))));
  bool oldest_evicted = false, second_evicted = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await guards[0].wait_evicted();
    oldest_evicted = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await guards[1].wait_evicted();
    second_evicted = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(oldest_evicted);
  auto newcomer = list.admit(64, v4(64));
  ASSERT_TRUE(newcomer);
  io.poll();
  EXPECT_TRUE(oldest_evicted);
  EXPECT_FALSE(second_evicted);
  EXPECT_EQ(list.size(), 64u) << "the evicted entry left at once";
  guards.erase(guards.begin());  // its connection closes: nothing else leaves
  EXPECT_EQ(list.size(), 64u);

  io.stop();

  // A source of more entries gives way before one of fewer (the oldest of
  // the four of one source goes, not the older ones of single sources)...
  UnauthenticatedConnections other(clock);
  std::vector<UnauthenticatedGuard> held;
  for (int i = 0; i < 60; ++i) held.push_back(std::move(*other.admit(i, v4(i))));
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*other.admit(100 + i, v4(500))));
  auto in = other.admit(200, v4(200));
  ASSERT_TRUE(in);
  for (const auto& g : held) EXPECT_EQ(g.evicted(), g.id() == 100) << g.id();
  held.push_back(std::move(*in));
  // ...and keyed entries of a larger source before waiting ones of single sources.
  for (auto& g : held) {
    if (g.id() < 8 || g.id() >= 100) g.mark_keyed();
  }
  ASSERT_TRUE(other.admit(201, v4(201)));
  for (const auto& g : held) EXPECT_EQ(g.evicted(), g.id() == 100 || g.id() == 101) << g.id();
  // A list of keyed single sources only refuses.
  std::erase_if(held, [](const UnauthenticatedGuard& g) { return g.id() >= 100 && g.id() < 200; });
  for (auto& g : held) g.mark_keyed();
  EXPECT_EQ(other.size(), 61u);  // the guard of 201 was dropped
  for (int i = 202; other.size() < UnauthenticatedConnections::kTotal; ++i) {
    auto more = other.admit(i, v4(i));
    ASSERT_TRUE(more);
    more->mark_keyed();
    held.push_back(std::move(*more));
  }
  EXPECT_FALSE(other.admit(300, v4(300)));
  EXPECT_EQ(other.size(), 64u);
}

// Which entry a full list gives up for a newcomer: sources by their size,
// a waiting entry before a keyed one, a keyed one only to a smaller source.
TEST(Unauthenticated, AFullListGivesUpAPlaceOfItsLargestSourceAndNeverALoneKeyedLogin) {
  struct Group {
    int first_source, sources, each;
    bool keyed;
  };
  struct Case {
    const char* what;
    std::vector<Group> list;  // admitted in order, ids from 0
    int newcomer_source;
    int victim;  // the evicted id, -1: the newcomer is refused
  };
  const Case cases[] = {
      {"four sources' keyed streams fill it", {{0, 4, 16, true}}, 200, 0},
      {"one keyed login per source", {{0, 64, 1, true}}, 200, -1},
      {"one waiting stream per source", {{0, 64, 1, false}}, 200, 0},
      {"a waiting stream before a keyed one of that size", {{0, 1, 8, true}, {0, 1, 8, false}, {1, 3, 16, true}}, 200, 8},
      {"the largest source before single waiting ones", {{100, 32, 1, false}, {0, 2, 16, true}}, 200, 32},
      {"a keyed stream to a smaller source", {{0, 31, 2, true}, {100, 2, 1, true}}, 200, 0},
      {"a keyed stream not to a source of its size", {{0, 31, 2, true}, {100, 2, 1, true}}, 100, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UnauthenticatedConnections list;
    std::vector<UnauthenticatedGuard> held;
    for (const auto& g : c.list) {
      for (int s = g.first_source; s < g.first_source + g.sources; ++s) {
        for (int j = 0; j < g.each; ++j) {
          auto in = list.admit(static_cast<int32_t>(held.size()), v4(s));
          ASSERT_TRUE(in);
          if (g.keyed) in->mark_keyed();
          held.push_back(std::move(*in));
        }
      }
    }
    ASSERT_EQ(list.size(), UnauthenticatedConnections::kTotal);
    const auto in = list.admit(1000, v4(c.newcomer_source));
    EXPECT_EQ(in.has_value(), c.victim >= 0);
    for (const auto& g : held) EXPECT_EQ(g.evicted(), g.id() == c.victim) << g.id();
  }
}

// A stranger's flood from a few sources fills the list and evicts its own
// streams; the owner's login, once keyed, and the owner's next stream, from
// a source of its own, keep their places. Each interval logs one line with
// the counts.
TEST(Unauthenticated, AFloodFromFewSourcesEvictsItselfAndIsLoggedOncePerInterval) {
  kmr_common::config::ManualClock clock;
  UnauthenticatedConnections list(clock);
  kmr_common::log::ScopedCapture logs;
  std::vector<UnauthenticatedGuard> flood;
  int next_id = 1000;
  auto flood_once = [&](int streams) {
    for (int i = 0; i < streams; ++i) {
      if (auto g = list.admit(next_id, v4(next_id % 8))) flood.push_back(std::move(*g));
      ++next_id;
      std::erase_if(flood, [](const UnauthenticatedGuard& g) { return g.evicted(); });
    }
  };
  auto owner = list.admit(1, asio::ip::make_address("198.51.100.1"));
  ASSERT_TRUE(owner);
  flood_once(300);
  EXPECT_FALSE(owner->evicted()) << "waiting, but from a source of one";
  owner->mark_keyed();
  flood_once(300);
  EXPECT_FALSE(owner->evicted());
  auto second = list.admit(2, asio::ip::make_address("198.51.100.1"));
  ASSERT_TRUE(second) << "a full list still lets the owner in";
  flood_once(300);
  EXPECT_FALSE(second->evicted());
  EXPECT_LE(list.size(), UnauthenticatedConnections::kTotal);

  EXPECT_EQ(logs.count("pre-login list full"), 1u);
  clock.advance(UnauthenticatedConnections::kReportInterval);
  flood_once(1);
  ASSERT_EQ(logs.count("pre-login list full"), 2u);
  // 901 flood streams and the owner's two: 64 fit, each of the other 838
  // evicted one; the first line told of the first, this one of the rest.
  EXPECT_TRUE(logs.contains(": 1 waiting connections evicted, 0 refused since the last report"));
  EXPECT_TRUE(logs.contains(": 838 waiting connections evicted, 0 refused since the last report"));
}

TEST(Unauthenticated, EvictionFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  UnauthenticatedConnections list;
  std::vector<UnauthenticatedGuard> guards;
  for (int i = 0; i < 64; ++i) guards.push_back(std::move(*list.admit(i, v4(i))));
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await guards[0].wait_evicted();
    woke = true;
  }, asio::detached);
  io.poll();
  std::thread t([&] { EXPECT_TRUE(list.admit(99, v4(99))); });
  t.join();
  io.run();
  EXPECT_TRUE(woke);
}

TEST(Unauthenticated, LoginReleasesTheEntryAndTheGuardCanNoLongerBeEvicted) {
  asio::io_context io;
  UnauthenticatedConnections list;
  auto g = list.admit(1, v4(1));
  ASSERT_TRUE(g);
  g->release();
  EXPECT_TRUE(g->empty());
  EXPECT_EQ(list.size(), 0u);

  // An empty guard's wait never completes; only the other branch of a race ends it.
  using namespace asio::experimental::awaitable_operators;
  bool other = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await (g->wait_evicted() || [&]() -> asio::awaitable<void> { co_return; }());
    other = r.index() == 1;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(other);
}

TEST(Unauthenticated, DroppingAGuardRemovesOnlyItsEntry) {
  UnauthenticatedConnections list;
  auto a = list.admit(1, v4(1));
  auto b = list.admit(2, v4(1));
  a.reset();
  EXPECT_EQ(list.size(), 1u);
  UnauthenticatedGuard moved = std::move(*b);
  b.reset();
  EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace marivolte::server::connection
