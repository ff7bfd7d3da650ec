// Request handling (relays, punches, local addresses, grants, WebSocket
// mode) against the fake rendezvous and relay servers, on loopback.
#include "tests/src/rendezvous_mediator/requests_fixture.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

using namespace fixture;

TEST_F(RequestsTest, ForcedRelayAnnouncesItselfAndBytesFlowThroughTheRelay) {
  auto relay = FakeRelayServer::start();
  ASSERT_TRUE(relay.ok()) << relay.error();
  env_.server_key = (*relay)->key_base64();  // the fakes' keys differ; the relay's is the one checked here
  kmr_common::config::Config::set_option("relay-server", (*relay)->address());
  kmr::PunchHole ph;
  ph.socket_addr = kmr_common::AddrMangle::encode(*SocketAddr::parse("127.0.0.1:40001"));
  ph.force_relay = true;
  auto handler = spawn(io_, handle_punch_hole(mediator_, ph, env_));

  ASSERT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kRelayResponse).has_value(); }));
  auto rr = received_of(kmr::RendezvousMessage::UnionCase::kRelayResponse)->relay_response();
  EXPECT_FALSE(rr.uuid.empty());
  EXPECT_EQ(rr.relay_server, (*relay)->address());
  EXPECT_EQ(rr.id(), kmr_common::config::Config::get_id());

  EXPECT_EQ(relay_peer(**relay, rr.uuid), "pong");
  ASSERT_NO_FATAL_FAILURE(expect_handed_on(handler, RequestOutcome::kRelayed));
  // The two ends reach the relay in either order; only the device sends the licence key.
  auto reqs = (*relay)->requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.uuid, rr.uuid);
  const auto device = std::find_if(reqs.begin(), reqs.end(), [](const kmr::RequestRelay& r) { return !r.licence_key.empty(); });
  ASSERT_NE(device, reqs.end());
  EXPECT_EQ(device->licence_key, (*relay)->key_base64());
}

// The relayed stream is handed on as secure even when the server's request
// asks for none: whether the session is encrypted is not the server's call.
TEST_F(RequestsTest, ServerRelayRequestForAnInsecureSessionStillHandsOnASecureStream) {
  auto relay = FakeRelayServer::start();
  ASSERT_TRUE(relay.ok()) << relay.error();
  env_.server_key = (*relay)->key_base64();
  kmr_common::config::Config::set_option("relay-server", (*relay)->address());  // this side's own: accepted
  kmr::RequestRelay rr;
  rr.uuid = "5d2c8e41-7a3b-4f60-b9d2-1e8a6c4f0b37";
  rr.relay_server = (*relay)->address();
  rr.socket_addr = kmr_common::AddrMangle::encode(*SocketAddr::parse("127.0.0.1:40002"));
  rr.secure = false;
  auto handler = spawn(io_, handle_request_relay(mediator_, rr, env_));
  EXPECT_EQ(relay_peer(**relay, rr.uuid), "pong");
  ASSERT_NO_FATAL_FAILURE(expect_handed_on(handler, RequestOutcome::kRelayed));
}

// The peers key the relayed stream between themselves: the device's
// SignedId and the controlling side's answer cross the splice, and the relay
// sees only sealed frames after them.
TEST_F(RequestsTest, RelayedPeersRunTheirOwnKeyExchangeThroughTheSplice) {
  auto relay = FakeRelayServer::start();
  ASSERT_TRUE(relay.ok()) << relay.error();
  env_.server_key = (*relay)->key_base64();
  kmr_common::config::Config::set_option("relay-server", (*relay)->address());
  DeviceKeys device;
  acceptor_.keys = &device;
  kmr::PunchHole ph;
  ph.socket_addr = kmr_common::AddrMangle::encode(*SocketAddr::parse("127.0.0.1:40003"));
  ph.force_relay = true;
  auto handler = spawn(io_, handle_punch_hole(mediator_, ph, env_));
  ASSERT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kRelayResponse).has_value(); }));
  const auto uuid = received_of(kmr::RendezvousMessage::UnionCase::kRelayResponse)->relay_response().uuid;

  EXPECT_EQ(relay_peer(**relay, uuid, &device), "pong");
  ASSERT_NO_FATAL_FAILURE(expect_handed_on(handler, RequestOutcome::kRelayed));
  EXPECT_TRUE(acceptor_.calls[0].keyed);
  const std::string seen = (*relay)->spliced();
  EXPECT_EQ(seen.find("hello"), std::string::npos);
  EXPECT_EQ(seen.find("pong"), std::string::npos);
}

