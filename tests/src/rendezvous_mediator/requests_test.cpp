// Request handling and the UDP registration loop against the fake
// rendezvous and relay servers, on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <future>
#include <mutex>
#include <thread>

#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/connect.hpp"
#include "protocol/key_exchange.hpp"
#include "protocol/random.hpp"
#include "protocol/stream_key.hpp"
#include "rendezvous_mediator/mediator_start.hpp"
#include "rendezvous_mediator/registration.hpp"
#include "rendezvous_mediator/requests.hpp"
#include "tests/fakes/relay_server/fake_relay_server.hpp"
#include "tests/fakes/relay_server/ws_relay_server.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/fakes/rendezvous_server/ws_rendezvous_server.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kmr_common::Bytes;
using kmr_common::SocketAddr;
using veltrano::fakes::FakeRelayServer;
using veltrano::fakes::FakeRendezvousServer;

// How long one end waits for the other over loopback. The machine may be
// loaded (the suite runs in parallel): the deadline is for a broken path, the
// wait itself ends on the event.
constexpr uint64_t kPeerWaitMs = 30000;
constexpr std::chrono::seconds kTaskWait{60};

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
  p->set_value(co_await std::move(a));
}
// Runs an awaitable on the io thread; its result comes through the future.
template <class T>
std::future<T> spawn(asio::io_context& io, asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(io, fulfil(std::move(a), p), asio::detached);
  return f;
}

// The device's long-term signing key, as the peers' key exchange uses it.
struct DeviceKeys {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  DeviceKeys() {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};

// Records every stream; answers the first frame of each with "pong". With
// keys set it first runs the controlled side of the peers' key exchange, as
// the server's admission does, and the frames after it are sealed.
class FakeAcceptor final : public StreamAcceptor {
 public:
  asio::awaitable<kmr_common::Status> create_tcp_connection(kmr_common::Stream stream, SocketAddr peer, bool secure,
                                                            PeerGrants grants) override {
    const size_t punching = tcp_punches().in_flight();
    bool keyed = false;
    if (keys != nullptr) {
      auto kx = co_await controlled_key_exchange(stream);
      if (!kx.ok()) co_return kmr_common::Error{kx.error()};
      keyed = true;
    }
    auto f = co_await stream.next_timeout(kPeerWaitMs);
    std::string first = f.ok() && f->has_value() ? std::string((*f)->view()) : std::string();
    if (!first.empty()) (void)co_await stream.send_raw(kmr_common::Bytes::from_string("pong"));
    std::lock_guard g(mu);
    calls.push_back({peer, secure, first, punching, std::move(grants), keyed});
    co_return kmr_common::ok_status();
  }
  struct Call {
    SocketAddr peer;
    bool secure;
    std::string first;
    size_t tcp_punches_in_flight;  // when the stream came: its place is given back by then
    PeerGrants grants;
    bool keyed;
  };
  const DeviceKeys* keys = nullptr;
  std::mutex mu;
  std::vector<Call> calls;
  size_t count() {
    std::lock_guard g(mu);
    return calls.size();
  }

