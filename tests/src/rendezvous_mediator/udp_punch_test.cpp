// The UDP way of a punch on loopback: the PunchHoleSent datagrams to the fake
// rendezvous server, the punch confirmation with a controlling peer, KCP
// acceptance on the punched socket and encrypted Messages over it.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/message.hpp"
#include "kcp-sys/kcp_stream.hpp"
#include "kmr_common/transport/addr_mangle.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "rendezvous_mediator/kcp_accept.hpp"
#include "rendezvous_mediator/udp_punch.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/kcp-sys/manual_timer_clock.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/src/rendezvous_mediator/kcp_peer.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::SocketAddr;
using kmr_common::Status;
using kmr_common::testing::run_until;
using kmr_common::testing::start;

using namespace kcp_testing;

class UdpPunchTest : public testing::LinkFixture {
 protected:
  std::shared_ptr<udp::socket> loopback_socket() {
    return std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  // Both ends doing the key exchange, the peer on a loopback socket of its own;
  // returns the peer's address.
  SocketAddr exchanging(FakeAcceptor& acceptor, ControllingPeer& peer) {
    acceptor.exchange = true;
    peer.socket = loopback_socket();
    peer.exchange = true;
    return SocketAddr::from(peer.socket->local_endpoint());
  }
  static PeerGrants some_grants() {
    PeerGrants g;
    g.control_permissions = 0x15;
    return g;
  }
  // A request for the peer at `peer_addr`: the request's address keeps the
  // peer's IP, the UDP port comes separately.
  static UdpPunchRequest request_for(const SocketAddr& peer_addr) {
    UdpPunchRequest req;
    req.peer = SocketAddr{peer_addr.ip, 9};
    req.udp_port = peer_addr.port;
    req.sent = sent_message(kmr_common::AddrMangle::encode(req.peer));
    return req;
  }
  static kmr::RendezvousMessage sent_message(const Bytes& socket_addr) {
    kmr::RendezvousMessage m;
    kmr::PunchHoleSent s;
    s.socket_addr = socket_addr;
    s.id = "test-device";
    s.version = "1.5.5";
    s.webrtc_sdp_answer = "webrtc://answer";
    m.set_punch_hole_sent(std::move(s));
    return m;
  }
  std::vector<veltrano::fakes::Received> punch_hole_sent_by_udp(const veltrano::fakes::FakeRendezvousServer& s) {
    std::vector<veltrano::fakes::Received> out;
    for (auto& r : s.received())
      if (r.via == veltrano::fakes::Via::kUdp && r.message && r.message->has_punch_hole_sent()) out.push_back(r);
    return out;
  }
};

TEST_F(UdpPunchTest, KcpSessionIsAdmittedOverThePunchedSocketAndCarriesSealedMessages) {
  auto server = veltrano::fakes::FakeRendezvousServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  FakeAcceptor acceptor;
  ControllingPeer peer;
  const SocketAddr peer_addr = exchanging(acceptor, peer);

  const uint32_t before = udp_punches().in_flight();
  UdpPunchRequest req = request_for(peer_addr);
  req.grants = some_grants();
  req.place = PunchPlace::take(udp_punches());
  ASSERT_TRUE(req.place);
  KcpAcceptEnv env;
  env.acceptor = &acceptor;

  auto m = RendezvousMediator::for_host((*server)->address(), SocketAddr{});
  auto handled = start(io_, punch_udp(m, std::move(req), env));
  asio::co_spawn(io_, peer.run(), asio::detached);
  ASSERT_TRUE(run_until(io_, [&] { return handled.done() && peer.done; }));

  ASSERT_TRUE(handled.value().ok()) << handled.value().error();
  EXPECT_EQ(*handled.value(), RequestOutcome::kServed);
  EXPECT_EQ(peer.error, "");
  ASSERT_EQ(acceptor.calls.size(), 1u);
  EXPECT_EQ(acceptor.calls[0].peer, peer_addr);
  EXPECT_TRUE(acceptor.calls[0].secure);
  EXPECT_EQ(acceptor.calls[0].grants.control_permissions, 0x15u);
  EXPECT_EQ(acceptor.calls[0].got_time, 41);
  EXPECT_EQ(peer.reply_time, 42);
  EXPECT_EQ(udp_punches().in_flight(), before);

  // The reply and its two repeats, byte for byte the same.
  // The repeats go out from this io_context; the fake records them on its own thread.
  run_until(io_, [&] { return punch_hole_sent_by_udp(**server).size() >= 3; });
  ASSERT_TRUE((*server)->wait_until([&] { return punch_hole_sent_by_udp(**server).size() >= 3; }));
  auto sent = punch_hole_sent_by_udp(**server);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].raw, sent[1].raw);
  EXPECT_EQ(sent[0].raw, sent[2].raw);
  EXPECT_EQ(sent[0].message->punch_hole_sent().webrtc_sdp_answer, "webrtc://answer");
  EXPECT_EQ(sent[0].message->punch_hole_sent().id, "test-device");
}

