// The UDP and TCP registration loops and IPv6 punching against the fake
// rendezvous server, on loopback.
#include "tests/src/rendezvous_mediator/requests_fixture.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

using namespace fixture;

TEST_F(RequestsTest, UdpLoopSendsTheKeyFirstThenRegistersFifteenSecondsAfterTheAnswer) {
  testing::ManualTime mt;
  LoopEnv env;
  env.timers = &mt.timers;
  env.clock = &mt.clock;
  auto loop = spawn(io_, start_udp(rz_->address(), nullptr, env));
  ASSERT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kRegisterPk).has_value(); }));
  ASSERT_TRUE(rz_->wait_until([] { return kmr_common::config::Config::get_key_confirmed(); }));
  for (int i = 0; i < 14; ++i) advance(mt, std::chrono::seconds(1));
  EXPECT_FALSE(received_of(kmr::RendezvousMessage::UnionCase::kRegisterPeer));
  for (int i = 0; i < 2; ++i) advance(mt, std::chrono::seconds(1));
  EXPECT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kRegisterPeer).has_value(); }));
  end_loop(mt, loop);
}

// The UDP loop against a server that never answers, at loop level with the
// production custom-server rule: registrations every 3 s while the option
// "custom-rendezvous-server" is set, else with the growing time-out; the
// socket is rebuilt (new source port) on the first miss 60 s after start.
TEST_F(RequestsTest, UdpLoopCadenceAndRebuildFollowTheCustomServerOption) {
  struct Case {
    const char* name;
    bool custom;
    std::vector<int> sends;  // seconds since start
  };
  std::vector<int> every3;
  for (int t = 0; t <= 66; t += 3) every3.push_back(t);
  const Case cases[] = {
      {"custom server", true, every3},
      {"no custom server", false, {0, 3, 9, 18, 30, 45, 63}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context own;
    asio::ip::udp::socket silent(own, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string host = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    kmr_common::config::Config::set_option("custom-rendezvous-server", c.custom ? host : "");
    const auto run = run_against_silent_server(silent, host, c.sends);
    EXPECT_EQ(run.sends, c.sends);
    ASSERT_EQ(run.ports.size(), c.sends.size());
    for (size_t i = 1; i < run.ports.size(); ++i) {
      EXPECT_EQ(run.ports[i] != run.ports[i - 1], run.sends[i] == 63) << "send at " << run.sends[i] << " s";
    }
  }
}

// The rebuild looks the server up again by reaching it: a TCP connection to
// its address (the rendezvous server takes TCP on its UDP port), and only
// when none answers the resolver's first address.
TEST_F(RequestsTest, UdpLoopRebuildReachesTheServerOverTcpBeforeItTakesTheAddress) {
  asio::io_context own;
  asio::ip::udp::socket silent(own);
  tcp::acceptor tcp_side(own);
  boost::system::error_code ec;
  uint16_t port = 0;
  // A free UDP port may be taken for TCP by another program: try others.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (silent.is_open()) silent.close();
    if (tcp_side.is_open()) tcp_side.close();
    silent.open(asio::ip::udp::v4());
    silent.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = silent.local_endpoint().port();
    tcp_side.open(tcp::v4(), ec);
    if (!ec) tcp_side.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) tcp_side.listen(8, ec);
    if (!ec) break;
  }
  ASSERT_FALSE(ec) << "TCP on the UDP port " << port << ": " << ec.message();
  tcp_side.non_blocking(true);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  kmr_common::config::Config::set_option("custom-rendezvous-server", "");
  std::vector<int> reached;
  const std::vector<int> due{0, 3, 9, 18, 30, 45, 63};
  const auto run = run_against_silent_server(silent, host, due, [&](int t) {
    for (;;) {
      tcp::socket s(own);
      tcp_side.accept(s, ec);
      if (ec) break;
      reached.push_back(t);
    }
  });
  EXPECT_EQ(run.sends, due);
  EXPECT_EQ(reached, std::vector<int>{63});
}

