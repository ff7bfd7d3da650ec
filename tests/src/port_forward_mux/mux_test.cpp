// The multiplexer against a scripted controlled side: channel ids and the
// table limit, the credit of opened windows, the receive window and its
// updates, refusals and their notices.
#include <gtest/gtest.h>

#include <set>

#include "kmr_common/log/log.hpp"
#include "tests/src/port_forward_mux/mux_fixture.hpp"

namespace marivolte::port_forward_mux::testing {
namespace {

using PC = kmr::PortForwardChannel::UnionCase;
using namespace std::chrono_literals;

class MuxTest : public MuxFixture {
 protected:
  // Opens a channel; its local client's side is kept in `clients_`.
  kmr_common::Status open(kmr_common::Bytes initial = {}) {
    auto [mine, theirs] = socket_pair();
    clients_.push_back(std::move(theirs));
    return PortForwardMux::open_channel(mux_, "127.0.0.1", 8080, std::move(mine), std::move(initial));
  }
  // The ids of the opens seen so far, waiting for `n` of them.
  std::vector<int32_t> opens(size_t n) {
    EXPECT_TRUE(run_until([&] {
      for (auto& r : take_data()) {
        if (r.has_open()) seen_opens_.push_back(r.open().channel_id);
        if (r.has_close()) seen_closes_.push_back(r.close().channel_id);
      }
      return seen_opens_.size() >= n;
    }));
    return seen_opens_;
  }
  void before_teardown() override { clients_.clear(); }
  std::vector<tcp::socket> clients_;
  std::vector<int32_t> seen_opens_, seen_closes_;
};

TEST_F(MuxTest, IdsStartAtOneAndTheTableHoldsAtMost256Channels) {
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(open().ok());
  auto ids = opens(256);
  std::set<int32_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), 256u);
  EXPECT_EQ(*unique.begin(), 1);
  EXPECT_EQ(*unique.rbegin(), 256);
  auto refused = open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many port forward channels");

  // The peer closes one: room for the next, whose id follows on.
  EXPECT_FALSE(mux_->handle_channel_message(close_of(7)));
  EXPECT_FALSE(mux_->has_channel(7));
  ASSERT_TRUE(open().ok());
  EXPECT_EQ(opens(257).back(), 257);
  // The open carries the target and this side's window.
  EXPECT_EQ(mux_->channel_count(), 256u);
}

TEST_F(MuxTest, IdsStillInUseAreSkippedAfterTheCounterWraps) {
  ASSERT_TRUE(open().ok());  // id 1
  mux_->set_next_channel_id(UINT32_MAX);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open().ok());
  EXPECT_EQ(opens(4), (std::vector<int32_t>{1, -1, 0, 2}));
}

TEST_F(MuxTest, AnOpenedWindowAddsOnlyWhatExceedsTheInitialWindow) {
  struct Case {
    uint32_t window;
    uint32_t credit_after;
  };
  // The pump has taken the whole initial credit for a read that waits; the
  // credit never passes 0x40000.
  for (const Case c : {Case{0x40000, 0x30000}, Case{0x10000, 0}, Case{0x8000, 0}, Case{0xFFFFFFFF, 0x40000}}) {
    ASSERT_TRUE(open().ok());
    const int32_t id = opens(seen_opens_.size() + 1).back();
    auto credit = mux_->credit_of(id);
    ASSERT_TRUE(credit);
    ASSERT_TRUE(run_until([&] { return credit->window() == 0; }));
    EXPECT_FALSE(mux_->handle_channel_message(opened(id, true, c.window)));
    EXPECT_EQ(credit->window(), c.credit_after) << c.window;
    // A repeated success adds nothing.
    EXPECT_FALSE(mux_->handle_channel_message(opened(id, true, c.window)));
    EXPECT_EQ(credit->window(), c.credit_after) << c.window;
  }
}

TEST_F(MuxTest, TheWindowHolds4096OneByteRecordsAndThe4097thIsAViolation) {
  kmr_common::log::ScopedCapture logs;
  ASSERT_TRUE(open().ok());
  const int32_t id = opens(1).back();
  // Handled back to back: none of them reached the local client yet.
  for (int i = 0; i < 4096; ++i) ASSERT_FALSE(mux_->handle_channel_message(data(id, 1)));
  EXPECT_TRUE(mux_->has_channel(id));
  EXPECT_FALSE(mux_->handle_channel_message(data(id, 1)));
  EXPECT_FALSE(mux_->has_channel(id));
  EXPECT_TRUE(logs.contains("port forward channel " + std::to_string(id) + " overran its window"));
  // The channel tells the peer it is done with it.
  EXPECT_TRUE(run_until([&] {
    opens(1);
    return !seen_closes_.empty();
  }));
  EXPECT_EQ(seen_closes_, std::vector<int32_t>{id});
  // Later records for the dead id are dropped.
  EXPECT_FALSE(mux_->handle_channel_message(data(id, 1)));
}

