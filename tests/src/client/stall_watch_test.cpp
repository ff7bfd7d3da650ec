// The status tick's stall watches through the real session loop, over real
// loopback legs: a WebRTC data channel that stays open but brings no bytes,
// and a KCP connection whose peer goes silent (no data, no keep-alive
// answers). The loop's time and the KCP layer's time are both moved by hand.
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "client/kcp_leg.hpp"
#include "kcp-sys/kcp_stream.hpp"
#include "kmr_common/transport/webrtc/ice_servers.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"
#include "tests/kmr_common/transport/webrtc/webrtc_peer.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "tests/fakes/stun/stun_server.hpp"
#include "tests/kcp-sys/manual_timer_clock.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/client/loop_fixture.hpp"

namespace marivolte::client::testing {
namespace {

using asio::ip::udp;
using kmr_common::testing::run;
using kmr_common::testing::run_until;
namespace webrtc = kmr_common::webrtc;

const Box kStoppedBox{"restarting-show", "Connecting...", "Connection in progress. Please wait.", ""};

kmr::Message cursor_frame() {
  kmr::Message m;
  m.set_cursor_id(7);
  return m;
}

class StallWatchTest : public LoopTest {
 protected:
  void TearDown() override {
    if (loop_ && !ended_) {
      // A run that did not end (a failed case): its close drains a WebRTC
      // stream for 1 s and pauses 30 ms after the "kcp" reason.
      command(SessionCommand::Close{});
      advance(kCloseDrain);
      advance(kCloseDrain);
    }
    pump();
    EXPECT_TRUE(!loop_ || ended_);
    loop_.reset();
    rtc_peer_.reset();
    for (auto& s : made_) s.close_in_background();
    for (auto& s : made_) {
      auto down = kmr_common::testing::start(io_, [](webrtc::WebRtcStream rtc) -> asio::awaitable<bool> {
        co_await rtc.wait_closed();
        co_return true;
      }(s));
      EXPECT_TRUE(run_until(io_, [&] { return down.done(); })) << "a session did not close";
    }
    made_.clear();
    kcp_peer_stream_.reset();
    kcp_peer_.reset();
    kcp_clock_->clear();
    // The loop ran on a leg of its own: the fixture's spare stream ends here,
    // and with it the fixture's reader.
    loop_side_.reset();
    pump();
    LoopTest::TearDown();
  }

  // An offering and an answering session over loopback candidates; the
  // loop gets the offering side, the test keeps the answering one.
  void open_webrtc() {
    auto stun = veltrano::fakes::StunServer::start("127.0.0.1");
    ASSERT_TRUE(stun.ok()) << stun.error();
    stun_ = std::move(stun).value();
    webrtc::WebRtcSettings s;
    s.ice_servers = webrtc::parse_ice_servers(stun_->url());
    auto offer = run(io_, webrtc::WebRtcStream::make("", 0, false, s));
    ASSERT_TRUE(offer.ok()) << offer.error();
    made_.push_back(offer->clone_handle());
    auto answer = run(io_, webrtc::WebRtcStream::make(offer->local_endpoint(), 0, false, s));
    ASSERT_TRUE(answer.ok()) << answer.error();
    made_.push_back(answer->clone_handle());
    ASSERT_TRUE(run(io_, offer->set_remote_sdp(answer->local_endpoint())).ok());
    trickle(*offer, *answer);
    trickle(*answer, *offer);
    ASSERT_TRUE(run(io_, offer->wait_connected(0)).ok());
    rtc_loop_side_.emplace(offer->clone_handle());
    rtc_peer_.emplace(std::move(answer).value());
    ConnectOutcome o{std::nullopt, kmr_common::Stream(std::move(offer).value()), "WebRTC", true, std::nullopt, 0, "",
                     false};
    outcome_.emplace(std::move(o));
  }
  void trickle(webrtc::WebRtcStream& from, webrtc::WebRtcStream& to) {
    ASSERT_TRUE(webrtc::testing::trickle_candidates(io_.get_executor(), from, to));
  }
  // One frame from the answering side, waited for until the loop read it.
  void rtc_peer_sends() {
    const uint64_t before = rtc_loop_side_->received_bytes();
    const kmr::Message m = cursor_frame();
    auto sent = run(io_, rtc_peer_->send(m));
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_TRUE(run_until(io_, [&] { return rtc_loop_side_->received_bytes() > before; }));
  }

  // The loop's leg from connect_kcp, the peer's from the controlled side's
  // accept (punch confirmed with its own data, then the KCP handshake).
  void open_kcp() {
    auto ours = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto theirs = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    theirs->connect(ours->local_endpoint());
    KcpLegEnv env;
    env.timers = &timers_;
    env.clock = &clock_;
    env.kcp_clock = kcp_clock_;
    auto punched = kmr_common::testing::start(
        io_, rendezvous_link::udp_punch(theirs, true, protocol::system_random(), timers_, clock_));
    auto leg = kmr_common::testing::start(
        io_, connect_kcp(ours, kmr_common::SocketAddr::from(theirs->local_endpoint()), 3000, env));
    ASSERT_TRUE(run_until(io_, [&] { return punched.done(); }));
    ASSERT_TRUE(punched.value().ok()) << punched.value().error();
    ASSERT_TRUE(punched.value()->has_value());
    auto accepted = kmr_common::testing::start(
        io_, kcp_sys::KcpStream::accept(theirs, std::chrono::seconds(3), **punched.value(), kcp_clock_));
    ASSERT_TRUE(run_until(io_, [&] { return leg.done() && accepted.done(); }));
    ASSERT_TRUE(leg.value().ok()) << leg.value().error();
    ASSERT_TRUE(accepted.value().ok()) << accepted.value().error();
    kcp_peer_.emplace(std::move(accepted.value()).value());
    kcp_peer_stream_.emplace(kcp_sys::make_kcp_peer_stream(
        std::move(kcp_peer_->stream), kmr_common::SocketAddr::from(theirs->local_endpoint())));
    KcpLeg l = std::move(leg.value()).value();
    kcp_endpoint_ = l.kcp.endpoint.get();
    kcp_conn_ = l.kcp.conn;
    ConnectOutcome o{std::move(l.kcp), std::move(l.stream), "UDP", true, std::nullopt, 0, "", false};
    outcome_.emplace(std::move(o));
  }
  // Both clocks move one second: the KCP layer's first (keep-alives and
  // their answers), then the loop's (one status tick).
  void kcp_second() {
    kcp_clock_->run_for(io_, std::chrono::seconds(1));
    pump();
    advance(1s);
  }