TEST_F(RequestsTest, TcpPunchAnswersAndHandsTheConnectingPeerOn) {
  // The peer's public address refuses the punch connect (a router without
  // the crossing SYN): the peer's own connect is the one served.
  SocketAddr peer_addr;
  {
    tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer_addr = SocketAddr::from(closed.local_endpoint());
  }
  kmr::PunchHole ph;
  ph.socket_addr = kmr_common::AddrMangle::encode(peer_addr);
  // The peer connects once, the moment the answer reaches the server, to the
  // address the answer came from: the device listens there before it answers.
  tcp::socket peer_sock(io_);
  std::promise<boost::system::error_code> connected;
  bool tried = false;
  rz_->set_observer([&](const veltrano::fakes::Received& r) {
    if (tried || !r.message || !r.message->has_punch_hole_sent()) return;
    tried = true;
    boost::system::error_code ec;
    peer_sock.connect(r.from.tcp(), ec);
    connected.set_value(ec);
  });
  auto answered = connected.get_future();
  auto handler = spawn(io_, handle_punch_hole(mediator_, ph, env_));
  auto got = run_bg([&]() -> asio::awaitable<std::string> {
    // The device answers on this thread: wait without blocking it.
    for (int i = 0; i < 2000 && answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
      co_await kmr_common::steady_timers().wait(5);
    }
    if (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_return "no answer reached the server";
    if (auto refused = answered.get()) co_return "connect: " + refused.message();
    auto framed = kmr_common::FramedStream::from_socket(std::move(peer_sock));
    if (!framed.ok()) co_return framed.error();
    std::optional<kmr_common::FramedStream> c(std::move(framed).value());
    (void)co_await c->send_bytes(kmr_common::Bytes::from_string("hello"));
    auto back = co_await c->next_timeout(kPeerWaitMs);
    if (!back.ok() || !back->has_value()) co_return "no answer";
    co_return std::string((*back)->view());
  }());
  EXPECT_EQ(got, "pong");
  rz_->set_observer({});
  ASSERT_NO_FATAL_FAILURE(expect_handed_on(handler, RequestOutcome::kServed));
  auto sent = received_of(kmr::RendezvousMessage::UnionCase::kPunchHoleSent);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->punch_hole_sent().socket_addr, ph.socket_addr);
  EXPECT_EQ(sent->punch_hole_sent().relay_server, get_relay_server("", "", mediator_.host));
  EXPECT_EQ(acceptor_.calls[0].tcp_punches_in_flight, 0u) << "the place is not held for the session";
  EXPECT_EQ(tcp_punches().in_flight(), 0u);
}

// A peer whose SYN crossed the device's (a simultaneous open, or a peer on
// its public address) completes the device's punch connect: that stream is
// the one served, from the port the rendezvous server saw.
TEST_F(RequestsTest, TcpPunchServesItsOwnConnectWhenThePeerAnswersIt) {
  tcp::acceptor peer_listener(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  kmr::PunchHole ph;
  ph.socket_addr = kmr_common::AddrMangle::encode(SocketAddr::from(peer_listener.local_endpoint()));
  auto handler = spawn(io_, handle_punch_hole(mediator_, ph, env_));
  auto got = run_bg([&]() -> asio::awaitable<std::string> {
    auto [ec, punch] = co_await peer_listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return "accept: " + ec.message();
    auto framed = kmr_common::FramedStream::from_socket(std::move(punch));
    if (!framed.ok()) co_return framed.error();
    std::optional<kmr_common::FramedStream> c(std::move(framed).value());
    (void)co_await c->send_bytes(kmr_common::Bytes::from_string("hello"));
    auto back = co_await c->next_timeout(kPeerWaitMs);
    if (!back.ok() || !back->has_value()) co_return "no answer";
    co_return std::string((*back)->view());
  }());
  EXPECT_EQ(got, "pong");
  ASSERT_NO_FATAL_FAILURE(expect_handed_on(handler, RequestOutcome::kServed));
  // The answer and the peer's connect race each other on loopback.
  ASSERT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kPunchHoleSent).has_value(); }));
  EXPECT_EQ(tcp_punches().in_flight(), 0u);
}

