// Receive time-outs on every kind of Stream: after a time-out the stream
// still carries frames, and a frame in flight when the time runs out is read
// afterwards (once, so a keyed stream's counter stays in step). Each client
// talks to an echo peer over loopback; its time-outs run on a manual clock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kcp-sys/kcp_stream.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/tls.hpp"
#include "kmr_common/transport/webrtc/ice_servers.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"
#include "tests/kmr_common/transport/webrtc/webrtc_peer.hpp"
#include "kmr_common/transport/ws_stream.hpp"
#include "test_io.hpp"
#include "tests/fakes/stun/stun_server.hpp"
#include "tests/fakes/transport/ws_server.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using testing::run;
using testing::run_until;
using testing::start;

// Each value runs the whole suite once. A new one needs a case in kind_name(), one in SetUp() and
// an entry in the list at the end.
enum class Kind { Tcp, WebSocket, WebRtc, Kcp };

// The result becomes part of the test name, so it has to be unique and made of letters, digits or
// underscores.
std::string kind_name(const ::testing::TestParamInfo<Kind>& k) {
  switch (k.param) {
    case Kind::Tcp: return "Tcp";
    case Kind::WebSocket: return "WebSocket";
    case Kind::WebRtc: return "WebRtc";
    case Kind::Kcp: return "Kcp";
  }
  return "?";
}

// Version 0 seals both directions alike, so an unkeyed echo of a sealed frame
// opens on the sender: the client's receive counter is checked on every frame.
void key_v0(Stream& s) {
  std::array<uint8_t, 32> k{};
  k.fill(0x42);
  KeyExchangeTranscript t;
  t.first_public_key.assign(32, 1);
  t.second_public_key.assign(32, 2);
  t.offered_version = 0;
  t.version = 0;
  ASSERT_TRUE(s.set_key_for_version(SecretKey32(k), true, t).ok());
}

// Sends back every frame as it came, until the stream ends.
asio::awaitable<void> echo(Stream s) {
  // The stream is a by-value parameter and so lives in the coroutine frame: leaving the loop, on
  // an error or on the empty result that marks the end, also destroys this end of the connection.
  for (;;) {
    auto f = co_await s.next();
    if (!f.ok() || !f->has_value()) co_return;
    auto st = co_await s.send_bytes(std::move(**f));
    if (!st.ok()) co_return;
  }
}

