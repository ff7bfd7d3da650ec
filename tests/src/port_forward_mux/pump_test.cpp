// The local-to-tunnel pump's credit rules, the close decision, and the
// fair wait that every loop of the tunnel uses.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "port_forward_mux/channel.hpp"
#include "port_forward_mux/fair_race.hpp"
#include "tests/src/port_forward_mux/mux_fixture.hpp"

namespace marivolte::port_forward_mux::testing {
namespace {

class PumpTest : public MuxFixture {};

TEST_F(PumpTest, CreditBelow64ReadsNothingAndARecordCostsAtLeast64) {
  struct Case {
    uint32_t credit;      // before the local client's 10 bytes
    uint32_t topped_up;   // added once nothing was read
    uint32_t left_after;  // when the pump is stopped after the record
  };
  for (const Case c : {Case{63, 1, 0}, Case{65536, 0, 65472}, Case{100, 0, 36}}) {
    auto credit = std::make_shared<MuxChannel>(io_.get_executor());
    (void)credit->take();
    credit->add_window(c.credit);
    auto [mine, theirs] = socket_pair();
    auto local = std::make_shared<tcp::socket>(std::move(mine));
    auto stop = client::StopSignal::make(io_.get_executor());
    auto done = asio::co_spawn(io_, pump_local_to_tunnel(local, {}, credit, queues_.first, 9, stop), asio::use_future);
    asio::write(theirs, asio::buffer("0123456789", 10));
    drain();  // the bytes wait on the pump's socket: it may read them now
    if (c.topped_up != 0) {
      EXPECT_TRUE(take_data().empty()) << c.credit;
      credit->add_window(c.topped_up);
    }
    std::vector<kmr::PortForwardChannel> sent;
    ASSERT_TRUE(run_until([&] {
      for (auto& r : take_data()) sent.push_back(r);
      return !sent.empty();
    }));
    ASSERT_TRUE(sent[0].has_data());
    EXPECT_EQ(sent[0].data().channel_id, 9);
    EXPECT_EQ(sent[0].data().data.view(), "0123456789");
    stop->fire();
    ASSERT_TRUE(run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(done.get(), ChannelEnd::kCancelled);
    EXPECT_EQ(credit->window(), c.left_after) << c.credit;
  }
}

TEST_F(PumpTest, BytesReadDuringTheLoginGoFirstWithinTheCredit) {
  auto credit = std::make_shared<MuxChannel>(io_.get_executor());
  auto [mine, theirs] = socket_pair();
  auto local = std::make_shared<tcp::socket>(std::move(mine));
  auto stop = client::StopSignal::make(io_.get_executor());
  std::vector<uint8_t> early(100000, 'e');
  auto done = asio::co_spawn(io_, pump_local_to_tunnel(local, kmr_common::Bytes(std::move(early)), credit,
                                                       queues_.first, 3, stop),
                             asio::use_future);
  asio::write(theirs, asio::buffer("late", 4));
  std::vector<kmr::PortForwardChannel> sent;
  ASSERT_TRUE(run_until([&] {
    for (auto& r : take_data()) sent.push_back(r);
    return !sent.empty();
  }));
  // Only the initial window's worth goes before the peer grants more.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data().data.size(), 65536u);
  credit->add_window(0x30000);
  ASSERT_TRUE(run_until([&] {
    for (auto& r : take_data()) sent.push_back(r);
    return sent.size() >= 3;
  }));
  EXPECT_EQ(sent[1].data().data.size(), 100000u - 65536u);
  EXPECT_EQ(sent[2].data().data.view(), "late");
  theirs.close();
  ASSERT_TRUE(run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(done.get(), ChannelEnd::kLocalEof);
}

TEST(CloseDue, OnlyAnEndThatThePeerDoesNotKnowOfIsTold) {
  using E = ChannelEnd;
  struct Case {
    E first, second;
    bool due;
  };
  for (const Case c : {Case{E::kLocalEof, E::kCancelled, true}, Case{E::kCancelled, E::kLocalEof, true},
                       Case{E::kPeerClosed, E::kCancelled, false}, Case{E::kViolation, E::kCancelled, true},
                       Case{E::kCancelled, E::kCancelled, false}, Case{E::kTunnelGone, E::kLocalEof, false},
                       Case{E::kLocalEof, E::kTunnelGone, false}}) {
    EXPECT_EQ(close_due(c.first, c.second), c.due)
        << channel_end_name(c.first) << " / " << channel_end_name(c.second);
  }
}

TEST(FairRace, EveryReadyBranchWinsItsShare) {
  asio::io_context io;
  FairOrder order(7);
  int wins[3] = {0, 0, 0};
  auto ready = []() -> asio::awaitable<void> { co_return; };
  auto never = []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  const std::vector<Branch> branches{ready, ready, never};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 400; ++i) ++wins[co_await fair_race(branches, order)];
  }, asio::detached);
  io.run();
  EXPECT_GT(wins[0], 120);
  EXPECT_GT(wins[1], 120);
  EXPECT_EQ(wins[2], 0);
}

}  // namespace
}  // namespace marivolte::port_forward_mux::testing
