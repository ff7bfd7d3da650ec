// The WebRTC answerer against the fake rendezvous server on loopback. A
// controlling peer in this process makes offers; the answerer answers them;
// the answerer's candidates reach the fake server over a keyed TCP link and
// are forwarded from there to the controlling peer, whose candidates the
// fake server pushes to a UDP registrant that stands in for the mediator's
// receive loop. A coturn STUN server on 127.0.0.1 is started per suite.
#include "rendezvous_mediator/webrtc_answerer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "base/message.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/webrtc/signalling.hpp"
#include "rendezvous_mediator/webrtc_answer.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/fakes/stun/stun_server.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::SocketAddr;
using kmr_common::webrtc::WebRtcSettings;
using kmr_common::webrtc::WebRtcStream;
using veltrano::fakes::FakeRendezvousServer;
using veltrano::fakes::KxFault;
using veltrano::fakes::Received;
using veltrano::fakes::StunServer;

constexpr auto kWait = std::chrono::seconds(30);

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
  p->set_value(co_await std::move(a));
}

// Runs an awaitable on `io` (run by its own thread) and waits for it, bounded.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(io, fulfil(std::move(a), p), asio::detached);
  if (f.wait_for(kWait) != std::future_status::ready) {
    std::fprintf(stderr, "coroutine did not finish within %llds\n", static_cast<long long>(kWait.count()));
    std::abort();  // its frame still refers to the test
  }
  return f.get();
}

void sync(asio::io_context& io) {
  run_on(io, []() -> asio::awaitable<bool> { co_return true; }());
}

// Waits (bounded) for work on other threads.
bool eventually(const std::function<bool()>& pred) { return marivolte::testing::eventually(pred, kWait); }

kmr::Message chat(std::string text) {
  kmr::Message m;
  m.mut_misc().mut_chat_message().text = std::move(text);
  return m;
}

std::string chat_text(const kmr_common::NextFrame& f) {
  if (!f.ok() || !f->has_value()) return "<none>";
  auto m = kmr::Message::parse_from_bytes(**f);
  if (!m.ok() || !m->has_misc() || !m->misc().has_chat_message()) return "<not a chat message>";
  return m->misc().chat_message().text;
}

// A link whose every write fails, as a connection that broke under the forwarder.
class BrokenByteStream final : public kmr_common::ByteStream {
 public:
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t>) override {
    co_return std::tuple<boost::system::error_code, size_t>{asio::error::eof, 0};
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t>, std::span<const uint8_t>) override {
    co_return asio::error::broken_pipe;
  }
};

asio::awaitable<std::optional<std::string>> next_from(std::shared_ptr<CandidateQueue> q) {
  auto [ec, text] = co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(text);
}

// The server's admission: answers the first Message with "hi", then holds
// the connection until the peer goes away.
class EchoAcceptor final : public StreamAcceptor {
 public:
  struct Call {
    SocketAddr peer;
    bool secure = false;
    std::optional<uint64_t> permissions;
    uint32_t places_in_flight = 0;
    std::string first;
    bool ended = false;
  };

  asio::awaitable<kmr_common::Status> create_tcp_connection(kmr_common::Stream stream, SocketAddr peer, bool secure,
                                                            PeerGrants grants) override {
    size_t i = 0;
    {
      std::lock_guard g(mu_);
      Call c{peer, secure, std::nullopt, webrtc_answerers().in_flight(), "", false};
      c.permissions = grants.control_permissions;
      calls_.push_back(c);
      i = calls_.size() - 1;
    }
    const std::string first = chat_text(co_await stream.next());
    {
      std::lock_guard g(mu_);
      calls_[i].first = first;
    }
    auto st = co_await stream.send(chat("hi"));
    if (!st.ok()) co_return st;
    auto end = co_await stream.next();
    std::lock_guard g(mu_);
    calls_[i].ended = end.ok() ? !end->has_value() : true;
    co_return kmr_common::ok_status();
  }

  std::vector<Call> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// The controlling peer. Its members are touched on the peer runtime only,
// apart from the atomic count.
struct Controller {
  Controller(WebRtcStream s, asio::any_io_executor ex) : offer(std::move(s)), executor(std::move(ex)) {}
  WebRtcStream offer;
  asio::any_io_executor executor;
  std::atomic<int> added{0};  // the answerer's candidates it took

