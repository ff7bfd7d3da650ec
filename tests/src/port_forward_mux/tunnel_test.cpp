// The tunnel loop against a scripted controlled side on the other end of a
// loopback stream: silence, the peer's close reason, delay probes, malformed
// frames, the end of the listener (with the KCP farewell), and window
// updates overtaking queued data.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "port_forward_mux/tunnel.hpp"
#include "protocol/misc_rules.hpp"
#include "tests/src/port_forward/forward_session.hpp"
#include "tests/src/port_forward_mux/mux_fixture.hpp"

namespace marivolte::port_forward_mux::testing {
namespace {

using namespace std::chrono_literals;
using port_forward::testing::ForwardSession;

class TunnelTest : public MuxFixture {
 protected:
  // Starts run_tunnel over a loopback stream whose other end the test reads.
  // `peer_reads` false: the peer reads nothing until read_peer is spawned,
  // over small socket buffers that fill soon.
  void start(bool kcp = false, bool peer_reads = true) {
    auto [mine, theirs] = socket_pair();
    if (!peer_reads) {
      mine.set_option(asio::socket_base::send_buffer_size(4096));
      theirs.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    auto ours = kmr_common::FramedStream::from_socket(std::move(mine), timers_);
    auto peer = kmr_common::FramedStream::from_socket(std::move(theirs));
    ASSERT_TRUE(ours.ok() && peer.ok());
    peer_.emplace(kmr_common::Stream(std::move(peer).value()));
    signals_.state.replace(TunnelState::multiplexed(mux_));
    std::optional<client::KcpHandle> handle;
    if (kcp) handle.emplace();
    TunnelParts parts{std::move(local_),
                      std::move(handle),
                      kmr_common::Stream(std::move(ours).value()),
                      mux_,
                      std::move(queues_.second),
                      session_,
                      signals_.listener_alive.subscribe(),
                      signals_.state};
    done_ = asio::co_spawn(io_, run_tunnel(std::move(parts), TunnelEnv{&timers_, &clock_}), asio::use_future);
    if (peer_reads) asio::co_spawn(io_, read_peer(), asio::detached);
  }
  asio::awaitable<void> read_peer() {
    for (;;) {
      auto f = co_await peer_->next();
      if (!f.ok() || !*f) {
        peer_ended_ = true;
        co_return;
      }
      auto m = kmr::Message::parse_from_bytes(**f);
      if (m.ok()) from_tunnel_.push_back(std::move(m).value());
    }
  }
  void peer_send(const kmr::Message& m) {
    asio::co_spawn(io_, [this, m]() -> asio::awaitable<void> { (void)co_await peer_->send(m); }, asio::detached);
  }
  void before_teardown() override {
    signals_.listener_alive = WatchSender<bool>(true);
    // The tunnel's end closes the stream; the peer's reader then ends too.
    if (done_.valid()) run_until([&] { return ended() && peer_ended_; });
  }
  bool ended() { return done_.valid() && done_.wait_for(0s) == std::future_status::ready; }
  // Opens one channel and waits for its open at the peer.
  tcp::socket open_one() {
    auto [mine, theirs] = socket_pair();
    EXPECT_TRUE(PortForwardMux::open_channel(mux_, "h", 1, std::move(mine), {}).ok());
    EXPECT_TRUE(run_until([&] { return !from_tunnel_.empty(); }));
    return std::move(theirs);
  }
  size_t closes() const {
    size_t n = 0;
    for (const auto& m : from_tunnel_) n += m.has_port_forward_channel() && m.port_forward_channel().has_close();
    return n;
  }

  // The channels' runtime of the next start(); none: the test's own.
  std::shared_ptr<LocalRuntime> local_;
  kmr_common::ManualTimers timers_;
  kmr_common::log::ScopedCapture logs_;
  std::shared_ptr<ForwardSession> session_ = std::make_shared<ForwardSession>("123");
  TunnelSignals signals_ = new_tunnel_signals();
  std::optional<kmr_common::Stream> peer_;
  std::vector<kmr::Message> from_tunnel_;
  bool peer_ended_ = false;
  std::future<void> done_;
};

TEST_F(TunnelTest, EighteenSilentSecondsEndTheTunnelWithoutChannelCloses) {
  start();
  tcp::socket client = open_one();
  ASSERT_TRUE(run_until([&] { return timers_.pending() > 0; }));
  const size_t waits = timers_.pending();
  clock_.advance(17s);
  timers_.advance(17000ms);
  EXPECT_EQ(timers_.pending(), waits) << "a wait ended at 17 s";
  EXPECT_FALSE(ended());
  clock_.advance(1s);
  timers_.advance(1000ms);
  ASSERT_TRUE(run_until([&] { return ended() && peer_ended_; }));
  EXPECT_TRUE(logs_.contains("port forward tunnel ended: timeout or reset by the peer"));
  EXPECT_EQ(signals_.state.get().kind, TunnelState::Kind::kNone);
  EXPECT_EQ(closes(), 0u);
  EXPECT_EQ(mux_->channel_count(), 0u);
  auto [mine, theirs] = socket_pair();
  auto late = PortForwardMux::open_channel(mux_, "h", 1, std::move(mine), {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "port forward tunnel is gone");
}

TEST_F(TunnelTest, AFrameRestartsTheSilenceLimit) {
  start();
  clock_.advance(17s);
  timers_.advance(17000ms);
  kmr::Message probe;
  probe.mut_test_delay().time = 42;
  peer_send(probe);
  ASSERT_TRUE(run_until([&] { return !from_tunnel_.empty(); }));
  // The probe goes back unchanged and reaches the quality display.
  EXPECT_TRUE(from_tunnel_[0].has_test_delay());
  EXPECT_EQ(from_tunnel_[0].test_delay().time, 42);
  EXPECT_EQ(session_->qualities(), 1u);
  ASSERT_TRUE(run_until([&] { return timers_.pending() > 0; }));
  const size_t waits = timers_.pending();
  clock_.advance(17s);
  timers_.advance(17000ms);
  EXPECT_EQ(timers_.pending(), waits) << "a wait ended 17 s after the probe";
  EXPECT_FALSE(ended());
}

TEST_F(TunnelTest, AProbeFloodAgainstAPeerThatDoesNotReadKeepsOnlyTheNewestWaiting) {
  start(false, false);
  constexpr int64_t kProbes = 100000;
  bool flooded = false;
  asio::co_spawn(io_, [this, &flooded]() -> asio::awaitable<void> {
    kmr::Message probe;
    for (int64_t i = 1; i <= kProbes; ++i) {
      probe.mut_test_delay().time = i;
      (void)co_await peer_->send(probe);
    }
    flooded = true;
  }, asio::detached);
  // The tunnel reads all that the socket holds while its answers wait for the peer.
  ASSERT_TRUE(run_until([&] { return flooded; }));
  drain();
  asio::co_spawn(io_, read_peer(), asio::detached);
  ASSERT_TRUE(run_until([&] {
    return !from_tunnel_.empty() && from_tunnel_.back().test_delay().time == kProbes;
  }));
  // What the socket buffers held, plus the few newest: not one answer per probe.
  EXPECT_LT(from_tunnel_.size(), static_cast<size_t>(kProbes));
  // And no older answer after the newest: the next probe's answer follows it.
  kmr::Message last;
  last.mut_test_delay().time = kProbes + 1;
  peer_send(last);
  ASSERT_TRUE(run_until([&] { return from_tunnel_.back().test_delay().time == kProbes + 1; }));
  EXPECT_EQ(from_tunnel_[from_tunnel_.size() - 2].test_delay().time, kProbes);
}

TEST_F(TunnelTest, ThePeersCloseReasonEndsItAndMalformedFramesDoNot) {
  start();
  asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
    (void)co_await peer_->send_raw(kmr_common::Bytes::from_string("\xff\xff not a message"));
  }, asio::detached);
  // A probe behind it comes back: the tunnel read past the bad frame.
  kmr::Message probe;
  probe.mut_test_delay().time = 7;
  peer_send(probe);
  ASSERT_TRUE(run_until([&] { return !from_tunnel_.empty(); }));
  EXPECT_EQ(from_tunnel_[0].test_delay().time, 7);
  EXPECT_FALSE(ended());
  peer_send(protocol::close_reason_message("bye"));
  ASSERT_TRUE(run_until([&] { return ended(); }));
  EXPECT_TRUE(logs_.contains("port forward tunnel ended: closed by peer: bye"));
}

TEST_F(TunnelTest, RefusalsAreShownInABox) {
  start();
  tcp::socket client = open_one();
  kmr::Message m;
  m.set_port_forward_channel(opened(1, false, 0, "Too many port forward channels"));
  peer_send(m);
  ASSERT_TRUE(run_until([&] { return !session_->boxes().empty(); }));
  EXPECT_EQ(session_->boxes()[0], (port_forward::testing::Box{"error", "Error", "Too many port forward channels"}));
}

TEST_F(TunnelTest, TheListenersEndClosesTheWindowWithAFarewellOnlyOverKcp) {
  for (bool kcp : {false, true}) {
    SCOPED_TRACE(kcp);
    queues_ = make_tunnel_queues(io_.get_executor());
    mux_ = PortForwardMux::create(queues_.first, clock_);
    signals_ = new_tunnel_signals();
    from_tunnel_.clear();
    peer_ended_ = false;
    start(kcp);
    signals_.listener_alive = WatchSender<bool>(true);  // the old sender is gone
    if (kcp) {
      ASSERT_TRUE(run_until([&] { return !from_tunnel_.empty(); }));
      ASSERT_TRUE(from_tunnel_[0].has_misc());
      EXPECT_EQ(from_tunnel_[0].misc().close_reason(), "kcp");
      drain();
      EXPECT_FALSE(ended());  // the 30 ms pause
      timers_.advance(30ms);
    }
    ASSERT_TRUE(run_until([&] { return ended(); }));
    EXPECT_EQ(logs_.count("port forward tunnel ended: window closed"), kcp ? 2u : 1u);
    if (!kcp) {
      // The peer sees the stream end after anything the tunnel sent.
      ASSERT_TRUE(run_until([&] { return peer_ended_; }));
      EXPECT_TRUE(from_tunnel_.empty());
    }
  }
}

TEST_F(TunnelTest, WindowUpdatesOvertakeQueuedData) {
  // 128 data records fill the queue before the tunnel runs.
  for (int i = 0; i < 128; ++i) {
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      kmr::Message m;
      m.set_port_forward_channel(data(1, 1000));
      (void)co_await queues_.first.send(std::move(m));
    }, asio::detached);
  }
  drain();
  kmr::PortForwardWindowUpdate u;
  u.channel_id = 1;
  u.add = 0x20000;
  kmr::PortForwardChannel r;
  r.set_window_update(std::move(u));
  kmr::Message m;
  m.set_port_forward_channel(std::move(r));
  ASSERT_TRUE(queues_.first.send_now(std::move(m)).ok());
  start();
  ASSERT_TRUE(run_until([&] { return from_tunnel_.size() >= 129; }));
  size_t at = 0;
  for (size_t i = 0; i < from_tunnel_.size(); ++i) {
    if (from_tunnel_[i].port_forward_channel().has_window_update()) at = i;
  }
  EXPECT_LT(at, 64u);
}