// SetUp() leaves a connected client in client_, with its time-outs on timers_ and an echoing peer
// behind it. Everything runs on io_, which moves only while a test drives it through run(),
// start() with run_until(), or a similar helper.
class StreamTimeoutTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // These settings and the TLS cache outlive a single test, so they are reset to keep one case
    // from affecting the next.
    config::settings_override_map().clear();
    reset_tls_cache();
    switch (GetParam()) {
      case Kind::Tcp: return open_tcp();
      case Kind::WebSocket: return open_ws();
      case Kind::WebRtc: return open_webrtc();
      case Kind::Kcp: return open_kcp();
    }
  }

  void TearDown() override {
    client_.reset();
    // Closing is requested for all sessions before any is waited for, so the two ends of a pair
    // can shut down together.
    for (auto& s : made_) s.close_in_background();
    for (auto& s : made_) {
      // The stream is passed as an argument, not captured. A coroutine copies its parameters into
      // its frame, whereas captures would vanish with this temporary lambda before the coroutine
      // resumes.
      auto down = start(io_, [](webrtc::WebRtcStream rtc) -> asio::awaitable<bool> {
        co_await rtc.wait_closed();
        co_return true;
      }(s));
      EXPECT_TRUE(run_until(io_, [&] { return down.done(); })) << "a session did not close";
    }
    made_.clear();
    kcp_client_.reset();
    kcp_server_.reset();
    ws_server_.reset();
    config::settings_override_map().clear();
  }

  void open_tcp() {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket accepted(io_);
    bool got = false;
    acc.async_accept(accepted, [&](boost::system::error_code ec) { got = !ec; });
    tcp::socket sock(io_);
    sock.connect(acc.local_endpoint());
    ASSERT_TRUE(run_until(io_, [&] { return got; }));
    auto server = FramedStream::from_socket(std::move(accepted));
    ASSERT_TRUE(server.ok());
    asio::co_spawn(io_, echo(Stream(std::move(server).value())), asio::detached);
    // The peer above keeps its default timers. timed_out_receive() waits for exactly one pending
    // timer, so a timer of the peer on the same clock would upset it.
    auto client = FramedStream::from_socket(std::move(sock), timers_);
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
  }

  void open_ws() {
    ws_server_ = std::make_unique<kmr_fakes::WsServer>(kmr_fakes::WsServerOptions{});
    auto ws = run(io_, WsStream::connect("ws://127.0.0.1:" + std::to_string(ws_server_->port()) + "/ws/id",
                                         std::nullopt, 5000, timers_));
    ASSERT_TRUE(ws.ok()) << ws.error();
    client_.emplace(std::move(ws).value());
  }

  // The client's session is wrapped before the channel opens, so the first
  // time-out falls into the wait for the open.
  void open_webrtc() {
    auto stun = veltrano::fakes::StunServer::start("127.0.0.1");
    ASSERT_TRUE(stun.ok()) << stun.error();
    stun_ = std::move(stun).value();
    webrtc::WebRtcSettings s;
    s.ice_servers = webrtc::parse_ice_servers(stun_->url());
    s.timers = &timers_;
    auto offer = run(io_, webrtc::WebRtcStream::make("", 0, false, s));
    ASSERT_TRUE(offer.ok()) << offer.error();
    // The streams themselves move into the echo task and client_, so handles are kept here for
    // TearDown() to close and await the sessions.
    made_.push_back(offer->clone_handle());
    auto answer = run(io_, webrtc::WebRtcStream::make(offer->local_endpoint(), 0, false, s));
    ASSERT_TRUE(answer.ok()) << answer.error();
    made_.push_back(answer->clone_handle());
    // Offer and answer are now exchanged, but no candidates have been passed on yet;
    // finish_webrtc_setup() does that, so a test decides when the channel can open.
    ASSERT_TRUE(run(io_, offer->set_remote_sdp(answer->local_endpoint())).ok());
    rtc_offer_.emplace(offer->clone_handle());
    rtc_answer_.emplace(answer->clone_handle());
    asio::co_spawn(io_, echo(Stream(std::move(answer).value())), asio::detached);
    client_.emplace(std::move(offer).value());
  }

  void finish_webrtc_setup() {
    if (GetParam() != Kind::WebRtc) return;
    // Candidates have to travel both ways, since each side needs the other's before they can find
    // a working path. For the other kinds this method does nothing.
    pump(*rtc_offer_, *rtc_answer_);
    pump(*rtc_answer_, *rtc_offer_);
    auto open = run(io_, rtc_offer_->wait_connected(0));
    ASSERT_TRUE(open.ok()) << open.error();
  }

  void pump(webrtc::WebRtcStream& from, webrtc::WebRtcStream& to) {
    ASSERT_TRUE(webrtc::testing::trickle_candidates(io_.get_executor(), from, to));
  }

  void open_kcp() {
    auto a = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto b = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    a->connect(b->local_endpoint());
    b->connect(a->local_endpoint());
    // Accepting is started first and left running, because run() on the next line drives io_ until
    // the connect is done, and that needs the other side to answer.
    auto accepted = start(io_, kcp_sys::KcpStream::accept(b, std::chrono::seconds(5)));
    auto connected = run(io_, kcp_sys::KcpStream::connect(a, 5000));
    ASSERT_TRUE(connected.ok()) << connected.error();
    ASSERT_TRUE(run_until(io_, [&] { return accepted.done(); }));
    ASSERT_TRUE(accepted.value().ok()) << accepted.value().error();
    kcp_server_ = std::make_unique<kcp_sys::KcpPeerStream>(std::move(accepted.value()).value());
    asio::co_spawn(io_,
                   echo(kcp_sys::make_kcp_peer_stream(std::move(kcp_server_->stream),
                                                      SocketAddr::from(b->local_endpoint()))),
                   asio::detached);
    kcp_client_ = std::make_unique<kcp_sys::KcpPeerStream>(std::move(connected).value());
    // Only the stream member is moved into the client; the rest of the object stays in kcp_client_
    // until TearDown(), after client_ is gone. The server side is split in the same way.
    client_.emplace(kcp_sys::make_kcp_peer_stream(std::move(kcp_client_->stream),
                                                  SocketAddr::from(a->local_endpoint()), timers_));
  }

  // A receive whose time runs out right after it started waiting.
  NextFrame timed_out_receive() {
    auto p = start(io_, client_->next_timeout(1000));
    // Moving the clock before the receive has armed its timer would leave the full 1000 ms still
    // to run. The result can still be a frame if one arrived first, so callers must handle both
    // outcomes.
    EXPECT_TRUE(run_until(io_, [&] { return timers_.pending() == 1; }));
    timers_.advance(std::chrono::milliseconds(1000));
    EXPECT_TRUE(run_until(io_, [&] { return p.done(); }));
    return std::move(p.value());
  }

  NextFrame receive() {
    auto p = start(io_, client_->next());
    EXPECT_TRUE(run_until(io_, [&] { return p.done(); }));
    return std::move(p.value());
  }

  void send(std::string_view text) {
    auto st = run(io_, client_->send_raw(Bytes::from_string(text)));
    ASSERT_TRUE(st.ok()) << st.error();
  }

  void expect_frame(const NextFrame& f, std::string_view want) {
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE(f->has_value()) << "no frame, wanted " << want;
    EXPECT_EQ((*f)->to_string(), want);
  }

  // Declared first and so destroyed last: the sockets and streams below need a live io_context
  // while they are torn down.
  asio::io_context io_;
  ManualTimers timers_;
  std::unique_ptr<veltrano::fakes::StunServer> stun_;
  std::unique_ptr<kmr_fakes::WsServer> ws_server_;
  std::unique_ptr<kcp_sys::KcpPeerStream> kcp_client_, kcp_server_;
  std::vector<webrtc::WebRtcStream> made_;
  std::optional<webrtc::WebRtcStream> rtc_offer_, rtc_answer_;
  std::optional<Stream> client_;
};