TEST_F(UdpPunchTest, AKcpSessionRefusedAtAdmissionEndsThePeersWaitAtOnce) {
  auto server = veltrano::fakes::FakeRendezvousServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  FakeAcceptor acceptor;
  acceptor.answer = kmr_common::make_error("too many unauthenticated connections from 127.0.0.1");
  ControllingPeer peer;
  peer.socket = loopback_socket();
  // Clocks that never move: only the controlled side's close can end the wait.
  kmr_common::ManualTimers frozen;
  peer.first_frame_timers = &frozen;
  KcpAcceptEnv env;
  env.acceptor = &acceptor;
  auto m = RendezvousMediator::for_host((*server)->address(), SocketAddr{});
  UdpPunchRequest req = request_for(SocketAddr::from(peer.socket->local_endpoint()));
  req.place = PunchPlace::take(udp_punches());
  ASSERT_TRUE(req.place);
  auto handled = start(io_, punch_udp(m, std::move(req), env));
  asio::co_spawn(io_, peer.run(), asio::detached);
  ASSERT_TRUE(run_until(io_, [&] { return handled.done() && peer.done; }));
  EXPECT_EQ(peer.error, "");
  EXPECT_EQ(peer.first_frame, "closed");
  EXPECT_EQ(acceptor.entered, 1);
}