TEST_F(TunnelTest, SendsWaitingForRoomFailWhenTheQueuesClose) {
  std::vector<std::optional<kmr_common::Status>> results(130);
  for (auto& r : results) {
    asio::co_spawn(io_, [this, &r]() -> asio::awaitable<void> {
      kmr::Message m;
      m.set_port_forward_channel(data(1, 10));
      r = co_await queues_.first.send(std::move(m));
    }, asio::detached);
  }
  drain();
  EXPECT_FALSE(results[128] || results[129]);  // the queue holds 128
  queues_.second.close();
  ASSERT_TRUE(run_until([&] { return results[128] && results[129]; }));
  for (size_t i : {128u, 129u}) {
    ASSERT_FALSE(results[i]->ok());
    EXPECT_EQ(results[i]->error(), "tunnel writer gone");
  }
}

TEST_F(TunnelTest, ChannelsOnTheirOwnRuntimeCarryTheBytesInOrderAndStopAtTheEnd) {
  local_ = LocalRuntime::start();
  mux_ = PortForwardMux::create(queues_.first, clock_, local_->executor());
  start();
  tcp::socket client = open_one();
  kmr::Message answer;
  answer.set_port_forward_channel(opened(1, true, 0x40000));
  peer_send(answer);
  // More than one read buffer's worth and a ragged tail, in a pattern that
  // shows any record out of order or any buffer reused too early.
  std::vector<uint8_t> sent(3 * 65536 + 1234);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>((i * 131) ^ (i >> 16));
  asio::async_write(client, asio::buffer(sent), [](boost::system::error_code, size_t) {});
  std::vector<uint8_t> got;
  size_t seen = 0;
  ASSERT_TRUE(run_until([&] {
    for (; seen < from_tunnel_.size(); ++seen) {
      const auto& m = from_tunnel_[seen];
      if (!m.has_port_forward_channel() || !m.port_forward_channel().has_data()) continue;
      const auto& d = m.port_forward_channel().data().data;
      EXPECT_LE(d.size(), 65536u);
      got.insert(got.end(), d.begin(), d.end());
    }
    return got.size() >= sent.size();
  }));
  EXPECT_EQ(got, sent);

  // The listener's end stops the channel: no close, and its client sees the end.
  signals_.listener_alive = WatchSender<bool>(true);
  ASSERT_TRUE(run_until([&] { return ended() && peer_ended_; }));
  EXPECT_EQ(closes(), 0u);
  std::array<uint8_t, 16> rest{};
  boost::system::error_code ec;
  (void)client.read_some(asio::buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace marivolte::port_forward_mux::testing
