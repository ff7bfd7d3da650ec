// The request tests' fixture: a fake rendezvous server, the mediator's
// request environment on an io thread of its own, and a recording acceptor.
#pragma once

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
#include <functional>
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

namespace marivolte::rendezvous_mediator::fixture {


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
  // The UDP loop for 67 seconds against a server at `host` that never
  // answers, on `silent`: the second of each datagram and its source port.
  // A second is over once the datagrams `due` in it arrived and the loop
  // waits on its next tick alone (a rebuild's waits come before its
  // datagram). `each` runs at the end of every second.
  struct SilentRun {
    std::vector<int> sends;
    std::vector<uint16_t> ports;
  };
  SilentRun run_against_silent_server(asio::ip::udp::socket& silent, const std::string& host,
                                      const std::vector<int>& due, const std::function<void(int)>& each = {}) {
    testing::ManualTime mt;
    LoopEnv env;  // the production custom-server rule
    env.timers = &mt.timers;
    env.clock = &mt.clock;
    auto loop = spawn(io_, start_udp(host, nullptr, env));
    SilentRun run;
    auto drain = [&](int t) {
      for (;;) {
        pollfd p{silent.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) break;
        std::array<uint8_t, 2048> buf{};
        asio::ip::udp::endpoint from;
        silent.receive_from(asio::buffer(buf), from);
        run.sends.push_back(t);
        run.ports.push_back(from.port());
      }
    };
    for (int t = 0; t <= 66; ++t) {
      const auto wanted = static_cast<size_t>(std::count_if(due.begin(), due.end(), [&](int d) { return d <= t; }));
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((mt.timers.pending() != 1 || run.sends.size() < wanted) && std::chrono::steady_clock::now() < until) {
        drain(t);
        std::this_thread::yield();
      }
      EXPECT_EQ(mt.timers.pending(), 1u) << "at " << t << " s";
      drain(t);
      if (each) each(t);
      advance(mt, std::chrono::seconds(1));
    }
    end_loop(mt, loop);
    return run;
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

}  // namespace marivolte::rendezvous_mediator::fixture