// The same way with every clock moved by hand, one millisecond at a time. The
// peer stays silent through the first four probes and then sends its only
// SYN (its KCP clock stands still, so it never repeats it) into the punch.
// After each step a marker datagram goes to the fake server, so the order
// it records tells in which millisecond each PunchHoleSent left.
TEST_F(UdpPunchTest, ProbesRepeatsAndTheSynFollowTheInjectedClocks) {
  auto server = veltrano::fakes::FakeRendezvousServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  testing::ManualTime time;
  auto kcp_clock = std::make_shared<kcp_sys::testing::ManualTimerClock>();
  FakeAcceptor acceptor;
  ControllingPeer peer;
  const SocketAddr peer_addr = exchanging(acceptor, peer);
  peer.silent_probes = 4;
  peer.timers = &time.timers;
  peer.clock = &time.clock;
  peer.kcp_clock = kcp_clock;

  UdpPunchRequest req = request_for(peer_addr);
  req.place = PunchPlace::take(udp_punches());
  ASSERT_TRUE(req.place);
  KcpAcceptEnv env;
  env.acceptor = &acceptor;
  env.timers = &time.timers;
  env.clock = &time.clock;
  env.kcp_clock = kcp_clock;

  udp::socket marker(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint server_udp(asio::ip::make_address("127.0.0.1"), (*server)->port());
  auto mark = [&](int ms) {
    kmr::RendezvousMessage m;
    m.mut_online_request().id = "t=" + std::to_string(ms);
    auto bytes = m.write_to_bytes();
    ASSERT_TRUE(bytes.ok());
    marker.send_to(asio::buffer(bytes->data(), bytes->size()), server_udp);
  };
  auto poll = [&] {
    io_.restart();
    io_.poll();
  };

  auto m = RendezvousMediator::for_host((*server)->address(), SocketAddr{});
  auto handled = start(io_, punch_udp(m, std::move(req), env));
  asio::co_spawn(io_, peer.run(), asio::detached);
  constexpr int kSteps = 120;
  poll();
  mark(0);
  for (int ms = 1; ms <= kSteps; ++ms) {
    time.advance(std::chrono::milliseconds(1));
    poll();
    mark(ms);
  }
  EXPECT_EQ(peer.probe_ms, (std::vector<int64_t>{0, 20, 50, 95}));
  EXPECT_EQ(acceptor.entered, 1) << "the SYN sent into the punch was kept: no KCP time passed, no repeat";

  // The sealed exchange may need the KCP timers.
  for (int i = 0; i < 100 && !(handled.done() && peer.done); ++i) kcp_clock->run_for(io_, std::chrono::milliseconds(10));
  ASSERT_TRUE(handled.done() && peer.done);
  ASSERT_TRUE(handled.value().ok()) << handled.value().error();
  EXPECT_EQ(*handled.value(), RequestOutcome::kServed);
  EXPECT_EQ(peer.error, "");
  ASSERT_EQ(acceptor.calls.size(), 1u);
  EXPECT_EQ(acceptor.calls[0].got_time, 41);
  EXPECT_EQ(peer.reply_time, 42);

  const std::string last = "t=" + std::to_string(kSteps);
  ASSERT_TRUE((*server)->wait_until([&] {
    for (const auto& r : (*server)->received())
      if (r.message && r.message->has_online_request() && r.message->online_request().id == last) return true;
    return false;
  }));
  std::vector<int> sent_at;
  int now = 0;  // a datagram recorded after marker t=k left in step k+1
  for (const auto& r : (*server)->received()) {
    if (!r.message || r.via != veltrano::fakes::Via::kUdp) continue;
    if (r.message->has_online_request()) now = std::stoi(r.message->online_request().id.substr(2)) + 1;
    if (r.message->has_punch_hole_sent()) sent_at.push_back(now);
  }
  ASSERT_EQ(sent_at.size(), 3u);
  EXPECT_EQ(sent_at[0], 0);
  for (size_t i = 1; i < sent_at.size(); ++i) {
    EXPECT_GE(sent_at[i] - sent_at[i - 1], 10) << i;
    EXPECT_LE(sent_at[i] - sent_at[i - 1], 29) << i;
  }
  EXPECT_LE(sent_at.back(), 58) << "the reply and its repeats within about 60 ms";
  kcp_clock->clear();
}

// The request handling with the hooks installed: a PunchHole with a UDP port
// goes the UDP way, not the TCP punch.
TEST_F(UdpPunchTest, InstalledHooksTakeAPunchHoleWithAUdpPortToKcp) {
  auto server = veltrano::fakes::FakeRendezvousServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  FakeAcceptor acceptor;
  ControllingPeer peer;
  const SocketAddr peer_addr = exchanging(acceptor, peer);

  RepeatGuard repeats;
  RequestEnv env;
  env.acceptor = &acceptor;
  env.repeats = &repeats;
  install_punch_hooks(env);
  ASSERT_TRUE(env.udp_punch && env.ipv6_punch);
  kmr::PunchHole ph;
  ph.socket_addr = kmr_common::AddrMangle::encode(SocketAddr{peer_addr.ip, 9});
  ph.udp_port = peer_addr.port;
  ph.nat_type = kmr::NatType::ASYMMETRIC;

  auto m = RendezvousMediator::for_host((*server)->address(), SocketAddr{});
  auto handled = start(io_, handle_punch_hole(m, ph, env));
  asio::co_spawn(io_, peer.run(), asio::detached);
  ASSERT_TRUE(run_until(io_, [&] { return handled.done() && peer.done; }));
  ASSERT_TRUE(handled.value().ok()) << handled.value().error();
  EXPECT_EQ(*handled.value(), RequestOutcome::kServed);
  EXPECT_EQ(peer.error, "");
  ASSERT_EQ(acceptor.calls.size(), 1u);
  EXPECT_EQ(acceptor.calls[0].peer, peer_addr);
  EXPECT_EQ(peer.reply_time, 42);

  ASSERT_TRUE((*server)->wait_until([&] { return !punch_hole_sent_by_udp(**server).empty(); }));
  const auto replies = punch_hole_sent_by_udp(**server);
  const kmr::PunchHoleSent& sent = replies[0].message->punch_hole_sent();
  EXPECT_EQ(sent.socket_addr, ph.socket_addr);
  EXPECT_EQ(sent.id, kmr_common::config::Config::get_id());
  for (const auto& r : (*server)->received()) EXPECT_NE(r.via, veltrano::fakes::Via::kTcp) << "no TCP punch";
}

TEST_F(UdpPunchTest, WithoutAPlaceOnlyTheReplyGoesOut) {
  auto server = veltrano::fakes::FakeRendezvousServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  FakeAcceptor acceptor;
  UdpPunchRequest req;
  req.peer = SocketAddr{asio::ip::make_address("127.0.0.1"), 9};
  req.udp_port = 5000;
  req.sent = sent_message(kmr_common::AddrMangle::encode(req.peer));
  KcpAcceptEnv env;
  env.acceptor = &acceptor;
  auto m = RendezvousMediator::for_host((*server)->address(), SocketAddr{});
  auto handled = start(io_, punch_udp(m, std::move(req), env));
  ASSERT_TRUE(run_until(io_, [&] { return handled.done(); }));
  ASSERT_TRUE(handled.value().ok()) << handled.value().error();
  EXPECT_EQ(*handled.value(), RequestOutcome::kDeclined);
  ASSERT_TRUE((*server)->wait_until([&] { return !punch_hole_sent_by_udp(**server).empty(); }));
  io_.restart();
  io_.poll();
  EXPECT_EQ(punch_hole_sent_by_udp(**server).size(), 1u) << "no repeats without a punch";
  EXPECT_TRUE(acceptor.calls.empty());
}

TEST_F(UdpPunchTest, UnresolvableServerFailsTheRequest) {
  UdpPunchRequest req;
  req.peer = SocketAddr{asio::ip::make_address("127.0.0.1"), 9};
  req.udp_port = 5000;
  KcpAcceptEnv env;
  auto m = RendezvousMediator::for_host("no-port-here", SocketAddr{});
  auto handled = start(io_, punch_udp(m, std::move(req), env));
  ASSERT_TRUE(run_until(io_, [&] { return handled.done(); }));
  ASSERT_FALSE(handled.value().ok());
  EXPECT_EQ(handled.value().error(), "could not resolve to any address");
}

TEST_F(UdpPunchTest, Ipv6PunchWithoutAPlaceOrAddressOffersNothing) {
  rendezvous_link::reset_public_ipv6_state();
  const SocketAddr peer{asio::ip::make_address("::1"), 4000};
  auto no_place = start(io_, punch_ipv6(peer, {}, std::nullopt, KcpAcceptEnv{}));
  ASSERT_TRUE(run_until(io_, [&] { return no_place.done(); }));
  EXPECT_FALSE(no_place.value());

  const uint32_t before = udp_punches().in_flight();
  auto no_address = start(io_, punch_ipv6(peer, {}, PunchPlace::take(udp_punches()), KcpAcceptEnv{}));
  ASSERT_TRUE(run_until(io_, [&] { return no_address.done(); }));
  EXPECT_FALSE(no_address.value());
  EXPECT_EQ(udp_punches().in_flight(), before) << "the place goes back when no socket could be made";
}

TEST_F(UdpPunchTest, Ipv6PunchAcceptsKcpOnThePublicAddressInTheBackground) {
  rendezvous_link::reset_public_ipv6_state();
  rendezvous_link::set_public_ipv6(SocketAddr{asio::ip::make_address("::1"), 0});
  auto peer_socket = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::make_address("::1"), 0));
  FakeAcceptor acceptor;
  KcpAcceptEnv env;
  env.acceptor = &acceptor;
  const uint32_t before = udp_punches().in_flight();
  auto mine = start(io_, punch_ipv6(SocketAddr::from(peer_socket->local_endpoint()), some_grants(),
                                    PunchPlace::take(udp_punches()), env));
  ControllingPeer peer;
  peer.socket = peer_socket;
  asio::co_spawn(io_, peer.run(), asio::detached);
  ASSERT_TRUE(run_until(io_, [&] { return mine.done() && peer.done && !acceptor.calls.empty(); }));
  ASSERT_TRUE(mine.value());
  const SocketAddr offered = kmr_common::AddrMangle::decode(mine.value()->span());
  EXPECT_EQ(offered.ip, asio::ip::make_address("::1"));
  EXPECT_NE(offered.port, 0);
  EXPECT_EQ(peer.error, "");
  EXPECT_EQ(acceptor.calls[0].peer, SocketAddr::from(peer_socket->local_endpoint()));
  ASSERT_TRUE(run_until(io_, [&] { return udp_punches().in_flight() == before; }));
  rendezvous_link::reset_public_ipv6_state();
}