TEST_F(RequestsTest, The33rdConcurrentPunchIsAnsweredButDeclined) {
  std::vector<PunchPlace> held;
  while (auto p = PunchPlace::take(tcp_punches())) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), 32u);
  kmr::PunchHole ph;
  ph.socket_addr = kmr_common::AddrMangle::encode(*SocketAddr::parse("127.0.0.1:9"));
  auto outcome = run_bg(handle_punch_hole(mediator_, ph, env_));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, RequestOutcome::kDeclined);
  EXPECT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kPunchHoleSent).has_value(); }));
  held.clear();
}

// PunchHole and FetchLocalAddr share one repeat record: the same peer again
// within 100 ms gets no answer at all.
TEST_F(RequestsTest, RequestsFromTheSamePeerWithin100MsAreDropped) {
  kmr_common::config::ManualClock& clock = manual_clock_;
  env_.clock = &clock;
  struct Case {
    const char* name;
    bool second_is_fetch;
    int gap_ms;
    bool repeat;
  };
  const Case cases[] = {
      {"PunchHole 50 ms later", false, 50, true},
      {"PunchHole 150 ms later", false, 150, false},
      {"FetchLocalAddr 50 ms after a PunchHole", true, 50, true},
  };
  uint16_t next_port = 45001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes peer = kmr_common::AddrMangle::encode(SocketAddr{asio::ip::make_address("127.0.0.1"), next_port++});
    kmr::PunchHole ph;
    ph.socket_addr = peer;
    ph.force_relay = true;  // answered at once; the refusing relay only logs
    ph.relay_server = "127.0.0.1:1";
    auto first = run_bg(handle_punch_hole(mediator_, ph, env_));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, RequestOutcome::kRelayed);
    clock.advance(std::chrono::milliseconds(c.gap_ms));
    kmr_common::Result<RequestOutcome> second = RequestOutcome::kRelayed;
    if (c.second_is_fetch) {
      kmr::FetchLocalAddr f;
      f.socket_addr = peer;
      second = run_bg(handle_intranet(mediator_, f, env_));
    } else {
      second = run_bg(handle_punch_hole(mediator_, ph, env_));
    }
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second == RequestOutcome::kRepeat, c.repeat);
    clock.advance(std::chrono::seconds(1));
  }
}

// A RequestRelay from the server: only for a relay this side offered (or its
// own), once within 100 ms, and answered without the fields of an initiator.
TEST_F(RequestsTest, RelayRequestsFromTheServer) {
  kmr_common::config::ManualClock& clock = manual_clock_;
  env_.clock = &clock;
  offered_relays().remember("127.0.0.1:1", clock.steady_now());
  auto request = [&](std::string relay, uint16_t port) {
    kmr::RequestRelay rr;
    rr.uuid = "0f6d1e3a-5b8c-4c2e-9a1b-7d3e5f2a4c6b";
    rr.relay_server = std::move(relay);
    rr.socket_addr = kmr_common::AddrMangle::encode(SocketAddr{asio::ip::make_address("127.0.0.1"), port});
    return rr;
  };
  const Bytes peer = request("", 46002).socket_addr;  // the mangled form changes with time: kept once
  auto ignored = run_bg(handle_request_relay(mediator_, request("evil.test:21117", 46001), env_));
  ASSERT_TRUE(ignored.ok()) << ignored.error();
  EXPECT_EQ(*ignored, RequestOutcome::kIgnored);

  auto accepted = request("127.0.0.1:1", 46002);
  accepted.socket_addr = peer;
  auto relayed = run_bg(handle_request_relay(mediator_, accepted, env_));
  ASSERT_TRUE(relayed.ok()) << relayed.error();
  EXPECT_EQ(*relayed, RequestOutcome::kRelayed);
  clock.advance(std::chrono::milliseconds(50));
  auto again = run_bg(handle_request_relay(mediator_, accepted, env_));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, RequestOutcome::kRepeat);

  ASSERT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kRelayResponse).has_value(); }));
  size_t responses = 0;
  for (const auto& r : rz_->received()) {
    if (!r.message || !r.message->has_relay_response()) continue;
    ++responses;
    const auto& resp = r.message->relay_response();
    EXPECT_EQ(resp.socket_addr, peer);
    EXPECT_TRUE(resp.uuid.empty());
    EXPECT_TRUE(resp.relay_server.empty());
    EXPECT_FALSE(resp.has_id()) << "only an initiator names itself";
  }
  EXPECT_EQ(responses, 1u);
}