// The loop's socket is connected to the server: a datagram from anyone else
// (a forged request or a result that would replace the id) never reaches it.
TEST_F(RequestsTest, UdpLoopTakesDatagramsOnlyFromTheServer) {
  testing::ManualTime mt;
  LoopEnv env;
  env.timers = &mt.timers;
  env.clock = &mt.clock;
  std::mutex mu;
  std::vector<Bytes> punched;
  auto loop = spawn(io_, start_udp(rz_->address(),
                                   [&](kmr::RendezvousMessage m, const RendezvousMediator&) {
                                     std::lock_guard g(mu);
                                     if (m.has_punch_hole()) punched.push_back(m.punch_hole().socket_addr);
                                   },
                                   env));
  ASSERT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kRegisterPk).has_value(); }));
  ASSERT_TRUE(rz_->wait_until([] { return kmr_common::config::Config::get_key_confirmed(); }));
  uint16_t device_port = 0;
  for (const auto& r : rz_->received())
    if (r.via == veltrano::fakes::Via::kUdp) device_port = r.from_port;
  ASSERT_NE(device_port, 0);
  const std::string id = kmr_common::config::Config::get_id();

  auto punch = [](uint16_t port) {
    kmr::RendezvousMessage m;
    m.mut_punch_hole().socket_addr = kmr_common::AddrMangle::encode(SocketAddr{asio::ip::make_address("127.0.0.1"), port});
    return m;
  };
  asio::io_context own;
  asio::ip::udp::socket forger(own, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const asio::ip::udp::endpoint device(asio::ip::address_v4::loopback(), device_port);
  auto mismatch = FakeRendezvousServer::register_pk_response(kmr::RegisterPkResponse::Result::UUID_MISMATCH, 0);
  for (const auto& m : {*mismatch, punch(47001)}) {
    auto bytes = m.write_to_bytes();
    ASSERT_TRUE(bytes.ok());
    forger.send_to(asio::buffer(bytes->data(), bytes->size()), device);
  }
  const auto from_server = punch(47002);
  ASSERT_TRUE(rz_->push(from_server));
  ASSERT_TRUE(rz_->wait_until([&] {
    std::lock_guard g(mu);
    return !punched.empty();
  }));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(punched, (std::vector<Bytes>{from_server.punch_hole().socket_addr}));
  }
  EXPECT_EQ(kmr_common::config::Config::get_id(), id);

  end_loop(mt, loop);
}