// The place goes back as soon as KCP accepts, not when the session ends:
// on both UDP ways, a session held open (the acceptor waits for the peer's
// end) already runs without its place.
TEST_F(UdpPunchTest, PlacesGoBackOnAdmissionWhileTheSessionIsHeld) {
  auto server = veltrano::fakes::FakeRendezvousServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  const uint32_t before = udp_punches().in_flight();
  {
    SCOPED_TRACE("UDP punch");
    FakeAcceptor acceptor;
    ControllingPeer peer;
    UdpPunchRequest req = request_for(exchanging(acceptor, peer));
    req.place = PunchPlace::take(udp_punches());
    ASSERT_TRUE(req.place);
    KcpAcceptEnv env;
    env.acceptor = &acceptor;
    auto handled = start(io_, punch_udp(RendezvousMediator::for_host((*server)->address(), SocketAddr{}),
                                        std::move(req), env));
    asio::co_spawn(io_, peer.run(), asio::detached);
    ASSERT_TRUE(run_until(io_, [&] { return handled.done() && peer.done; }));
    ASSERT_EQ(acceptor.udp_punches_at_entry.size(), 1u);
    EXPECT_EQ(acceptor.udp_punches_at_entry[0], before);
  }
  {
    SCOPED_TRACE("IPv6 punch");
    rendezvous_link::reset_public_ipv6_state();
    rendezvous_link::set_public_ipv6(SocketAddr{asio::ip::make_address("::1"), 0});
    FakeAcceptor acceptor;
    acceptor.exchange = true;
    ControllingPeer peer;
    peer.socket = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::make_address("::1"), 0));
    peer.exchange = true;
    KcpAcceptEnv env;
    env.acceptor = &acceptor;
    auto mine = start(io_, punch_ipv6(SocketAddr::from(peer.socket->local_endpoint()), {},
                                      PunchPlace::take(udp_punches()), env));
    asio::co_spawn(io_, peer.run(), asio::detached);
    ASSERT_TRUE(run_until(io_, [&] { return mine.done() && peer.done && !acceptor.calls.empty(); }));
    ASSERT_EQ(acceptor.udp_punches_at_entry.size(), 1u);
    EXPECT_EQ(acceptor.udp_punches_at_entry[0], before);
    rendezvous_link::reset_public_ipv6_state();
  }
  EXPECT_EQ(udp_punches().in_flight(), before);
}