 private:
  asio::awaitable<kmr_common::Status> controlled_key_exchange(kmr_common::Stream& stream) {
    protocol::DeterministicRandom rng(11);
    protocol::ControlledKeyExchange::Identity id;
    id.device_id = kmr_common::config::Config::get_id();
    id.signing_secret_key = keys->sk;
    auto started = protocol::ControlledKeyExchange::start(id, rng);
    if (!started.ok()) co_return kmr_common::Error{started.error()};
    KMR_CO_TRY(co_await stream.send(started->second));
    auto answer = co_await stream.next_timeout(5000);
    if (!answer.ok()) co_return kmr_common::Error{answer.error()};
    auto done = started->first.finish(*answer);
    if (!done.ok()) co_return kmr_common::Error{done.error()};
    if (!done->install) co_return kmr_common::make_error("the peer declined the key exchange");
    co_return protocol::install_session_key(stream, *done->install);
  }
};

class RequestsTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto s = FakeRendezvousServer::start();
    ASSERT_TRUE(s.ok()) << s.error();
    rz_ = std::move(s).value();
    kmr_common::config::Config::set_option("key", rz_->key_base64());
    mediator_ = RendezvousMediator::for_host(rz_->address(), *SocketAddr::parse(rz_->address()));
    env_.acceptor = &acceptor_;
    env_.server_key = rz_->key_base64();
    // Guards of their own: the process-wide ones would count a repeated
    // test's request as a repeat of the previous run's.
    env_.repeats = &repeats_;
    env_.relay_repeats = &relay_repeats_;
    flags().exit_requested = false;
    thread_ = std::thread([this] { io_.run(); });
  }
  // The io thread is joined and every task still pending on it destroyed
  // before the fixture gives the real home back: nothing stores after that.
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    own_io_.reset();
    rz_.reset();
    LinkFixture::TearDown();
  }
  template <class T>
  T run_bg(asio::awaitable<T> a) {
    auto f = spawn(io_, std::move(a));
    EXPECT_EQ(f.wait_for(kTaskWait), std::future_status::ready);
    return f.get();
  }
  std::optional<kmr::RendezvousMessage> received_of(kmr::RendezvousMessage::UnionCase c) {
    for (auto& r : rz_->received()) {
      std::optional<kmr::RendezvousMessage> m = r.message;
      if (!m) {
        auto p = kmr::RendezvousMessage::parse_from_bytes(r.raw);
        if (p.ok()) m = std::move(p).value();
      }
      if (m && m->union_case() == c) return m;
    }
    return std::nullopt;
  }
  // The request's task ended with want after handing one secure stream to
  // the accept path, whose first frame was the peer's "hello".
  void expect_handed_on(std::future<kmr_common::Result<RequestOutcome>>& handler, RequestOutcome want) {
    ASSERT_EQ(handler.wait_for(kTaskWait), std::future_status::ready);
    auto outcome = handler.get();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, want);
    ASSERT_EQ(acceptor_.count(), 1u);
    EXPECT_TRUE(acceptor_.calls[0].secure);
    EXPECT_EQ(acceptor_.calls[0].first, "hello");
  }
  // Moves the manual time on the io thread, where the loops wait on its timers.
  void advance(testing::ManualTime& mt, std::chrono::milliseconds d) {
    std::promise<void> done;
    asio::post(io_, [&] {
      mt.advance(d);
      done.set_value();
    });
    done.get_future().wait();
  }
  // Asks the registration loop to end; its next tick sees that and it ends cleanly.
  void end_loop(testing::ManualTime& mt, std::future<kmr_common::Status>& loop) {
    flags().exit_requested = true;
    advance(mt, std::chrono::seconds(1));
    const bool ended = loop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    flags().exit_requested = false;
    ASSERT_TRUE(ended) << "the loop did not end";
    auto r = loop.get();
    EXPECT_TRUE(r.ok()) << r.error();
  }
  // The controlling peer's end of a relayed session: its RequestRelay with
  // the same uuid, then, with the device's key given, the controlling side of
  // the peers' key exchange; "hello" end to end and the answer it reads back.
  std::string relay_peer(const FakeRelayServer& relay, const std::string& uuid, const DeviceKeys* device = nullptr) {
    return run_bg([&]() -> asio::awaitable<std::string> {
      auto c = co_await kmr_common::FramedStream::connect(relay.address(), std::nullopt, kPeerWaitMs);
      if (!c.ok()) co_return "connect: " + c.error();
      kmr_common::Stream s(std::move(c).value());
      kmr::RendezvousMessage req;
      req.mut_request_relay().id = kmr_common::config::Config::get_id();
      req.mut_request_relay().uuid = uuid;
      req.mut_request_relay().licence_key = relay.key_base64();
      (void)co_await s.send(req);
      if (device != nullptr) {
        auto signed_id = co_await s.next_timeout(kPeerWaitMs);
        if (!signed_id.ok() || !signed_id->has_value()) co_return "no SignedId";
        protocol::ControllingPeer peer;
        peer.peer_id = kmr_common::config::Config::get_id();
        peer.verified_key = device->pk;
        protocol::DeterministicRandom rng(22);
        auto answered = protocol::answer_signed_id(peer, **signed_id, rng);
        if (!answered.ok()) co_return "kx: " + answered.error();
        if (!answered->secured()) co_return "kx: not secured";
        (void)co_await s.send(answered->reply);
        if (auto st = protocol::install_session_key(s, *answered->install); !st.ok()) co_return "key: " + st.error();
      }
      (void)co_await s.send_raw(kmr_common::Bytes::from_string("hello"));
      auto back = co_await s.next_timeout(kPeerWaitMs);
      if (!back.ok() || !back->has_value()) co_return "no answer";
      co_return std::string((*back)->view());
    }());
  }

  // Hides the fixture's io_context: this one can be destroyed in TearDown.
  std::unique_ptr<asio::io_context> own_io_ = std::make_unique<asio::io_context>();
  asio::io_context& io_ = *own_io_;
  std::unique_ptr<FakeRendezvousServer> rz_;
  RepeatGuard repeats_, relay_repeats_;
  RendezvousMediator mediator_;
  FakeAcceptor acceptor_;
  kmr_common::config::ManualClock manual_clock_;  // for the tests that move it
  RequestEnv env_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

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
    testing::ManualTime mt;
    LoopEnv env;  // the production custom-server rule
    env.timers = &mt.timers;
    env.clock = &mt.clock;
    auto loop = spawn(io_, start_udp(host, nullptr, env));
    std::vector<int> sends;
    std::vector<uint16_t> ports;
    for (int t = 0; t <= 66; ++t) {
      // The tick of second t is done once the loop waits for the next one.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (mt.timers.pending() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      ASSERT_EQ(mt.timers.pending(), 1u) << "at " << t << " s";
      for (;;) {
        pollfd p{silent.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) break;
        std::array<uint8_t, 2048> buf{};
        asio::ip::udp::endpoint from;
        silent.receive_from(asio::buffer(buf), from);
        sends.push_back(t);
        ports.push_back(from.port());
      }
      advance(mt, std::chrono::seconds(1));
    }
    EXPECT_EQ(sends, c.sends);
    ASSERT_EQ(ports.size(), c.sends.size());
    for (size_t i = 1; i < ports.size(); ++i) {
      EXPECT_EQ(ports[i] != ports[i - 1], sends[i] == 63) << "send at " << sends[i] << " s";
    }
    end_loop(mt, loop);
  }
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