TEST_F(RequestsTest, FetchLocalAddrAnswersThenListensThere) {
  // The peer's IPv6 address is punched first; this side's goes in the answer.
  const SocketAddr mine_v6{asio::ip::make_address("2001:db8::1"), 41000};
  std::vector<SocketAddr> v6_calls;
  env_.ipv6_punch = [&](SocketAddr p, PeerGrants, std::optional<PunchPlace>) -> asio::awaitable<std::optional<kmr_common::Bytes>> {
    v6_calls.push_back(p);
    co_return kmr_common::AddrMangle::encode(mine_v6);
  };
  kmr::FetchLocalAddr f;
  f.socket_addr = kmr_common::AddrMangle::encode(*SocketAddr::parse("127.0.0.1:40003"));
  f.socket_addr_v6 = kmr_common::AddrMangle::encode(*SocketAddr::parse("[2001:db8::7]:7000"));
  auto handler = spawn(io_, handle_intranet(mediator_, f, env_));
  ASSERT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kLocalAddr).has_value(); }));
  auto la = received_of(kmr::RendezvousMessage::UnionCase::kLocalAddr)->local_addr();
  const SocketAddr local = kmr_common::AddrMangle::decode(la.local_addr.span());
  EXPECT_EQ(la.id, kmr_common::config::Config::get_id());
  EXPECT_EQ(la.socket_addr_v6, kmr_common::AddrMangle::encode(mine_v6));
  auto got = run_bg([&]() -> asio::awaitable<std::string> {
    // The listener comes up right after the answer; a refused first try is retried.
    for (int i = 0; i < 50; ++i) {
      auto c = co_await kmr_common::FramedStream::connect(local.to_string(), std::nullopt, 2000);
      if (!c.ok()) {
        co_await kmr_common::steady_timers().wait(20);
        continue;
      }
      (void)co_await c->send_bytes(kmr_common::Bytes::from_string("hello"));
      auto back = co_await c->next_timeout(kPeerWaitMs);
      if (!back.ok() || !back->has_value()) co_return "no answer";
      co_return std::string((*back)->view());
    }
    co_return "never listened";
  }());
  EXPECT_EQ(got, "pong");
  ASSERT_NO_FATAL_FAILURE(expect_handed_on(handler, RequestOutcome::kServed));
  EXPECT_EQ(acceptor_.calls[0].tcp_punches_in_flight, 0u) << "the place is not held for the session";
  EXPECT_EQ(v6_calls, (std::vector<SocketAddr>{*SocketAddr::parse("[2001:db8::7]:7000")}));
}

TEST_F(RequestsTest, EmptyProxyAddressDoesNotForceTheRelay) {
  kmr_common::config::Socks5Server empty;
  ASSERT_TRUE(kmr_common::config::Config::set_socks(empty).ok());
  std::optional<UdpPunchRequest> udp_req;
  env_.udp_punch = [&](const RendezvousMediator&, UdpPunchRequest r) -> asio::awaitable<kmr_common::Result<RequestOutcome>> {
    udp_req = std::move(r);
    co_return RequestOutcome::kReplied;
  };
  kmr::PunchHole ph;
  ph.socket_addr = kmr_common::AddrMangle::encode(SocketAddr{asio::ip::make_address("127.0.0.1"), 41500});
  ph.nat_type = kmr::NatType::UNKNOWN_NAT;
  ph.udp_port = 5000;
  ph.relay_server = "127.0.0.1:1";
  auto outcome = run_bg(handle_punch_hole(mediator_, ph, env_));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(udp_req) << "relayed as if a proxy were set";
  ASSERT_TRUE(kmr_common::config::Config::set_socks(std::nullopt).ok());
}

