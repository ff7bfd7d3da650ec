#include "server/connection/unauthenticated.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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
  EXPECT_FALSE(list.admit(200, asio::ip::make_address("192.0.2.7")));
  // The mapped form is another address; it finds the list full and evicts.
  EXPECT_FALSE(list.admit(201, asio::ip::make_address("::ffff:192.0.2.7")));
  for (auto& g : guards) {
    ASSERT_FALSE(g.empty());
  }
}

TEST(Unauthenticated, FullListEvictsTheOldestAndAdmitsOnceItLeft) {
  asio::io_context io;
  UnauthenticatedConnections list;
  std::vector<UnauthenticatedGuard> guards;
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

  // The 65th is refused and makes the oldest leave.
  EXPECT_FALSE(list.admit(64, v4(64)));
  io.poll();
  EXPECT_TRUE(oldest_evicted);
  EXPECT_FALSE(second_evicted);
  // Still full until the evicted connection closes.
  EXPECT_FALSE(list.admit(65, v4(65)));
  guards.erase(guards.begin());
  EXPECT_EQ(list.size(), 63u);
  auto g = list.admit(66, v4(66));
  ASSERT_TRUE(g);
  EXPECT_FALSE(second_evicted);
  io.stop();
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
  std::thread t([&] { EXPECT_FALSE(list.admit(99, v4(99))); });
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