TEST_F(MuxTest, CreditIsGivenBackOnceTheWrittenBytesReachTheThreshold) {
  ASSERT_TRUE(open().ok());
  const int32_t id = opens(1).back();
  tcp::socket& client = clients_.back();
  size_t got = 0;
  EXPECT_FALSE(mux_->handle_channel_message(data(id, 65536)));
  EXPECT_FALSE(mux_->handle_channel_message(data(id, 65535)));
  ASSERT_TRUE(run_until([&] {
    got += read_available(client);
    return got == 0x1FFFF;
  }));
  // Nothing yet: an update given back early would come ahead of the one the
  // next byte brings, and that one covers every byte.
  EXPECT_TRUE(take_control().empty());
  EXPECT_FALSE(mux_->handle_channel_message(data(id, 1)));
  std::vector<kmr::PortForwardChannel> updates;
  ASSERT_TRUE(run_until([&] {
    got += read_available(client);
    for (auto& r : take_control()) updates.push_back(r);
    return !updates.empty();
  }));
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_TRUE(updates[0].has_window_update());
  EXPECT_EQ(updates[0].window_update().channel_id, id);
  EXPECT_EQ(updates[0].window_update().add, 0x1FFFFu + 64u);
}

TEST_F(MuxTest, ARefusedChannelClosesItsClientAndSendsNoClose) {
  ASSERT_TRUE(open().ok());
  const int32_t id = opens(1).back();
  auto notice = mux_->handle_channel_message(opened(id, false, 0, "Port forward target not authorized"));
  EXPECT_EQ(notice, std::optional<std::string>("Port forward target not authorized"));
  EXPECT_FALSE(mux_->has_channel(id));
  // The local client sees its connection end.
  tcp::socket& client = clients_.back();
  bool ended = false;
  std::vector<uint8_t> buf(16);
  client.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t) { ended = ec.failed(); });
  // The channel lets go of the client's socket only after its close, if it
  // sent one, was queued.
  ASSERT_TRUE(run_until([&] { return ended; }));
  opens(1);
  EXPECT_TRUE(seen_closes_.empty());
  EXPECT_EQ(mux_->channel_count(), 0u);
}

TEST_F(MuxTest, ARefusalTextIsShownOncePerTenQuietSecondsAndAtMostEightTexts) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(open().ok());
  opens(16);
  auto refuse = [&](int32_t id, std::string text) { return mux_->handle_channel_message(opened(id, false, 0, text)); };
  EXPECT_EQ(refuse(1, "A"), std::optional<std::string>("A"));
  clock_.advance(5s);
  EXPECT_EQ(refuse(2, "A"), std::nullopt);  // and now counts from here
  clock_.advance(9s);
  EXPECT_EQ(refuse(3, "A"), std::nullopt);
  clock_.advance(10s);
  EXPECT_EQ(refuse(4, "A"), std::optional<std::string>("A"));
  // No text, or an id not in the table: nothing.
  EXPECT_EQ(refuse(5, ""), std::nullopt);
  EXPECT_EQ(refuse(1000, "B"), std::nullopt);
  // Seven more texts fit beside "A"; the ninth does not.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(refuse(6 + i, "T" + std::to_string(i)), std::optional<std::string>("T" + std::to_string(i)));
  }
  EXPECT_EQ(refuse(13, "late"), std::nullopt);
  clock_.advance(10s);
  EXPECT_EQ(refuse(14, "late"), std::optional<std::string>("late"));
}

TEST_F(MuxTest, ShutdownStopsEveryChannelWithoutACloseAndLaterOpensFail) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open().ok());
  opens(3);
  mux_->shutdown();
  ASSERT_TRUE(run_until([&] {
    size_t ended = 0;
    for (auto& c : clients_) {
      boost::system::error_code ec;
      std::vector<uint8_t> b(1);
      c.non_blocking(true);
      c.read_some(asio::buffer(b), ec);
      if (ec == asio::error::eof) ++ended;
    }
    return ended == clients_.size();
  }));
  opens(3);  // any close was queued before its channel let go of its client
  EXPECT_TRUE(seen_closes_.empty());
  auto late = open();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "port forward tunnel is gone");
}

}  // namespace
}  // namespace marivolte::port_forward_mux::testing