TEST_P(StreamTimeoutTest, QuietTimeOutThenFramesFlowBothWays) {
  ASSERT_TRUE(client_);
  auto quiet = timed_out_receive();
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  // A time-out is a success without a frame, not an error. For WebRtc no candidates have been
  // exchanged at this point, so the wait covers a channel that is not open yet.
  EXPECT_FALSE(quiet->has_value());
  finish_webrtc_setup();
  // WebRtc runs without this key; its data channel is already encrypted by DTLS.
  if (GetParam() != Kind::WebRtc) key_v0(*client_);
  for (std::string_view text : {"one", "two"}) {
    send(text);
    expect_frame(receive(), text);
  }
  // A second time-out after real traffic shows that the earlier receives left no timer behind. On
  // keyed streams "three" must then open as frame number 3.
  auto again = timed_out_receive();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(again->has_value());
  send("three");
  expect_frame(receive(), "three");
}

TEST_P(StreamTimeoutTest, FrameInFlightAtTheTimeOutIsReadAfterwards) {
  ASSERT_TRUE(client_);
  finish_webrtc_setup();
  if (GetParam() != Kind::WebRtc) key_v0(*client_);
  for (std::string_view text : {"first", "second", "third"}) {
    send(text);
    auto late = timed_out_receive();
    ASSERT_TRUE(late.ok()) << late.error();
    // The echo may arrive before or after the time-out, and both are accepted. If the time-out
    // won, the next receive has to return this very frame: a lost one would make the texts differ,
    // and one counted twice would make the following keyed frame fail to open.
    if (!late->has_value()) late = receive();
    expect_frame(late, text);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, StreamTimeoutTest,
                         ::testing::Values(Kind::Tcp, Kind::WebSocket, Kind::WebRtc, Kind::Kcp), kind_name);

}  // namespace
}  // namespace kmr_common
