// The accept path over loopback TCP with the test as the controlling peer:
// admission, the key exchange raced against eviction, the hand-over to the
// real connection task. Time is manual.
#include "server/accept.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "protocol/key_exchange.hpp"
#include "protocol/login_password.hpp"
#include "protocol/stream_key.hpp"
#include "tests/src/server/connection/connection_fixture.hpp"

namespace marivolte::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using kmr_common::SocketAddr;

constexpr const char* kMyId = "123456789";
constexpr const char* kTemporary = "pw7k3m";

class AcceptTest : public ::testing::Test {
 protected:
  struct Peer {
    std::optional<kmr_common::Stream> stream;
    std::optional<kmr_common::Status> result;  // of create_tcp_connection
  };

  AcceptTest() {
    pair_ = kmr_common::config::KeyPair::generate();
    conn_env_.option = [](std::string_view) { return std::string(); };
    conn_env_.my_id = [] { return std::string(kMyId); };
    conn_env_.salt = [] { return std::string("s4ltsalt"); };
    conn_env_.challenge = [] { return std::string("chal23"); };
    conn_env_.temporary_enabled = [] { return true; };
    conn_env_.temporary_password = [] { return std::string(kTemporary); };
    conn_env_.rotate_temporary = [] { return std::string(kTemporary); };
    conn_env_.hostname = [] { return std::string("host"); };
    conn_env_.username = [] { return std::string("user"); };
    conn_env_.temporary_failures = &temporary_failures_;
    conn_env_.failures = &failures_;
    make_acceptor();
  }

  // The accept path over the current conn_env_.
  void make_acceptor() {
    AcceptEnv env;
    env.handshake.timers = &timers_;
    env.handshake.random = &rng_;
    env.handshake.key_pair = [this] { return pair_; };
    env.handshake.my_id = [] { return std::string(kMyId); };
    env.handshake.force_update_pk = [this] { ++force_update_pk_; };
    env.admission = &admission_;
    env.wake_display = [this] { ++wakes_; };
    env.peer_connecting = [this] { ++connecting_; };
    env.peer_arrived = [this] { ++arrivals_; };
    env.wake_gate = &gate_;
    env.connection = conn_env_;
    env.clock = &clock_;
    ServerEnv senv;
    senv.set_retina = [](bool) {};
    senv.camera_exists = [] { return false; };
    acceptor_.emplace(Server::create(std::move(senv)), std::move(env));
  }

  // The peers' sockets belong to io_: they go before it does.
  ~AcceptTest() override { peers_.clear(); }

  // A new stream from `from` (the address the accept path is told; the
  // socket itself is loopback).
  Peer& open(SocketAddr from, bool secure = true, rendezvous_mediator::PeerGrants grants = {}) {
    tcp::socket client(io_);
    client.connect(listener_.local_endpoint());
    tcp::socket server = listener_.accept();
    auto server_fs = kmr_common::FramedStream::from_socket(std::move(server));
    auto client_fs = kmr_common::FramedStream::from_socket(std::move(client));
    EXPECT_TRUE(server_fs.ok() && client_fs.ok());
    Peer& p = peers_.emplace_back();
    p.stream.emplace(std::move(client_fs).value());
    asio::co_spawn(io_,
                   acceptor_->create_tcp_connection(kmr_common::Stream(std::move(server_fs).value()), from, secure,
                                                    std::move(grants)),
                   [&p](std::exception_ptr e, kmr_common::Status r) {
                     EXPECT_FALSE(e);
                     p.result = std::move(r);
                   });
    return p;
  }

  // Runs the io_context until `done` holds or nothing is left to run without
  // moving time (bounded).
  template <class F>
  void settle(F done) {
    for (int i = 0; i < 200000 && !done(); ++i) {
      // An io_context that ran out of work stays stopped until restarted.
      if (io_.stopped()) io_.restart();
      if (io_.poll() == 0 && !done()) {
        if (io_.stopped()) io_.restart();
        io_.run_one_for(10ms);
      }
    }
  }
  void advance(std::chrono::milliseconds d) {
    if (io_.stopped()) io_.restart();
    io_.poll();
    clock_.advance(d);
    timers_.advance(d);
    io_.poll();
  }