  void add(std::string c) {
    asio::co_spawn(
        executor,
        [](Controller* self, std::string cand) -> asio::awaitable<void> {
          if ((co_await self->offer.add_remote_candidate(std::move(cand))).ok()) ++self->added;
        }(this, std::move(c)),
        asio::detached);
  }
};

class WebRtcAnswererTest : public marivolte::testing::LinkFixture {
 protected:
  static void TearDownTestSuite() {
    delete stun_;
    stun_ = nullptr;
  }

  // The STUN server is started by the first test, not in SetUpTestSuite: a
  // failure there would only show as skipped tests.
  void SetUp() override {
    LinkFixture::SetUp();
    if (stun_ == nullptr) {
      auto started = StunServer::start("127.0.0.1");
      ASSERT_TRUE(started.ok()) << started.error();
      stun_ = std::move(started).value().release();
    }
    ASSERT_EQ(webrtc_answerers().in_flight(), 0u);
    auto s = FakeRendezvousServer::start();
    ASSERT_TRUE(s.ok()) << s.error();
    rz_ = std::move(s).value();
    kmr_common::config::Config::set_option("key", rz_->key_base64());
    mediator_ = RendezvousMediator::for_host(rz_->address(), *SocketAddr::parse(rz_->address()));
    env_.acceptor = &acceptor_;
    env_.server_key = rz_->key_base64();
    env_.timers = &timers_;
    env_.ice_candidate = [this](const kmr::IceCandidate& c) {
      if (pending_webrtc_sessions().deliver(c) == PendingWebRtcSessions::Delivery::kQueued) ++queued_;
    };
    rz_->set_observer([this](const Received& r) {
      if (!r.message || !r.message->has_ice_candidate()) return;
      asio::post(peer_io_, [this, c = r.message->ice_candidate().candidate] {
        if (current_ != nullptr) {
          current_->add(c);
        } else {
          arrived_.push_back(c);  // before the controller has the answer
        }
      });
    });
    io_thread_ = std::thread([this] { mio_.run(); });
    peer_thread_ = std::thread([this] { peer_io_.run(); });
    start_registrant();
  }

  void TearDown() override {
    work_.reset();
    peer_work_.reset();
    mio_.stop();
    peer_io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    if (peer_thread_.joinable()) peer_thread_.join();
    rz_.reset();
    LinkFixture::TearDown();
  }

  // The mediator's receive loop as far as candidates go: registered over UDP,
  // it hands every pushed IceCandidate to the dispatch's hook.
  void start_registrant() {
    registrant_.open(udp::v4());
    registrant_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const udp::endpoint server(asio::ip::make_address("127.0.0.1"), rz_->port());
    asio::co_spawn(
        mio_,
        [](udp::socket& sock, udp::endpoint to, RequestEnv* env) -> asio::awaitable<void> {
          kmr::RendezvousMessage reg;
          reg.mut_register_peer().id = "answerer-test";
          auto bytes = reg.write_to_bytes();
          if (!bytes.ok()) co_return;
          co_await sock.async_send_to(asio::buffer(bytes->data(), bytes->size()), to,
                                      asio::as_tuple(asio::use_awaitable));
          std::vector<uint8_t> buf(65536);
          for (;;) {
            auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto msg = kmr::RendezvousMessage::parse_from_bytes(Bytes(std::vector<uint8_t>(buf.begin(), buf.begin() + n)));
            if (msg.ok() && msg->has_ice_candidate() && env->ice_candidate) env->ice_candidate(msg->ice_candidate());
          }
        }(registrant_, server, &env_),
        asio::detached);
    ASSERT_TRUE(rz_->wait_until([&] {
      for (const auto& r : rz_->received()) {
        if (r.message && r.message->has_register_peer()) return true;
      }
      return false;
    }));
  }

  WebRtcSettings settings(kmr_common::Timers* timers) const {
    WebRtcSettings s;
    s.ice_servers = kmr_common::webrtc::parse_ice_servers(stun_->url());
    s.timers = timers;
    return s;
  }