// kcp_accept on its own, every clock manual: nothing moves unless a test moves it.
class KcpAcceptTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    fresh();
  }
  void TearDown() override {
    kcp_clock_->clear();
    LinkFixture::TearDown();
  }
  // New sockets, peer, acceptor and KCP clock (one per case of a table).
  void fresh() {
    if (kcp_clock_) kcp_clock_->clear();
    kcp_clock_ = std::make_shared<kcp_sys::testing::ManualTimerClock>();
    const auto lo = asio::ip::make_address("127.0.0.1");
    ours_ = std::make_shared<udp::socket>(io_, udp::endpoint(lo, 0));
    peer_ = std::make_unique<ControllingPeer>();
    peer_->socket = std::make_shared<udp::socket>(io_, udp::endpoint(lo, 0));
    peer_->kcp_clock = kcp_clock_;
    peer_->timers = &time_.timers;
    peer_->clock = &time_.clock;
    acceptor_ = std::make_unique<FakeAcceptor>();
    env_ = KcpAcceptEnv{};
    env_.acceptor = acceptor_.get();
    env_.timers = &time_.timers;
    env_.clock = &time_.clock;
    env_.kcp_clock = kcp_clock_;
  }
  kmr_common::testing::Pending<Status> accept() {
    return start(io_, kcp_accept(ours_, SocketAddr::from(peer_->socket->local_endpoint()), {}, std::nullopt, env_));
  }
  void poll() {
    io_.restart();
    io_.poll();
  }

  testing::ManualTime time_;
  std::shared_ptr<kcp_sys::testing::ManualTimerClock> kcp_clock_;
  std::shared_ptr<udp::socket> ours_;
  std::unique_ptr<ControllingPeer> peer_;
  std::unique_ptr<FakeAcceptor> acceptor_;
  KcpAcceptEnv env_;
};