  // Runs an awaitable of the test (the peer's side) to its end.
  template <class T>
  T as_peer(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(a), [&](std::exception_ptr e, T v) {
      EXPECT_FALSE(e);
      out.emplace(std::move(v));
    });
    settle([&] { return out.has_value(); });
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : T{};
  }

  std::optional<kmr::Message> read(Peer& p) {
    return as_peer([&]() -> asio::awaitable<std::optional<kmr::Message>> {
      auto f = co_await kmr_common::within(kmr_common::steady_timers(), 10000, p.stream->next());
      if (!f.ok() || !*f) co_return std::nullopt;
      auto m = kmr::Message::parse_from_bytes(**f);
      if (!m.ok()) co_return std::nullopt;
      co_return std::move(m).value();
    }());
  }
  // The login answer, past the notices that follow the greeting.
  std::optional<kmr::Message> read_login_response(Peer& p) {
    for (;;) {
      auto m = read(p);
      if (!m || m->has_login_response()) return m;
    }
  }
  bool sees_end(Peer& p) {
    return as_peer([&]() -> asio::awaitable<bool> {
      auto f = co_await kmr_common::within(kmr_common::steady_timers(), 10000, p.stream->next());
      co_return f.ok() && !*f;
    }());
  }
  void send(Peer& p, const kmr::Message& m) {
    EXPECT_TRUE(as_peer(p.stream->send(m)).ok());
  }
  std::string wait_result(Peer& p) {
    settle([&] { return p.result.has_value(); });
    if (!p.result) return "<running>";
    return p.result->ok() ? "" : p.result->error();
  }
  // The controlling side's answer to the signed id, as a real client builds it.
  protocol::ControllingOutcome answer(const kmr::Message& signed_id) {
    protocol::ControllingPeer peer;
    peer.peer_id = kMyId;
    protocol::PublicKey32 pk{};
    std::copy(pair_.public_key.begin(), pair_.public_key.end(), pk.begin());
    peer.verified_key = pk;
    auto bytes = signed_id.write_to_bytes();
    EXPECT_TRUE(bytes.ok());
    auto out = protocol::answer_signed_id(peer, *bytes, rng_);
    EXPECT_TRUE(out.ok() && out->secured()) << (out.ok() ? "" : out.error());
    return out.ok() ? std::move(out).value() : protocol::ControllingOutcome{};
  }
  static kmr::Message login(const kmr::Hash& h, std::string_view password) {
    kmr::LoginRequest r;
    r.username = kMyId;
    r.my_id = "987654321";
    r.version = "1.5.5";
    auto a = protocol::password_answer_from_hash(protocol::password_hash(password, h.salt), h.challenge);
    r.password = kmr_common::Bytes(a.span());
    kmr::Message m;
    m.set_login_request(std::move(r));
    return m;
  }

  static SocketAddr at(const char* ip, uint16_t port) { return SocketAddr{asio::ip::make_address(ip), port}; }

  kmr_common::config::KeyPair pair_;
  protocol::DeterministicRandom rng_{7};
  kmr_common::config::ManualClock clock_;
  kmr_common::ManualTimers timers_;
  connection::TemporaryPasswordFailures temporary_failures_;
  connection::LoginFailures failures_{clock_};
  connection::ConnectionEnv conn_env_;
  connection::UnauthenticatedConnections admission_{clock_};
  WakeUpGate gate_{clock_};
  int wakes_ = 0;
  int connecting_ = 0;  // admitted peers, before their handshake
  int arrivals_ = 0;  // peers past the handshake
  int force_update_pk_ = 0;
  std::optional<Acceptor> acceptor_;
  std::deque<Peer> peers_;
  // Last, so that it goes first: the tasks it still holds refer to the members above.
  asio::io_context io_;
  tcp::acceptor listener_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(AcceptTest, KeyExchangeVersionsSealBothWaysOrFail) {
  struct Case {
    uint32_t chosen;
    std::string error;  // empty: keyed
  };
  // One key both ways against our offer of two is what a rewritten offer
  // or answer would bring: refused.
  for (const auto& c : {Case{0, "Handshake failed: key exchange version 0 refused, one key for both directions"},
                        Case{1, ""}, Case{2, "Handshake failed: key exchange version 2 not offered, 1 was"}}) {
    SCOPED_TRACE(c.chosen);
    Peer& p = open(at("127.0.0.1", 40000));
    auto first = read(p);
    ASSERT_TRUE(first && first->has_signed_id());
    auto out = answer(*first);
    out.reply.mut_public_key().kx_version = c.chosen;
    out.install->version = out.install->chosen = c.chosen;
    send(p, out.reply);
    if (!c.error.empty()) {
      EXPECT_EQ(wait_result(p), c.error);
      EXPECT_TRUE(sees_end(p));
      continue;
    }
    ASSERT_TRUE(protocol::install_session_key(*p.stream, *out.install).ok());
    // The greeting comes sealed; our sealed login is opened and answered.
    auto hash = read(p);
    ASSERT_TRUE(hash && hash->has_hash());
    EXPECT_EQ(hash->hash().challenge, "chal23");
    send(p, login(hash->hash(), "wrong"));
    auto reply = read_login_response(p);
    ASSERT_TRUE(reply && reply->has_login_response());
    EXPECT_EQ(reply->login_response().error(), "Wrong Password");
    EXPECT_EQ(admission_.size(), 1u);  // keyed, handed over, still counted until a login
    p.stream.reset();
    EXPECT_EQ(wait_result(p), "");
  }
  // Each handshake that succeeded told the server a peer arrived.
  EXPECT_EQ(arrivals_, 1);
  Peer& p = open(at("127.0.0.1", 40001), /*secure=*/false);
  EXPECT_TRUE(read(p).has_value());
  EXPECT_EQ(arrivals_, 2);
}