  // Owned by the fixture: tasks on the peer runtime refer to it until the end.
  Controller* make_controller(bool relay_only = false) {
    auto r = run_on(peer_io_, WebRtcStream::make("", 0, relay_only, settings(&kmr_common::steady_timers())));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return nullptr;
    controllers_.push_back(std::make_unique<Controller>(std::move(r).value(), peer_io_.get_executor()));
    return controllers_.back().get();
  }

  WebRtcOfferRequest request(const std::string& offer, bool force_relay = false) const {
    WebRtcOfferRequest r;
    r.offer = offer;
    r.force_relay = force_relay;
    r.peer = *SocketAddr::parse("127.0.0.1:40404");
    r.socket_addr = kmr_common::AddrMangle::encode(r.peer);
    r.grants.control_permissions = 0b1001;
    return r;
  }

  std::optional<WebRtcAnswer> answer(WebRtcOfferRequest req) {
    return run_on(mio_, start_webrtc_answer(mediator_, std::move(req), env_, settings(&timers_)));
  }

  // Pushes the controller's own candidates to the registrant through the
  // fake server and, once one of them is queued for the answering session,
  // applies the answer and sends the answerer's early candidates. Before the
  // answer the controller cannot start its checks, so the answering side has
  // remote candidates to add before the connection can come up.
  void complete(Controller& c, const std::string& answer_text) {
    auto feed = c.offer.take_candidates();
    ASSERT_TRUE(feed);
    asio::co_spawn(
        peer_io_,
        [](kmr_common::webrtc::CandidateReceiver r, std::string key, FakeRendezvousServer* rz) -> asio::awaitable<void> {
          while (auto cand = co_await r.next()) {
            kmr::RendezvousMessage m;
            auto& ic = m.mut_ice_candidate();
            ic.session_key = key;
            ic.candidate = *cand;
            rz->push(m);  // blocks this runtime only briefly
          }
        }(*feed, c.offer.key(), rz_.get()),
        asio::detached);
    ASSERT_TRUE(eventually([&] { return queued_.load() > 0; }));
    auto st = run_on(peer_io_, c.offer.set_remote_sdp(answer_text));
    ASSERT_TRUE(st.ok()) << st.error();
    asio::post(peer_io_, [this, &c] {
      current_ = &c;
      for (auto& e : arrived_) c.add(std::move(e));
      arrived_.clear();
    });
  }

  void advance(std::chrono::milliseconds d) {
    asio::post(mio_, [this, d] { timers_.advance(d); });
    sync(mio_);
  }

  std::vector<kmr::IceCandidate> candidates_at_server(bool* all_secured) const {
    std::vector<kmr::IceCandidate> out;
    *all_secured = true;
    for (const auto& r : rz_->received()) {
      if (!r.message || !r.message->has_ice_candidate()) continue;
      out.push_back(r.message->ice_candidate());
      *all_secured = *all_secured && r.secured && r.via == veltrano::fakes::Via::kTcp;
    }
    return out;
  }

  // Runs the local-candidate forwarder on the mediator's runtime with
  // candidates the test feeds; connect(): nothing is the real connection.
  std::shared_ptr<CandidateQueue> start_forwarder(IceConnect connect = {}) {
    auto feed = std::make_shared<CandidateQueue>(mio_, 8);
    if (!connect) {
      connect = [this] { return connect_for_ice_candidates(mediator_, rz_->key_base64(), &timers_); };
    }
    asio::co_spawn(mio_,
                   forward_local_candidates([feed] { return next_from(feed); }, std::move(connect), "session-1",
                                            kmr_common::AddrMangle::encode(*SocketAddr::parse("127.0.0.1:40404"))),
                   [this](std::exception_ptr) { forwarder_done_ = true; });
    return feed;
  }

  // The candidates the server has taken, in order.
  std::vector<std::string> candidate_texts() const {
    std::vector<std::string> out;
    for (const auto& r : rz_->received()) {
      if (!r.message || !r.message->has_ice_candidate()) continue;
      EXPECT_TRUE(r.secured && r.via == veltrano::fakes::Via::kTcp);
      EXPECT_EQ(r.message->ice_candidate().session_key, "session-1");
      out.push_back(r.message->ice_candidate().candidate);
    }
    return out;
  }