// An offer without a UDP port is answered through the rendezvous server
// alone, over a keyed link: the answer names this side's DTLS fingerprint.
TEST_F(RequestsTest, OfferWithoutUdpPortIsAnsweredOverAKeyedLink) {
  struct Case {
    const char* name;
    bool answerer;
    veltrano::fakes::KxFault kx;
    std::string error;  // empty: replied
    std::string answer;
  };
  const Case cases[] = {
      {"answered", true, veltrano::fakes::KxFault::kNone, "", "answer-sdp"},
      {"no answerer: empty answer", false, veltrano::fakes::KxFault::kNone, "", ""},
      {"server skips the key exchange", true, veltrano::fakes::KxFault::kOtherMessageFirst,
       "the rendezvous server did not complete the key exchange", ""},
  };
  uint16_t next_port = 42001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rz_->set_kx_script({c.kx, 1});
    std::optional<WebRtcOfferRequest> offered;
    env_.webrtc_answer = nullptr;
    if (c.answerer) {
      env_.webrtc_answer = [&](const RendezvousMediator&, WebRtcOfferRequest o,
                               const RequestEnv&) -> asio::awaitable<std::optional<std::string>> {
        offered = std::move(o);
        co_return std::string("answer-sdp");
      };
    }
    kmr::PunchHole ph;
    const SocketAddr peer{asio::ip::make_address("127.0.0.1"), next_port++};
    ph.socket_addr = kmr_common::AddrMangle::encode(peer);
    ph.webrtc_sdp_offer = "offer-sdp";
    ph.control_permissions.mut().permissions = 0x21;
    RendezvousMediator keyed = mediator_;
    keyed.link = protocol::RendezvousLink::kKeyVerified;
    auto outcome = run_bg(handle_punch_hole(keyed, ph, env_));
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, RequestOutcome::kReplied);
    ASSERT_TRUE(rz_->wait_until([&] {
      auto rs = rz_->received();
      return std::any_of(rs.begin(), rs.end(), [&](const veltrano::fakes::Received& r) {
        return r.message && r.message->has_punch_hole_sent() && r.message->punch_hole_sent().socket_addr == ph.socket_addr;
      });
    }));
    for (const auto& r : rz_->received()) {
      if (!r.message || !r.message->has_punch_hole_sent() || r.message->punch_hole_sent().socket_addr != ph.socket_addr) continue;
      EXPECT_TRUE(r.secured);
      EXPECT_EQ(r.message->punch_hole_sent().webrtc_sdp_answer, c.answer);
    }
    if (c.answerer) {
      ASSERT_TRUE(offered);
      EXPECT_EQ(offered->offer, "offer-sdp");
      EXPECT_EQ(offered->peer, peer);
      EXPECT_EQ(offered->socket_addr, ph.socket_addr);
      EXPECT_EQ(offered->grants.control_permissions, 0x21u);
    }
  }
  EXPECT_EQ(tcp_punches().in_flight(), 0u) << "no TCP punch after a reply-only answer";
}

// An answer relayed over a server that skips the key exchange is dropped:
// the RelayResponse goes out on a second, plain connection without it.
TEST_F(RequestsTest, RelayedAnswerNeedsAKeyedLink) {
  rz_->set_kx_script({veltrano::fakes::KxFault::kOtherMessageFirst, 1});
  env_.webrtc_answer = [](const RendezvousMediator&, WebRtcOfferRequest,
                          const RequestEnv&) -> asio::awaitable<std::optional<std::string>> {
    co_return std::string("answer-sdp");
  };
  kmr::PunchHole ph;
  ph.socket_addr = kmr_common::AddrMangle::encode(*SocketAddr::parse("127.0.0.1:43001"));
  ph.webrtc_sdp_offer = "offer-sdp";
  ph.force_relay = true;
  ph.relay_server = "127.0.0.1:1";
  auto outcome = run_bg(handle_punch_hole(mediator_, ph, env_));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kRelayResponse).has_value(); }));
  EXPECT_EQ(received_of(kmr::RendezvousMessage::UnionCase::kRelayResponse)->relay_response().webrtc_sdp_answer, "");
  EXPECT_EQ(rz_->accepted(), 2u);
}