// A stranger's handshake, and its wrong passwords, leave the display asleep
// (each wake-up holds off the screen saver and the idle lock); a login, or
// a peer waiting for the local user's click, wakes it, at most once per
// interval.
TEST_F(AcceptTest, TheDisplayWakesForALoginOrAClickNeverForAHandshake) {
  auto greeting = [&](Peer& p, bool secure) -> std::optional<kmr::Hash> {
    auto first = read(p);
    if (first && secure && first->has_signed_id()) {
      auto out = answer(*first);
      send(p, out.reply);
      if (!out.install || !protocol::install_session_key(*p.stream, *out.install).ok()) return std::nullopt;
      first = read(p);
    }
    if (!first || !first->has_hash()) return std::nullopt;
    return first->hash();
  };
  for (bool secure : {true, false}) {
    Peer& stranger = open(at("198.51.100.9", secure ? 1 : 2), secure);
    auto h = greeting(stranger, secure);
    ASSERT_TRUE(h);
    send(stranger, login(*h, "guess"));
    auto reply = read_login_response(stranger);
    ASSERT_TRUE(reply && reply->has_login_response());
    EXPECT_EQ(reply->login_response().error(), "Wrong Password");
  }
  EXPECT_EQ(wakes_, 0);

  Peer& owner = open(at("192.0.2.1", 1));
  auto h = greeting(owner, true);
  ASSERT_TRUE(h);
  send(owner, login(*h, kTemporary));
  auto in = read_login_response(owner);
  ASSERT_TRUE(in && in->login_response().has_peer_info());
  EXPECT_EQ(wakes_, 1);

  // The local user is asked to accept: woken once the interval is over.
  conn_env_.option = [](std::string_view k) { return std::string(k == "approve-mode" ? "click" : ""); };
  make_acceptor();
  auto ask = [&](uint16_t port) {
    Peer& p = open(at("192.0.2.2", port));
    auto hash = greeting(p, true);
    ASSERT_TRUE(hash);
    kmr::Message m = login(*hash, "");
    m.mut_login_request().password = kmr_common::Bytes();
    send(p, m);
    auto waiting = read_login_response(p);
    ASSERT_TRUE(waiting && waiting->has_login_response());
    EXPECT_EQ(waiting->login_response().error(), "No Password Access");
  };
  ask(1);
  EXPECT_EQ(wakes_, 1) << "within the interval of the last wake-up";
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(kWakeUpInterval));
  ask(2);
  EXPECT_EQ(wakes_, 2);
}