  std::unique_ptr<veltrano::fakes::StunServer> stun_;
  std::vector<webrtc::WebRtcStream> made_;
  std::optional<webrtc::WebRtcStream> rtc_loop_side_;
  std::optional<kmr_common::Stream> rtc_peer_;
  std::shared_ptr<kcp_sys::testing::ManualTimerClock> kcp_clock_ =
      std::make_shared<kcp_sys::testing::ManualTimerClock>();
  std::optional<kcp_sys::KcpPeerStream> kcp_peer_;
  std::optional<kmr_common::Stream> kcp_peer_stream_;
  kcp_sys::KcpEndpoint* kcp_endpoint_ = nullptr;  // owned by the loop's outcome
  kcp_sys::ConnId kcp_conn_{};
  std::optional<kmr_common::Result<ConnectOutcome>> outcome_;
};

// Bytes every second keep the channel alive; once they stop, the open
// channel counts as stalled at the first tick more than 2 whole seconds
// after the first tick that saw no new byte.
TEST_F(StallWatchTest, AnOpenWebRtcChannelWithoutBytesEndsTheRunAfterMoreThanTwoSeconds) {
  open_webrtc();
  ASSERT_TRUE(outcome_);
  start(true, std::nullopt, std::move(outcome_));
  for (int i = 0; i < 6; ++i) {
    rtc_peer_sends();
    advance(1s);
  }
  EXPECT_FALSE(ended_) << "a peer that sends every second is not stalled";
  seconds(3);  // the first of them starts the stall; 2 s is not more than 2
  EXPECT_FALSE(ended_);
  EXPECT_TRUE(session_->boxes.empty());
  seconds(1);
  ASSERT_TRUE(ended_);
  EXPECT_EQ(session_->boxes, (std::vector<Box>{kStoppedBox}));
  EXPECT_EQ(session_->attempt.status, AttemptStatus::kDisconnected);
}

// A byte after a stall began starts the count over.
TEST_F(StallWatchTest, ABytesArrivalResetsTheWebRtcStall) {
  open_webrtc();
  ASSERT_TRUE(outcome_);
  start(true, std::nullopt, std::move(outcome_));
  seconds(2);
  rtc_peer_sends();
  seconds(4);  // the change, then the stall's start and 2 s
  EXPECT_FALSE(ended_);
  seconds(1);
  EXPECT_TRUE(ended_);
  EXPECT_EQ(session_->boxes, (std::vector<Box>{kStoppedBox}));
}

// A peer that sends no frames but answers the keep-alives is alive; one that
// is gone (its endpoint dropped, no FIN) ends the run at the first tick where
// the connection has heard nothing for more than 7 whole seconds.
TEST_F(StallWatchTest, AKcpPeerThatGoesSilentEndsTheRunAfterMoreThanSevenSeconds) {
  open_kcp();
  ASSERT_TRUE(outcome_);
  start(true, std::nullopt, std::move(outcome_));
  for (int i = 0; i < 12; ++i) kcp_second();
  ASSERT_FALSE(ended_) << "keep-alive answers count as heard";
  ASSERT_LT(*kcp_endpoint_->last_packet_elapsed(kcp_conn_), std::chrono::seconds(3));

  kcp_peer_stream_.reset();
  kcp_peer_.reset();  // endpoint and I/O gone at once: nothing answers any more
  pump();
  int ticks = 0;
  bool stopped = false;
  while (!stopped && ticks < 12) {
    const auto heard = *kcp_endpoint_->last_packet_elapsed(kcp_conn_);
    const bool due = std::chrono::floor<std::chrono::seconds>(heard + std::chrono::seconds(1)) > kKcpSilenceLimit;
    kcp_second();
    ++ticks;
    stopped = !session_->boxes.empty();
    ASSERT_EQ(stopped, due) << "silent for " << std::chrono::duration_cast<std::chrono::milliseconds>(heard).count()
                            << " ms before this tick";
  }
  ASSERT_TRUE(stopped);
  EXPECT_GE(ticks, 6);  // the last answer came at most 2 s before the peer went
  EXPECT_EQ(session_->boxes, (std::vector<Box>{kStoppedBox}));
  // The "kcp" close reason and its pause come before the end.
  EXPECT_FALSE(ended_);
  advance(kKcpClosePause);
  EXPECT_TRUE(ended_);
  EXPECT_EQ(session_->attempt.status, AttemptStatus::kDisconnected);
}

}  // namespace
}  // namespace marivolte::client::testing