  void end_forwarder(CandidateQueue& feed) {
    asio::post(mio_, [&feed] { feed.close(); });
    ASSERT_TRUE(eventually([&] { return forwarder_done_.load(); }));
  }

  static StunServer* stun_;
  std::atomic<bool> forwarder_done_{false};
  std::unique_ptr<FakeRendezvousServer> rz_;
  RendezvousMediator mediator_;
  EchoAcceptor acceptor_;
  RequestEnv env_;
  std::atomic<int> queued_{0};       // controller candidates queued for a pending session
  std::vector<std::unique_ptr<Controller>> controllers_;
  // Declared after what their pending tasks refer to, so they go first.
  asio::io_context mio_;  // the mediator's runtime
  asio::executor_work_guard<asio::io_context::executor_type> work_{mio_.get_executor()};
  asio::io_context peer_io_;  // the controlling peer's runtime
  asio::executor_work_guard<asio::io_context::executor_type> peer_work_{peer_io_.get_executor()};
  // The mediator runtime's: connects and the connection wait. Its waits hold
  // asio timers of the runtimes, so it goes before them; the waits that never
  // ended only go with the runtimes' pending tasks, which no longer run then.
  kmr_common::ManualTimers timers_;
  udp::socket registrant_{mio_};
  Controller* current_ = nullptr;     // peer runtime only
  std::vector<std::string> arrived_;  // peer runtime only
  std::thread io_thread_, peer_thread_;
};

StunServer* WebRtcAnswererTest::stun_ = nullptr;

TEST_F(WebRtcAnswererTest, AnsweredOfferOpensTheDataChannelAndMessagesGoBothWays) {
  kmr_common::log::ScopedCapture logs;
  auto ctl = make_controller();
  ASSERT_TRUE(ctl);
  const auto req = request(ctl->offer.local_endpoint());
  auto a = answer(req);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->answer.starts_with(kmr_common::webrtc::kEndpointPrefix));
  EXPECT_EQ(webrtc_answerers().in_flight(), 1u) << "a place is held while the answer is pending";
  EXPECT_TRUE(pending_webrtc_sessions().pending(ctl->offer.key()));

  // The same offer again (the handler's repeat guard passed): the cached
  // session's answer, no second place and, below, no second admission.
  auto again = answer(req);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answer, a->answer);
  EXPECT_EQ(webrtc_answerers().in_flight(), 1u);

  complete(*ctl, a->answer);
  auto up = run_on(peer_io_, ctl->offer.wait_connected(0));
  ASSERT_TRUE(up.ok()) << up.error();
  auto hello = chat("hello").write_to_bytes();
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(run_on(peer_io_, ctl->offer.send(std::move(hello).value())).ok());
  EXPECT_EQ(chat_text(run_on(peer_io_, ctl->offer.next())), "hi");

  auto calls = acceptor_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "hello");
  EXPECT_EQ(calls[0].peer, req.peer);
  EXPECT_TRUE(calls[0].secure);
  EXPECT_EQ(calls[0].permissions, std::optional<uint64_t>(0b1001));
  EXPECT_EQ(calls[0].places_in_flight, 0u) << "the place goes back once the connection is up";
  EXPECT_FALSE(pending_webrtc_sessions().pending(ctl->offer.key()));

  // Every local candidate went over one keyed connection, addressed to the session.
  bool secured = false;
  auto sent = candidates_at_server(&secured);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(secured);
  for (const auto& c : sent) {
    EXPECT_EQ(c.session_key, ctl->offer.key());
    EXPECT_EQ(c.socket_addr, req.socket_addr);
    EXPECT_TRUE(c.id.empty());
  }
  EXPECT_EQ(rz_->handshakes().size(), 1u);
  EXPECT_GT(ctl->added.load(), 0);
  // The controller's candidates reached the peer connection through the queue.
  EXPECT_GT(queued_.load(), 0);
  EXPECT_FALSE(logs.contains("remote WebRTC ICE candidate")) << "a queued candidate was rejected";

  ctl->offer.close_in_background();
  ASSERT_TRUE(eventually([&] { return acceptor_.calls()[0].ended; }));
  EXPECT_EQ(acceptor_.calls().size(), 1u);
}