TEST_F(AcceptTest, UnsecuredAnswersLeaveTheStreamInClear) {
  // Direct access: no exchange, the greeting is the first frame.
  Peer& direct = open(at("127.0.0.1", 40000), /*secure=*/false);
  auto greeting = read(direct);
  ASSERT_TRUE(greeting && greeting->has_hash());

  // Another message kind as the answer: dropped, never seen by the connection.
  Peer& other = open(at("127.0.0.1", 40001));
  ASSERT_TRUE(read(other).has_value());
  kmr::Hash fake;
  fake.salt = "s4ltsalt";
  fake.challenge = "chal23";
  send(other, login(fake, kTemporary));
  auto hash = read(other);
  ASSERT_TRUE(hash && hash->has_hash());
  send(other, login(hash->hash(), "wrong"));
  auto reply = read_login_response(other);
  ASSERT_TRUE(reply && reply->has_login_response());
  EXPECT_EQ(reply->login_response().error(), "Wrong Password");

  // An empty key: in clear; the device registers its key again only when a
  // rendezvous server gave the peer that key, never for a stranger on the
  // direct port.
  rendezvous_mediator::PeerGrants direct_port;
  direct_port.direct_port = true;
  for (const auto& [grants, reregisters] : {std::pair{rendezvous_mediator::PeerGrants{}, 1}, std::pair{direct_port, 0}}) {
    force_update_pk_ = 0;
    Peer& empty = open(at("127.0.0.1", 40002), true, grants);
    ASSERT_TRUE(read(empty).has_value());
    kmr::Message decline;
    decline.set_public_key(kmr::PublicKey());
    send(empty, decline);
    auto h = read(empty);
    EXPECT_TRUE(h && h->has_hash());
    EXPECT_EQ(force_update_pk_, reregisters) << grants.direct_port;
  }
}

TEST_F(AcceptTest, SilentPeerIsDropped18SecondsAfterTheSignedId) {
  Peer& p = open(at("127.0.0.1", 40000));
  ASSERT_TRUE(read(p).has_value());
  EXPECT_EQ(admission_.size(), 1u);
  advance(17999ms);
  EXPECT_FALSE(p.result.has_value());
  advance(1ms);
  EXPECT_EQ(wait_result(p), std::string(kmr_common::kDeadlineElapsed));
  EXPECT_EQ(admission_.size(), 0u);
  EXPECT_TRUE(sees_end(p));
  EXPECT_EQ(wakes_, 0);
  EXPECT_EQ(connecting_, 1) << "its coming starts the loading of the session's modules";
  EXPECT_EQ(arrivals_, 0) << "a peer that never finished its handshake starts nothing else";
}

TEST_F(AcceptTest, AdmissionLimitsRefuseBeforeAnyByteAndEvictTheOldest) {
  // Sixteen from one address wait in the handshake; the 17th is refused.
  for (uint16_t i = 0; i < 16; ++i) ASSERT_TRUE(read(open(at("::ffff:192.0.2.7", 5000 + i))).has_value());
  Peer& seventeenth = open(at("::ffff:192.0.2.7", 5000));
  EXPECT_EQ(wait_result(seventeenth), "too many unauthenticated connections from 192.0.2.7:5000");
  EXPECT_TRUE(sees_end(seventeenth));  // not even the signed id
  EXPECT_EQ(connecting_, 16) << "a refused peer loads nothing";

  // Fill the list to 64; the 65th is refused and the oldest gives way.
  for (int i = 0; i < 48; ++i) {
    ASSERT_TRUE(read(open(at(("10.0.0." + std::to_string(i + 1)).c_str(), 1))).has_value());
  }
  EXPECT_EQ(admission_.size(), 64u);
  // The 65th takes the place of the oldest of the address holding most.
  Peer& sixty_fifth = open(at("10.1.0.1", 1));
  EXPECT_TRUE(read(sixty_fifth).has_value());
  EXPECT_EQ(wait_result(peers_.front()), std::string(kEvicted));
  EXPECT_TRUE(sees_end(peers_.front()));
  EXPECT_EQ(admission_.size(), 64u);
}