TEST_F(RequestsTest, TcpLoopSendsTheKeyEchoesHeartbeatsAndTimesOutAfterOneAndAHalfKeepAlives) {
  testing::ManualTime mt;
  LoopEnv env;
  env.timers = &mt.timers;
  env.clock = &mt.clock;
  auto loop = spawn(io_, start_tcp(rz_->address(), nullptr, env, rz_->key_base64()));
  ASSERT_TRUE(rz_->wait_until([&] { return received_of(kmr::RendezvousMessage::UnionCase::kRegisterPk).has_value(); }));
  ASSERT_TRUE(rz_->wait_until([] { return kmr_common::config::Config::get_key_confirmed(); }));
  // The server's heartbeat is echoed and restarts the keep-alive clock.
  for (int i = 0; i < 40; ++i) advance(mt, std::chrono::seconds(1));
  ASSERT_TRUE(rz_->push(kmr::RendezvousMessage{}));
  ASSERT_TRUE(rz_->wait_until([&] {
    auto rs = rz_->received();
    return std::any_of(rs.begin(), rs.end(), [](const veltrano::fakes::Received& r) { return !r.message && r.raw.empty(); });
  })) << "the heartbeat was not echoed";
  for (int i = 0; i < 45; ++i) advance(mt, std::chrono::seconds(1));
  EXPECT_NE(loop.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  for (int i = 0; i < 2; ++i) advance(mt, std::chrono::seconds(1));
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = loop.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Rendezvous connection is timeout");
}


// The IPv6 punch runs unless the relay is forced (also when relaying for
// another reason), and its address travels in whatever answer goes out.
TEST_F(RequestsTest, Ipv6PunchAndWhereItsAddressTravels) {
  const SocketAddr peer_v6{asio::ip::make_address("2001:db8::7"), 7000};
  const SocketAddr mine_v6{asio::ip::make_address("2001:db8::1"), 41000};
  struct Case {
    const char* name;
    bool force_relay;
    kmr::NatType nat;
    int32_t udp_port;
    uint16_t v6_port;
    bool punched;  // the IPv6 hook ran (and had a place)
    kmr::RendezvousMessage::UnionCase answer;
  };
  using U = kmr::RendezvousMessage::UnionCase;
  const Case cases[] = {
      {"UDP punch", false, kmr::NatType::UNKNOWN_NAT, 5000, 7000, true, U::kPunchHoleSent},
      {"symmetric peer: relay, IPv6 still tried", false, kmr::NatType::SYMMETRIC, 0, 7000, true, U::kRelayResponse},
      {"forced relay", true, kmr::NatType::UNKNOWN_NAT, 0, 7000, false, U::kRelayResponse},
      {"IPv6 address without a port", false, kmr::NatType::UNKNOWN_NAT, 5000, 0, false, U::kPunchHoleSent},
  };
  uint16_t next_port = 41001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<SocketAddr, bool>> v6_calls;
    std::optional<UdpPunchRequest> udp_req;
    env_.ipv6_punch = [&](SocketAddr p, PeerGrants, std::optional<PunchPlace> place) -> asio::awaitable<std::optional<kmr_common::Bytes>> {
      v6_calls.emplace_back(p, place.has_value());
      co_return kmr_common::AddrMangle::encode(mine_v6);
    };
    env_.udp_punch = [&](const RendezvousMediator&, UdpPunchRequest r) -> asio::awaitable<kmr_common::Result<RequestOutcome>> {
      udp_req = std::move(r);
      co_return RequestOutcome::kReplied;
    };
    kmr::PunchHole ph;
    ph.socket_addr = kmr_common::AddrMangle::encode(SocketAddr{asio::ip::make_address("127.0.0.1"), next_port++});
    ph.socket_addr_v6 = kmr_common::AddrMangle::encode(SocketAddr{peer_v6.ip, c.v6_port});
    ph.force_relay = c.force_relay;
    ph.nat_type = c.nat;
    ph.udp_port = c.udp_port;
    ph.relay_server = "127.0.0.1:1";  // refuses: the relay half only logs
    auto outcome = run_bg(handle_punch_hole(mediator_, ph, env_));
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_EQ(v6_calls.size(), c.punched ? 1u : 0u);
    if (c.punched) {
      EXPECT_EQ(v6_calls[0].first, peer_v6);
      EXPECT_TRUE(v6_calls[0].second) << "a place among the UDP punches goes with the punch";
    }
    const kmr_common::Bytes expected = c.punched ? kmr_common::AddrMangle::encode(mine_v6) : kmr_common::Bytes();
    if (c.answer == U::kPunchHoleSent) {
      ASSERT_TRUE(udp_req);
      EXPECT_EQ(udp_req->sent.punch_hole_sent().socket_addr_v6, expected);
      EXPECT_EQ(udp_req->sent.punch_hole_sent().socket_addr, ph.socket_addr);
      EXPECT_EQ(udp_req->udp_port, 5000);
      EXPECT_EQ(udp_req->peer, kmr_common::AddrMangle::decode(ph.socket_addr.span()));
      EXPECT_TRUE(udp_req->place) << "a place among the UDP punches";
    } else {
      ASSERT_TRUE(rz_->wait_until([&] { return received_of(U::kRelayResponse).has_value(); }));
      EXPECT_EQ(received_of(U::kRelayResponse)->relay_response().socket_addr_v6, expected);
    }
    rz_->stop();
    auto fresh = FakeRendezvousServer::start();
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    rz_ = std::move(fresh).value();
    mediator_ = RendezvousMediator::for_host(rz_->address(), *SocketAddr::parse(rz_->address()));
    env_.server_key = rz_->key_base64();
    kmr_common::config::Config::set_option("key", rz_->key_base64());
  }
  EXPECT_EQ(udp_punches().in_flight(), 0u);
}

// A proxy setting with an empty address is no proxy: the punch request gets
// a UDP punch, not a forced relay.
}  // namespace
}  // namespace marivolte::rendezvous_mediator