// The request handling with the answerer plugged in: a PunchHole that
// carries an offer and no UDP port gets its answer in a PunchHoleSent over a
// keyed TCP link, and that answer brings the data channel up.
TEST_F(WebRtcAnswererTest, OfferOfAPunchHoleIsAnsweredInPunchHoleSentOverAKeyedLink) {
  kmr_common::config::Config::set_option("ice-servers", stun_->url());
  auto ctl = make_controller();
  ASSERT_TRUE(ctl);
  RepeatGuard repeats;
  env_.repeats = &repeats;
  env_.webrtc_answer = answer_webrtc_offer;
  kmr::PunchHole ph;
  ph.socket_addr = kmr_common::AddrMangle::encode(*SocketAddr::parse("127.0.0.1:40404"));
  ph.nat_type = kmr::NatType::ASYMMETRIC;
  ph.webrtc_sdp_offer = ctl->offer.local_endpoint();
  auto handled = run_on(mio_, handle_punch_hole(mediator_, ph, env_));
  ASSERT_TRUE(handled.ok()) << handled.error();
  EXPECT_EQ(*handled, RequestOutcome::kReplied);

  std::optional<kmr::PunchHoleSent> sent;
  ASSERT_TRUE(rz_->wait_until([&] {
    for (const auto& r : rz_->received()) {
      if (r.message && r.message->has_punch_hole_sent()) {
        EXPECT_TRUE(r.secured && r.via == veltrano::fakes::Via::kTcp);
        sent = r.message->punch_hole_sent();
      }
    }
    return sent.has_value();
  }));
  EXPECT_EQ(sent->socket_addr, ph.socket_addr);
  ASSERT_TRUE(sent->webrtc_sdp_answer.starts_with(kmr_common::webrtc::kEndpointPrefix));

  complete(*ctl, sent->webrtc_sdp_answer);
  ASSERT_TRUE(run_on(peer_io_, ctl->offer.wait_connected(0)).ok());
  auto hello = chat("hello").write_to_bytes();
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(run_on(peer_io_, ctl->offer.send(std::move(hello).value())).ok());
  EXPECT_EQ(chat_text(run_on(peer_io_, ctl->offer.next())), "hi");
  ASSERT_EQ(acceptor_.calls().size(), 1u);
  EXPECT_EQ(acceptor_.calls()[0].peer, *SocketAddr::parse("127.0.0.1:40404"));
  ctl->offer.close_in_background();
  ASSERT_TRUE(eventually([&] { return acceptor_.calls()[0].ended; }));
}

TEST_F(WebRtcAnswererTest, SeventeenthOfferIsDeclinedAndPlacesReturnOnlyAfterTheirCloses) {
  kmr_common::log::ScopedCapture logs;
  std::vector<Controller*> ctls;
  std::vector<WebRtcStream> answering;
  for (uint32_t i = 0; i < kMaxWebRtcAnswerers; ++i) {
    ctls.push_back(make_controller());
    ASSERT_TRUE(ctls.back());
    auto a = answer(request(ctls.back()->offer.local_endpoint()));
    ASSERT_TRUE(a) << i;
    answering.push_back(a->stream);
  }
  EXPECT_EQ(webrtc_answerers().in_flight(), kMaxWebRtcAnswerers);
  auto extra = make_controller();
  ASSERT_TRUE(extra);
  EXPECT_FALSE(answer(request(extra->offer.local_endpoint())));
  EXPECT_EQ(webrtc_answerers().in_flight(), kMaxWebRtcAnswerers);

  // Nobody completes these connections. Watch each session for its close.
  auto closed = std::make_shared<std::atomic<uint32_t>>(0);
  for (auto& s : answering) {
    asio::co_spawn(
        mio_,
        [](WebRtcStream st, std::shared_ptr<std::atomic<uint32_t>> n) -> asio::awaitable<void> {
          (void)co_await st.wait_connected(0);
          ++*n;
        }(s, closed),
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return timers_.pending() >= kMaxWebRtcAnswerers; }));
  advance(std::chrono::milliseconds(kWebRtcAnswerTimeoutMs - 1));
  EXPECT_EQ(webrtc_answerers().in_flight(), kMaxWebRtcAnswerers);
  EXPECT_EQ(closed->load(), 0u);

  advance(std::chrono::milliseconds(1));
  // A place comes back only after its peer connection has been closed.
  uint32_t early_releases = 0;  // places seen back before as many sessions were closed
  ASSERT_TRUE(eventually([&] {
    const uint32_t released = kMaxWebRtcAnswerers - webrtc_answerers().in_flight();
    const uint32_t n = closed->load();
    if (n < released) early_releases = std::max(early_releases, released - n);
    return released == kMaxWebRtcAnswerers;
  }));
  EXPECT_EQ(early_releases, 0u);
  EXPECT_EQ(closed->load(), kMaxWebRtcAnswerers);
  EXPECT_EQ(logs.count("webrtc wait_connected failed: WebRTC wait_connected timeout"), kMaxWebRtcAnswerers);
  EXPECT_TRUE(acceptor_.calls().empty());
  for (auto* c : ctls) c->offer.close_in_background();
  extra->offer.close_in_background();
}