// The peer sends its SYN once (its clock never moves, so it never repeats
// it): a SYN that the punch took as peer data must reach the endpoint.
TEST_F(KcpAcceptTest, PeerDataAfterThePunch) {
  struct Case {
    const char* name;
    std::vector<Bytes> before_syn;
  };
  const std::vector<Case> cases = {
      {"the SYN itself is the peer data", {}},
      {"a short datagram is dropped, the SYN follows", {Bytes(std::vector<uint8_t>{1, 2, 3, 4, 5})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    peer_->before_syn = c.before_syn;
    auto accepted = accept();
    asio::co_spawn(io_, peer_->run(), asio::detached);
    ASSERT_TRUE(run_until(io_, [&] { return accepted.done() && peer_->done; }));
    ASSERT_TRUE(accepted.value().ok()) << accepted.value().error();
    EXPECT_EQ(peer_->error, "");
    ASSERT_EQ(acceptor_->calls.size(), 1u);
    EXPECT_TRUE(acceptor_->calls[0].secure);
  }
}

TEST_F(KcpAcceptTest, PeerThatNeverOpensKcpIsGivenUpAfter18Seconds) {
  peer_->open_kcp = false;
  peer_->before_syn = {Bytes(std::vector<uint8_t>{7, 7, 7})};
  auto accepted = accept();
  asio::co_spawn(io_, peer_->run(), asio::detached);
  ASSERT_TRUE(run_until(io_, [&] { return peer_->done; }));
  poll();
  ASSERT_FALSE(accepted.done());
  time_.advance(std::chrono::milliseconds(17999));
  kcp_clock_->run_for(io_, std::chrono::milliseconds(17999));
  ASSERT_FALSE(accepted.done());
  time_.advance(std::chrono::milliseconds(1));
  kcp_clock_->run_for(io_, std::chrono::milliseconds(1));
  ASSERT_TRUE(run_until(io_, [&] { return accepted.done(); }));
  ASSERT_FALSE(accepted.value().ok());
  EXPECT_EQ(accepted.value().error(),
            "Stop listening on " + SocketAddr::from(ours_->local_endpoint()).to_string() + " for remote " +
                SocketAddr::from(peer_->socket->local_endpoint()).to_string() +
                " with KCP, 18.000s elapsed: deadline has elapsed");
  EXPECT_TRUE(acceptor_->calls.empty());
}

TEST_F(KcpAcceptTest, FailedAdmissionIsTheCauseAndThePlaceGoesBack) {
  acceptor_->answer = kmr_common::make_error("too many unauthenticated connections");
  const uint32_t before = udp_punches().in_flight();
  auto accepted = start(io_, kcp_accept(ours_, SocketAddr::from(peer_->socket->local_endpoint()), {},
                                        PunchPlace::take(udp_punches()), env_));
  asio::co_spawn(io_, peer_->run(), asio::detached);
  ASSERT_TRUE(run_until(io_, [&] { return acceptor_->entered == 1 && peer_->done; }));
  // The socket stays for the FIN a moment longer.
  ASSERT_TRUE(run_until(io_, [&] {
    time_.advance(kFinLinger);
    return accepted.done();
  }));
  ASSERT_FALSE(accepted.value().ok());
  EXPECT_TRUE(accepted.value().error().starts_with("Stop listening on "));
  EXPECT_TRUE(accepted.value().error().ends_with("elapsed: too many unauthenticated connections"));
  EXPECT_EQ(udp_punches().in_flight(), before);
}

TEST_F(KcpAcceptTest, SocketThatCannotReachThePeerFailsAtOnce) {
  auto accepted = start(io_, kcp_accept(ours_, SocketAddr{asio::ip::make_address("::1"), 4000}, {}, std::nullopt,
                                        env_));
  ASSERT_TRUE(run_until(io_, [&] { return accepted.done(); }));
  ASSERT_FALSE(accepted.value().ok());
  EXPECT_TRUE(accepted.value().error().starts_with("Stop listening on 127.0.0.1:")) << accepted.value().error();
  EXPECT_NE(accepted.value().error().find("for remote [::1]:4000 with KCP, 0.000s elapsed: "), std::string::npos)
      << accepted.value().error();
}

}  // namespace
}  // namespace marivolte::rendezvous_mediator