// The server's grants reach a connection only when the request came over the
// key-verified TCP link; a datagram (anyone on the path can forge one) carries
// none. Through the mediator's own loop and dispatch.
TEST_F(RequestsTest, GrantsComeOnlyOverTheKeyVerifiedLink) {
  struct Case {
    const char* name;
    const char* disable_udp;
    veltrano::fakes::Via via;
    std::optional<uint64_t> permissions;
    const char* audit_ref;
  };
  const Case cases[] = {
      {"UDP datagram", "", veltrano::fakes::Via::kUdp, std::nullopt, ""},
      {"key-verified TCP", "Y", veltrano::fakes::Via::kTcp, 0x21u, "audit-7"},
  };
  uint16_t next_port = 45001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kmr_common::config::Config::set_option("disable-udp", c.disable_udp);
    kmr_common::config::Config::set_key_confirmed(false);
    std::mutex mu;
    std::optional<PeerGrants> grants;
    testing::ManualTime mt;
    MediatorEnv env;
    env.loop.timers = &mt.timers;
    env.loop.clock = &mt.clock;
    env.requests = env_;
    env.requests.webrtc_answer = [&](const RendezvousMediator&, WebRtcOfferRequest o,
                                     const RequestEnv&) -> asio::awaitable<std::optional<std::string>> {
      std::lock_guard g(mu);
      grants = o.grants;
      co_return std::nullopt;
    };
    auto loop = spawn(io_, start_mediator(rz_->address(), env));
    ASSERT_TRUE(rz_->wait_until([&] {
      auto rs = rz_->received();
      return std::any_of(rs.begin(), rs.end(), [&](const veltrano::fakes::Received& r) {
        return r.via == c.via && r.message && r.message->has_register_pk();
      });
    }));
    ASSERT_TRUE(rz_->wait_until([] { return kmr_common::config::Config::get_key_confirmed(); }));
    kmr::RendezvousMessage push;
    auto& ph = push.mut_punch_hole();
    ph.socket_addr = kmr_common::AddrMangle::encode(SocketAddr{asio::ip::make_address("127.0.0.1"), next_port++});
    ph.webrtc_sdp_offer = "offer-sdp";
    ph.control_permissions.mut().permissions = 0x21;
    ph.controlled_context.mut().conn_audit_ref = "audit-7";
    ASSERT_TRUE(rz_->push(push));
    ASSERT_TRUE(rz_->wait_until([&] {
      std::lock_guard g(mu);
      return grants.has_value();
    }));
    {
      std::lock_guard g(mu);
      EXPECT_EQ(grants->control_permissions, c.permissions);
      EXPECT_EQ(grants->controlled_context ? grants->controlled_context->conn_audit_ref : "", c.audit_ref);
    }
    end_loop(mt, loop);
  }
  kmr_common::config::Config::set_option("disable-udp", "");
}

TEST_F(RequestsTest, IceCandidatesGoToTheirHookAtOnce) {
  std::vector<kmr::IceCandidate> got;
  env_.ice_candidate = [&](const kmr::IceCandidate& c) { got.push_back(c); };
  kmr::RendezvousMessage m;
  m.mut_ice_candidate().session_key = "session-1";
  m.mut_ice_candidate().candidate = "{\"candidate\":\"a\"}";
  dispatch(io_.get_executor(), m, mediator_, env_);
  ASSERT_EQ(got.size(), 1u) << "handed on in the loop, not in a task";
  EXPECT_EQ(got[0].session_key, "session-1");
  EXPECT_EQ(got[0].candidate, "{\"candidate\":\"a\"}");
  env_.ice_candidate = nullptr;
  dispatch(io_.get_executor(), m, mediator_, env_);  // no hook: dropped
  EXPECT_EQ(got.size(), 1u);
}

class MediatorModeTest : public testing::LinkFixture {};