TEST_F(WebRtcAnswererTest, OffersThatGetNoAnswerHoldNoPlace) {
  auto relay_only = make_controller(true);
  ASSERT_TRUE(relay_only);
  struct Case {
    const char* name;
    std::string offer;
    bool force_relay;
    const char* logged;  // nullptr: nothing
  };
  const Case cases[] = {
      {"empty offer", "", false, nullptr},
      {"relay-only offer without a TURN server", relay_only->offer.local_endpoint(), true, nullptr},
      {"offer that is not an endpoint", "webrtc://eyJ", false, "failed to create WebRTC answer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kmr_common::log::ScopedCapture logs;
    EXPECT_FALSE(answer(request(c.offer, c.force_relay)));
    EXPECT_EQ(webrtc_answerers().in_flight(), 0u);
    if (c.logged != nullptr) {
      EXPECT_TRUE(logs.contains(c.logged));
    }
  }
  EXPECT_FALSE(pending_webrtc_sessions().pending(relay_only->offer.key()));
  relay_only->offer.close_in_background();
}

TEST_F(WebRtcAnswererTest, CandidatesAreDroppedWhenTheServerFailsTheKeyExchange) {
  kmr_common::log::ScopedCapture logs;
  veltrano::fakes::KxScript script;
  script.fault = KxFault::kBadSignature;
  rz_->set_kx_script(script);
  auto ctl = make_controller();
  ASSERT_TRUE(ctl);
  auto a = answer(request(ctl->offer.local_endpoint()));
  ASSERT_TRUE(a);
  // A candidate whose connection cannot be keyed is dropped; the next one tries a new connection.
  ASSERT_TRUE(eventually([&] { return logs.count("failed to secure the WebRTC ICE candidate connection") > 0; }));
  for (const auto& h : rz_->handshakes()) EXPECT_FALSE(h.keyed);
  EXPECT_GE(rz_->accepted(), logs.count("failed to secure the WebRTC ICE candidate connection"));
  bool secured = false;
  EXPECT_TRUE(candidates_at_server(&secured).empty());

  ASSERT_TRUE(eventually([&] { return timers_.pending() >= 1; }));
  advance(std::chrono::milliseconds(kWebRtcAnswerTimeoutMs));
  ASSERT_TRUE(eventually([&] { return webrtc_answerers().in_flight() == 0; }));
  ctl->offer.close_in_background();
}

using Texts = std::vector<std::string>;

// The send failures are logged at debug level; back to the default after.
struct DebugLogs {
  DebugLogs() { kmr_common::log::set_level(kmr_common::log::Level::debug); }
  ~DebugLogs() { kmr_common::log::set_level(kmr_common::log::Level::info); }
  DebugLogs(const DebugLogs&) = delete;
  DebugLogs& operator=(const DebugLogs&) = delete;
};

// The server resets the kept connection: the next send fails, and that
// candidate goes out on a new keyed connection, which later candidates keep.
TEST_F(WebRtcAnswererTest, ForwarderReconnectsOnceASendFailsAndKeepsTheNewConnection) {
  DebugLogs debug;
  kmr_common::log::ScopedCapture logs;
  rz_->set_reset_after_records(1);
  auto feed = start_forwarder();
  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, "cand-1"));
  ASSERT_TRUE(rz_->wait_until([&] { return rz_->resets() == 1; }));
  rz_->set_reset_after_records(std::nullopt);

  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, "cand-2"));
  ASSERT_TRUE(rz_->wait_until([&] { return candidate_texts().size() == 2; }));
  EXPECT_EQ(logs.count("WebRTC ICE candidate send failed, reconnecting: "), 1u);
  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, "cand-3"));
  ASSERT_TRUE(rz_->wait_until([&] { return candidate_texts().size() == 3; }));
  EXPECT_EQ(candidate_texts(), (Texts{"cand-1", "cand-2", "cand-3"}));
  EXPECT_EQ(rz_->accepted(), 2u);
  ASSERT_EQ(rz_->handshakes().size(), 2u);
  for (const auto& h : rz_->handshakes()) EXPECT_TRUE(h.keyed);
  EXPECT_EQ(logs.count("WebRTC ICE candidate send failed"), 1u);
  end_forwarder(*feed);
}