// A stranger without any password floods the pre-login list from twelve
// IPv4 addresses and one IPv6 /64 with streams that never answer the signed
// id, before, during and after each of the owner's logins: every login
// succeeds. The flood's streams push each other out; the owner's stream
// comes from an address of its own, and once keyed nothing that did not get
// that far pushes it out. The server says so once per interval.
TEST_F(AcceptTest, TheOwnersLoginsSucceedUnderAFloodOfStreamsFromAFewAddresses) {
  kmr_common::log::ScopedCapture logs;
  uint16_t next = 1;
  auto flood = [&] {
    for (int i = 0; i < 70; ++i, ++next) {
      const std::string ip = next % 2 == 0 ? "203.0.113." + std::to_string(next / 2 % 12 + 1)
                                           : "2001:db8:7:7::" + std::to_string(next);
      open(at(ip.c_str(), next));
    }
    // Each is admitted as its task starts, before any byte moves.
    for (int i = 0; i < 100000; ++i) {
      if (io_.stopped()) io_.restart();
      if (io_.poll() == 0) break;
    }
  };
  for (uint16_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Peer& owner = open(at("192.0.2.1", round));
    flood();
    auto first = read(owner);
    ASSERT_TRUE(first && first->has_signed_id()) << "the owner's stream was pushed out before its exchange";
    auto out = answer(*first);
    send(owner, out.reply);
    ASSERT_TRUE(out.install && protocol::install_session_key(*owner.stream, *out.install).ok());
    auto hash = read(owner);
    ASSERT_TRUE(hash && hash->has_hash());
    flood();
    send(owner, login(hash->hash(), kTemporary));
    auto reply = read_login_response(owner);
    ASSERT_TRUE(reply && reply->login_response().has_peer_info()) << "pushed out while keyed";
    flood();
    EXPECT_LE(admission_.size(), connection::UnauthenticatedConnections::kTotal);
  }
  EXPECT_EQ(logs.count("pre-login list full"), 1u) << "one line per interval";
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(connection::UnauthenticatedConnections::kReportInterval));
  flood();
  EXPECT_EQ(logs.count("pre-login list full"), 2u);
}

TEST_F(AcceptTest, AClosedLoggedInConnectionKeepsItsStreamForTheLingerTimeThenLetsItGo) {
  char tmpl[] = "/tmp/accept_cm_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/ipc_cm";
  connection::FakeCm cm(io_, path);
  conn_env_.cm.connect = [path] { return ipc::connect_path(path, 1000, "_cm"); };
  conn_env_.cm.running_as_root = [] { return false; };
  conn_env_.cm.console_is_root = [] { return false; };
  conn_env_.cm.start = []() -> kmr_common::Result<std::optional<pid_t>> { return std::optional<pid_t>(); };
  make_acceptor();

  Peer& p = open(at("127.0.0.1", 40000), /*secure=*/false);
  auto hash = read(p);
  ASSERT_TRUE(hash && hash->has_hash());
  send(p, login(hash->hash(), kTemporary));
  auto reply = read_login_response(p);
  ASSERT_TRUE(reply && reply->login_response().has_peer_info());
  settle([&] { return cm.connected; });
  ASSERT_TRUE(cm.connected);
  cm.send(ipc::Data{ipc::data::Close{}});
  bool reason = false;
  for (int i = 0; i < 20 && !reason; ++i) {
    auto m = read(p);
    if (!m) break;
    reason = m->has_misc() && m->misc().has_close_reason();
  }
  EXPECT_TRUE(reason);
  // The connection ended; its stream stays open for the peer to read the reason.
  advance(9999ms);
  EXPECT_FALSE(p.result.has_value());
  advance(1ms);
  EXPECT_EQ(wait_result(p), "");
  for (int i = 0; i < 20 && read(p); ++i) {
  }
  EXPECT_FALSE(read(p).has_value());
  cm.stop();
  std::filesystem::remove_all(dir);
}

TEST(CanonicalPeerAddr, MappedAndCompatibleBecomeIpv4) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"[::ffff:192.0.2.7]:5000", "192.0.2.7:5000"}, Case{"[::192.0.2.7]:5000", "192.0.2.7:5000"},
                 Case{"[::1]:5000", "[::1]:5000"}, Case{"[2001:db8::1]:5000", "[2001:db8::1]:5000"},
                 Case{"[::1:ffff:192.0.2.7]:5000", "[::1:ffff:c000:207]:5000"},
                 Case{"192.0.2.7:5000", "192.0.2.7:5000"}}) {
    auto a = SocketAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(canonical_peer_addr(*a).to_string(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace marivolte::server