TEST_F(MediatorModeTest, UdpUnlessProxyWebSocketOrDisableUdp) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    bool udp;
  };
  const Case cases[] = {
      {"defaults", "", "", true},
      {"disable-udp Y", "disable-udp", "Y", false},
      {"disable-udp y", "disable-udp", "y", true},
      {"allow-websocket Y", "allow-websocket", "Y", false},
      {"proxy", "proxy", "socks5://127.0.0.1:1080", false},
      {"empty proxy address", "proxy", "", true},
  };
  using kmr_common::config::Config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.key;
    if (key == "proxy") {
      kmr_common::config::Socks5Server p;
      p.proxy = c.value;
      ASSERT_TRUE(Config::set_socks(p).ok());
    } else if (!key.empty()) {
      Config::set_option(key, c.value);
    }
    EXPECT_EQ(udp_mode(), c.udp);
    if (key == "proxy") {
      ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
    } else if (!key.empty()) {
      Config::set_option(key, "");
    }
  }
}

// WebSocket mode end to end: the registration loop and the request it reads
// both go over WebSocket (no key exchange), the request ends on the relay,
// and the controlling peer's bytes reach the accept path through it.
TEST_F(RequestsTest, WebSocketModeRegistersAndRelaysOverWebSocket) {
  auto wrz = veltrano::fakes::FakeWsRendezvousServer::start();
  ASSERT_TRUE(wrz.ok()) << wrz.error();
  auto wrelay = veltrano::fakes::FakeWsRelayServer::start();
  ASSERT_TRUE(wrelay.ok()) << wrelay.error();
  kmr_common::config::Config::set_option("allow-websocket", "Y");
  testing::ManualTime mt;
  MediatorEnv env;
  env.loop.timers = &mt.timers;
  env.loop.clock = &mt.clock;
  env.requests = env_;
  auto loop = spawn(io_, start_mediator((*wrz)->address(), env));
  ASSERT_TRUE((*wrz)->wait_until([&] {
    auto rs = (*wrz)->received();
    return std::any_of(rs.begin(), rs.end(), [](const kmr::RendezvousMessage& m) { return m.has_register_pk(); });
  }));
  ASSERT_TRUE((*wrz)->wait_until([] { return kmr_common::config::Config::get_key_confirmed(); }));

  kmr::RendezvousMessage push;
  auto& ph = push.mut_punch_hole();
  ph.socket_addr = kmr_common::AddrMangle::encode(*SocketAddr::parse("127.0.0.1:44001"));
  ph.relay_server = (*wrelay)->address();
  ph.control_permissions.mut().permissions = 2;
  ph.controlled_context.mut().conn_audit_ref = "audit-1";
  ASSERT_TRUE((*wrz)->push(push));
  std::optional<kmr::RelayResponse> rr;
  ASSERT_TRUE((*wrz)->wait_until([&] {
    for (const auto& m : (*wrz)->received())
      if (m.has_relay_response()) rr = m.relay_response();
    return rr.has_value();
  }));
  EXPECT_EQ(rr->relay_server, (*wrelay)->address());
  EXPECT_EQ(rr->socket_addr, ph.socket_addr);

  auto peer = run_bg([&]() -> asio::awaitable<std::string> {
    auto c = co_await kmr_common::connect_tcp((*wrelay)->address(), kPeerWaitMs);
    if (!c.ok()) co_return "connect: " + c.error();
    if (c->ws() == nullptr) co_return "not a WebSocket";
    kmr::RendezvousMessage req;
    req.mut_request_relay().uuid = rr->uuid;
    (void)co_await c->send(req);
    (void)co_await c->send_bytes(kmr_common::Bytes::from_string("hello"));
    auto back = co_await c->next_timeout(kPeerWaitMs);
    if (!back.ok() || !back->has_value()) co_return "no answer";
    co_return std::string((*back)->view());
  }());
  EXPECT_EQ(peer, "pong");
  ASSERT_TRUE((*wrelay)->wait_until_paired(1));
  auto reqs = (*wrelay)->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].uuid, rr->uuid);
  EXPECT_EQ(reqs[1].uuid, rr->uuid);
  ASSERT_TRUE(rz_->wait_until([&] { return acceptor_.count() == 1; }));
  EXPECT_EQ(acceptor_.calls[0].first, "hello");
  EXPECT_EQ(acceptor_.calls[0].grants.control_permissions, std::nullopt) << "the WebSocket link is not key-verified";
  EXPECT_FALSE(acceptor_.calls[0].grants.controlled_context);
  EXPECT_TRUE(rz_->received().empty()) << "nothing went to the TCP server";

  end_loop(mt, loop);
}

}  // namespace
}  // namespace marivolte::rendezvous_mediator