// Both attempts fail: the candidate is dropped, and the next candidate
// connects again rather than giving up on the server.
TEST_F(WebRtcAnswererTest, CandidateWhoseSendFailsTwiceIsDroppedAndTheNextConnectsAgain) {
  DebugLogs debug;
  kmr_common::log::ScopedCapture logs;
  auto connects = std::make_shared<std::atomic<int>>(0);
  auto feed = start_forwarder([this, connects]() -> asio::awaitable<std::optional<kmr_common::Stream>> {
    if (++*connects <= 2) {
      co_return kmr_common::Stream(kmr_common::FramedStream::from_stream(std::make_unique<BrokenByteStream>(),
                                                                         *SocketAddr::parse("127.0.0.1:1")));
    }
    auto real = co_await connect_for_ice_candidates(mediator_, rz_->key_base64(), &timers_);
    co_return real;
  });
  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, "cand-1"));
  ASSERT_TRUE(eventually([&] { return logs.count("WebRTC ICE candidate send failed, reconnecting: ") == 2; }));
  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, "cand-2"));
  ASSERT_TRUE(rz_->wait_until([&] { return candidate_texts().size() == 1; }));
  EXPECT_EQ(candidate_texts(), (Texts{"cand-2"}));
  EXPECT_EQ(connects->load(), 3);
  EXPECT_EQ(logs.count("WebRTC ICE candidate send failed, reconnecting: "), 2u);
  end_forwarder(*feed);
}

// The decline line of a full house, on its own gate and clock: the first
// decline of a period logs bare, the ones held back are counted into the
// next line that gets through.
TEST(WebRtcOfferAdmission, DeclinesAreThrottledAndCountedIntoTheNextLine) {
  kmr_common::log::ScopedCapture logs;
  std::vector<PunchPlace> held;
  while (auto p = PunchPlace::take(webrtc_answerers())) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), kMaxWebRtcAnswerers);
  kmr_common::config::LogThrottle gate{std::chrono::seconds(60)};
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto offer_at = [&](std::chrono::seconds after) {
    return admit_offer("webrtc://offer", false, false, false, true, gate, t0 + after).has_value();
  };
  const std::string bare = "declined a WebRTC offer: 16 answerers already in flight";
  EXPECT_FALSE(offer_at(std::chrono::seconds(0)));
  EXPECT_FALSE(offer_at(std::chrono::seconds(1)));
  EXPECT_FALSE(offer_at(std::chrono::seconds(59)));
  ASSERT_EQ(logs.count("declined a WebRTC offer"), 1u);
  EXPECT_EQ(logs.count(bare + " ("), 0u) << "the first line has no count";
  EXPECT_FALSE(offer_at(std::chrono::seconds(61)));
  EXPECT_EQ(logs.count("declined a WebRTC offer"), 2u);
  EXPECT_EQ(logs.count(bare + " (x3)"), 1u) << "the two held back and this one";

  held.pop_back();
  EXPECT_TRUE(offer_at(std::chrono::seconds(62))) << "a free place takes the offer";
  EXPECT_EQ(logs.count("declined a WebRTC offer"), 2u);
}

}  // namespace
}  // namespace marivolte::rendezvous_mediator
