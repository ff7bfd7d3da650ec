// Two WebRTC sessions in this process (or one in a child process), connected
// over loopback with a coturn STUN server on 127.0.0.1 that the fixture
// starts and stops.
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>

#include "../test_io.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/webrtc/fragments.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/transport/webrtc/signalling.hpp"
#include "tests/fakes/stun/stun_server.hpp"
#include "webrtc_peer.hpp"

namespace kmr_common::webrtc {
namespace {

std::string b64(std::string_view text) {
  return config::base64_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

namespace asio = boost::asio;

// ICE and DTLS run on GStreamer's threads and timers: on a loaded machine a
// step takes far longer than on a quiet one. Every wait here is for the event,
// with a deadline that only a broken session reaches.
constexpr std::chrono::seconds kWebRtcDeadline{60};
bool run_until(asio::io_context& io, const std::function<bool()>& pred) {
  return kmr_common::testing::run_until(io, pred, kWebRtcDeadline);
}
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  return kmr_common::testing::run(io, std::move(aw), kWebRtcDeadline);
}
using kmr_common::testing::start;
using testing::kEdgeFrameSizes;
using testing::pattern;

// The far peer in a process of its own (webrtc_peer_child), talking
// signalling over its stdin and stdout; killed and reaped at the latest by
// the destructor.
class ChildPeer {
 public:
  explicit ChildPeer(const std::string& stun_url) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    const char* argv[] = {WEBRTC_PEER_CHILD, stun_url.c_str(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(to_child[0], STDIN_FILENO);  // dup2 leaves close-on-exec off
      dup2(from_child[1], STDOUT_FILENO);
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    read_fd_ = from_child[0];
    write_fd_ = to_child[1];
  }
  ~ChildPeer() {
    kill_now();
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0) close(write_fd_);
  }
  bool started() const { return pid_ > 0 && read_fd_ >= 0; }
  // The pipe ends, handed to a SignalPipe once.
  std::shared_ptr<testing::SignalPipe> signal_pipe(asio::io_context& io) {
    auto p = std::make_shared<testing::SignalPipe>(io, read_fd_, write_fd_);
    read_fd_ = write_fd_ = -1;
    return p;
  }
  // The wait status once the child exits by itself within `limit` (the
  // io_context runs meanwhile); nothing when it does not.
  std::optional<int> wait_exit(asio::io_context& io, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  // For failure messages: how the child ended, if it has.
  std::string status_text() {
    if (pid_ <= 0) return "reaped";
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return "running";
    pid_ = -1;
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  // SIGKILL: the peer vanishes without a channel reset or a DTLS alert.
  // Returns the wait status.
  int kill_now() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

class WebRtcStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto started = stun_.start();
    ASSERT_TRUE(started.ok()) << started.error();
  }
  static void TearDownTestSuite() { stun_.stop(); }

  WebRtcSettings settings() const {
    WebRtcSettings s;
    s.ice_servers = parse_ice_servers(stun_->url());
    s.timers = &timers_;
    return s;
  }

  WebRtcStream make(std::string endpoint, uint64_t timeout_ms = 0, bool relay_only = false) {
    auto r = run(io_, WebRtcStream::make(std::move(endpoint), timeout_ms, relay_only, settings()));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    made_.push_back(r->clone_handle());
    return std::move(r).value();
  }

  // Every session a test made is down before the next test starts, so
  // nothing of it lingers in the process-wide cache or runtime.
  void TearDown() override {
    for (auto& s : made_) s.close_in_background();
    for (auto& s : made_) {
      auto down = start(io_, [](WebRtcStream rtc) -> asio::awaitable<bool> {
        co_await rtc.wait_closed();
        co_return true;
      }(s));
      EXPECT_TRUE(run_until(io_, [&] { return down.done(); })) << "a session did not close";
    }
  }

  // Forwards one side's candidate texts to the other until gathering ends.
  void pump(WebRtcStream& from, WebRtcStream& to) {
    ASSERT_TRUE(testing::trickle_candidates(io_.get_executor(), from, to,
                                            [](const Status& st) { EXPECT_TRUE(st.ok()) << st.error(); }));
  }

  std::pair<WebRtcStream, WebRtcStream> connected_pair() {
    auto offer = make("");
    auto answer = make(offer.local_endpoint());
    auto st = run(io_, offer.set_remote_sdp(answer.local_endpoint()));
    EXPECT_TRUE(st.ok()) << st.error();
    pump(offer, answer);
    pump(answer, offer);
    EXPECT_TRUE(run(io_, offer.wait_connected(0)).ok());
    EXPECT_TRUE(run(io_, answer.wait_connected(0)).ok());
    return {std::move(offer), std::move(answer)};
  }

  // Offers to the child, which answers; candidates trickle both ways over
  // its pipes until gathering or the pipe ends.
  WebRtcStream connect_child(ChildPeer& child, WebRtcSettings s) {
    auto pipe = child.signal_pipe(io_);
    auto made = run(io_, WebRtcStream::make("", 0, false, std::move(s)));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    if (!made.ok()) return make("");
    WebRtcStream offer = std::move(made).value();
    made_.push_back(offer.clone_handle());
    EXPECT_TRUE(pipe->send('o', offer.local_endpoint()))
        << "errno " << pipe->last_errno() << ", child " << child.status_text();
    auto answer = run(io_, pipe->next());
    EXPECT_TRUE(answer && answer->first == 'a') << "child " << child.status_text();
    if (!answer) return offer;
    EXPECT_TRUE(run(io_, offer.set_remote_sdp(answer->second)).ok());
    asio::co_spawn(io_, testing::forward_candidates(*offer.take_candidates(), pipe), asio::detached);
    asio::co_spawn(io_, testing::add_candidates(pipe, offer.clone_handle()), asio::detached);
    EXPECT_TRUE(run(io_, offer.wait_connected(0)).ok());
    return offer;
  }

  // A make() whose caller has stopped waiting (is cancelled) as the set-up
  // starts; the set-up goes on on the webrtc-io runtime.
  void abandoned_make(const std::string& endpoint) {
    // The coroutine's frames clear their slot after the result is stored.
    auto& stop = *signals_.emplace_back(std::make_unique<asio::cancellation_signal>());
    auto caller = [](asio::cancellation_signal& sig, std::string e,
                     WebRtcSettings s) -> asio::awaitable<Result<WebRtcStream>> {
      co_await asio::this_coro::throw_if_cancelled(false);
      sig.emit(asio::cancellation_type::terminal);
      auto setup = WebRtcStream::make(std::move(e), 0, false, std::move(s));
      co_return co_await std::move(setup);
    };
    kmr_common::testing::Pending<Result<WebRtcStream>> p;
    auto body = kmr_common::testing::store_into(caller(stop, endpoint, settings()), p.out);
    asio::co_spawn(io_, std::move(body), asio::bind_cancellation_slot(stop.slot(), asio::detached));
    ASSERT_TRUE(run_until(io_, [&] { return p.done(); }));
    ASSERT_FALSE(p.value().ok());
    EXPECT_EQ(p.value().error(), "cancelled");
  }

  // For work that the webrtc-io runtime finishes on its own threads; bounded.
  bool wait_for_log(const log::ScopedCapture& logs, std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kWebRtcDeadline;
    while (!logs.contains(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  struct DebugLogs {
    DebugLogs() { log::set_level(log::Level::debug); }
    ~DebugLogs() { log::set_level(log::Level::info); }
    log::ScopedCapture lines;
  };

  static inline veltrano::fakes::SuiteStun stun_;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;  // outlive io_'s handlers
  asio::io_context io_;
  mutable ManualTimers timers_;
  std::vector<WebRtcStream> made_;
};

TEST_F(WebRtcStreamTest, FramesAtTheFragmentEdgesRoundTripBothWays) {
  auto [a, b] = connected_pair();
  a.set_max_frame_size(kMaxWebRtcFrame);
  b.set_max_frame_size(kMaxWebRtcFrame);
  for (size_t len : {size_t{0}, size_t{60000}, size_t{60001}, size_t{200000}}) {
    const Bytes frame = pattern(len, static_cast<uint8_t>(len));
    ASSERT_TRUE(run(io_, a.send(frame)).ok());
    auto got = run(io_, b.next());
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value()) << len;
    EXPECT_EQ(**got, frame) << len;
    ASSERT_TRUE(run(io_, b.send(frame)).ok());
    auto back = run(io_, a.next());
    ASSERT_TRUE(back.ok() && back->has_value()) << len;
    EXPECT_EQ(**back, frame) << len;
  }
  EXPECT_EQ(a.fingerprint(true).value(), b.fingerprint(false).value());
  auto relayed = run(io_, a.is_relayed());
  EXPECT_NE(relayed, std::optional<bool>(true));
}

// A relay-only session answers yes without asking ICE; otherwise the
// selected candidate pair decides, and before there is one the answer is
// unknown.
TEST_F(WebRtcStreamTest, IsRelayedFromTheFlagOrTheSelectedPair) {
  auto relay_only = make("", 0, true);
  EXPECT_EQ(run(io_, relay_only.is_relayed()), std::optional<bool>(true));
  auto lone = make("");
  EXPECT_EQ(run(io_, lone.is_relayed()), std::nullopt);
  auto [a, b] = connected_pair();
  EXPECT_EQ(run(io_, a.is_relayed()), std::optional<bool>(false));
  EXPECT_EQ(run(io_, b.is_relayed()), std::optional<bool>(false));
}

// Time-limited TURN credentials are Base64 ("/", "+", "="); the option
// carries them percent-encoded, and "%" itself may be part of them. Only a
// relayed pair connects here: the offer allows relay candidates alone.
TEST_F(WebRtcStreamTest, TurnCredentialsWithSlashAndPercentRelay) {
  const std::string password = "pa/ss%2Fw+rd==";
  auto turn = veltrano::fakes::StunServer::start_turn("127.0.0.1", "alice", password);
  ASSERT_TRUE(turn.ok()) << turn.error();
  const std::string option = "turn://alice:pa%2Fss%252Fw%2Brd%3D%3D@" + (*turn)->host_port();
  WebRtcSettings s = settings();
  s.ice_servers = parse_ice_servers(option, IceServer{{stun_->url()}, {}, {}});
  ASSERT_EQ(s.ice_servers.size(), 2u);
  ASSERT_EQ(s.ice_servers[1].credential, password);
  auto made = [&](std::string endpoint, bool relay_only) {
    auto r = run(io_, WebRtcStream::make(std::move(endpoint), 0, relay_only, s));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    made_.push_back(r->clone_handle());
    return std::move(r).value();
  };
  auto offer = made("", true);
  auto answer = made(offer.local_endpoint(), false);
  ASSERT_TRUE(run(io_, offer.set_remote_sdp(answer.local_endpoint())).ok());
  pump(offer, answer);
  pump(answer, offer);
  // The relay-only side first: without a TURN allocation it fails, while
  // the other side, given no candidate, would only meet the deadline here.
  auto offered = run(io_, offer.wait_connected(0));
  ASSERT_TRUE(offered.ok()) << offered.error();
  auto open = run(io_, answer.wait_connected(0));
  ASSERT_TRUE(open.ok()) << open.error();
  const Bytes frame = pattern(1000, 3);
  ASSERT_TRUE(run(io_, offer.send(frame)).ok());
  auto got = run(io_, answer.next());
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "ended" : got.error());
  EXPECT_EQ(**got, frame);
  EXPECT_EQ(run(io_, answer.is_relayed()), std::optional<bool>(true)) << "the selected pair runs through TURN";
}

// A relay-only session whose TURN allocation fails has no candidate at all,
// so ICE has no pair to check and never reports failure by itself: the
// session must still end instead of waiting forever.
TEST_F(WebRtcStreamTest, RelayOnlySessionWithoutTurnAllocationFails) {
  auto turn = veltrano::fakes::StunServer::start_turn("127.0.0.1", "alice", "right");
  ASSERT_TRUE(turn.ok()) << turn.error();
  asio::ip::udp::socket silent(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t closed_port = 0;
  {
    asio::ip::udp::socket probe(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  struct Case {
    const char* what;
    std::string host_port;
    const char* password;
  };
  const Case cases[] = {
      {"wrong password", (*turn)->host_port(), "wrong"},
      {"server drops every request", "127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "right"},
      {"nobody listening", "127.0.0.1:" + std::to_string(closed_port), "right"},
  };
  for (const auto& c : cases) {
    WebRtcSettings s = settings();
    s.ice_servers = parse_ice_servers("turn://alice:" + std::string(c.password) + "@" + c.host_port);
    auto r = run(io_, WebRtcStream::make("", 0, true, s));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    made_.push_back(r->clone_handle());
    auto open = run(io_, r->wait_connected(0));
    ASSERT_FALSE(open.ok()) << c.what;
    EXPECT_EQ(open.error(), "WebRTC connection closed: failed") << c.what;
  }
}

TEST_F(WebRtcStreamTest, IncomingFramesAreCappedBeforeLogin) {
  auto [a, b] = connected_pair();
  ASSERT_TRUE(run(io_, a.send(pattern(kPreLoginPacketLimit + 1, 1))).ok());
  auto got = run(io_, b.next());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "WebRTC reassembled message exceeded maximum frame size");
}

TEST_F(WebRtcStreamTest, DuplicateOfferGetsTheCachedAnswerAndOffersDiffer) {
  log::set_level(log::Level::debug);
  log::ScopedCapture logs;
  auto offer = make("");
  auto other = make("");
  EXPECT_NE(offer.local_endpoint(), other.local_endpoint());
  auto first = make(offer.local_endpoint(), 7000);
  auto again = make(offer.local_endpoint(), 9000);
  EXPECT_TRUE(logs.contains("Start webrtc with cached peer"));
  EXPECT_TRUE(first.same_session(again));
  EXPECT_EQ(again.timeout_ms(), 7000u) << "the cached session's send bound";
  EXPECT_EQ(first.local_endpoint(), again.local_endpoint());
  EXPECT_TRUE(first.take_candidates());
  EXPECT_FALSE(again.take_candidates());
  auto third = make(other.local_endpoint());
  EXPECT_FALSE(third.same_session(first));
  log::set_level(log::Level::info);
  for (auto* s : {&offer, &other, &first, &third}) s->close_in_background();
}

TEST_F(WebRtcStreamTest, WaitConnectedTimesOutOnTheInjectedClock) {
  auto offer = make("", 5000);
  auto wait = start(io_, offer.wait_connected(5000));
  ASSERT_TRUE(run_until(io_, [&] { return timers_.pending() > 0; }));
  timers_.advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(run_until(io_, [&] { return wait.done(); }));
  ASSERT_FALSE(wait.value().ok());
  EXPECT_EQ(wait.value().error(), "WebRTC wait_connected timeout");

  auto send = start(io_, offer.send(Bytes::from_string("x")));
  ASSERT_TRUE(run_until(io_, [&] { return timers_.pending() > 0; }));
  timers_.advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(run_until(io_, [&] { return send.done(); }));
  EXPECT_EQ(send.value().error(), "WebRTC connect timeout");
  offer.close_in_background();
}

TEST_F(WebRtcStreamTest, ClosedSessionFailsSendsAndEndsReads) {
  auto [a, b] = connected_pair();
  a.close_in_background();
  auto got = run(io_, a.next());
  // The end of the channel or the closed state, whichever the read sees first.
  if (got.ok()) {
    EXPECT_FALSE(got->has_value());
  } else {
    EXPECT_EQ(got.error(), "WebRTC connection closed: closed");
  }
  // Refused by the closed channel or by the closed state, whichever comes first.
  EXPECT_FALSE(run(io_, a.send(Bytes::from_string("late"))).ok());
}

TEST_F(WebRtcStreamTest, PeerGoingAwayEndsTheStream) {
  auto [a, b] = connected_pair();
  b.close_in_background();
  auto got = run(io_, a.next());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(run(io_, a.send(Bytes::from_string("late"))).ok());
}

TEST_F(WebRtcStreamTest, RemoteCandidateNeedsARemoteDescription) {
  auto offer = make("");
  auto st = run(io_, offer.add_remote_candidate(R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})"));
  EXPECT_FALSE(st.ok());
  st = run(io_, offer.add_remote_candidate(R"({"sdpMid":"0"})"));
  EXPECT_EQ(st.error(), "missing field `candidate`");
  offer.close_in_background();
}

TEST_F(WebRtcStreamTest, EndpointErrorsBuildNoPeer) {
  auto r = run(io_, WebRtcStream::make("webrtc://" + b64(R"({"type":"offer","sdp":"v=0\r\n"})"), 0, false,
                                       settings()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SDP fingerprint attribute not found");
  r = run(io_, WebRtcStream::make("webrtc://eyJ", 0, false, settings()));
  EXPECT_EQ(r.error(), "Failed to decode Base64 SDP");
  // An empty body would give an unanswered offer reported as a connection.
  r = run(io_, connect_webrtc("webrtc://", 1000, settings()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WebRTC endpoint carries no session description");
}

Bytes frame_of(const NextFrame& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok() || !r->has_value()) return Bytes::from_string("<no frame>");
  return **r;
}

// The key exchange runs over the channel itself, as a session's handshake
// does; after it frames at the fragment edges pass both ways unchanged.
TEST_F(WebRtcStreamTest, KeyExchangeThenEdgeFramesThroughStreams) {
  auto [a, b] = connected_pair();
  Stream controlling(a.clone_handle());
  Stream controlled(b.clone_handle());
  auto kx_controlled = start(io_, testing::controlled_key_exchange(controlled));
  auto kx_controlling = start(io_, testing::controlling_key_exchange(controlling));
  ASSERT_TRUE(run_until(io_, [&] { return kx_controlled.done() && kx_controlling.done(); }));
  ASSERT_TRUE(kx_controlling.value().ok()) << kx_controlling.value().error();
  ASSERT_TRUE(kx_controlled.value().ok()) << kx_controlled.value().error();
  EXPECT_TRUE(a.secured());
  EXPECT_TRUE(b.secured());
  for (size_t len : kEdgeFrameSizes) {
    SCOPED_TRACE(len);
    const Bytes frame = pattern(len, 7);
    ASSERT_TRUE(run(io_, controlling.send_raw(frame)).ok());
    EXPECT_EQ(frame_of(run(io_, controlled.next())), frame);
    ASSERT_TRUE(run(io_, controlled.send_raw(frame)).ok());
    EXPECT_EQ(frame_of(run(io_, controlling.next_timeout(5000))), frame);
  }
}

// The peer in another process: signalling over pipes, the key exchange and
// echoed frames at the fragment edges; dropping the Stream ends the child's
// stream, and it exits on its own.
TEST_F(WebRtcStreamTest, PeerInAnotherProcessEchoesFramesAtTheEdges) {
  ChildPeer child(stun_->url());
  ASSERT_TRUE(child.started());
  auto offer = connect_child(child, settings());
  ASSERT_FALSE(HasFailure());
  {
    Stream s(offer.clone_handle());
    auto kx = run(io_, testing::controlling_key_exchange(s));
    ASSERT_TRUE(kx.ok()) << kx.error();
    for (size_t len : kEdgeFrameSizes) {
      const Bytes frame = pattern(len, 11);
      ASSERT_TRUE(run(io_, s.send_raw(frame)).ok()) << len;
      EXPECT_EQ(frame_of(run(io_, s.next())), frame) << len;
    }
  }
  const auto status = child.wait_exit(io_, kWebRtcDeadline);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Killed, the peer leaves without a channel reset or a DTLS alert; only the
// answered keep-alives notice, and the session fails. ICE keeps its own
// clock, so this waits for real: libnice gives up 50 s after the peer's last
// answer, a limit no setting of its agent shortens.
TEST_F(WebRtcStreamTest, PeerProcessKilledFailsTheSession) {
  ChildPeer child(stun_->url());
  ASSERT_TRUE(child.started());
  auto offer = connect_child(child, settings());
  ASSERT_FALSE(HasFailure());
  Stream s(offer.clone_handle());
  ASSERT_TRUE(run(io_, testing::controlling_key_exchange(s)).ok());

  const int status = child.kill_now();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto next = start(io_, s.next());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!next.done() && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(next.done()) << "the session never failed";
  // The channel closes with the connection: the read sees the end.
  ASSERT_TRUE(next.value().ok()) << next.value().error();
  EXPECT_FALSE(next.value()->has_value());
  auto st = run(io_, offer.wait_connected(0));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "WebRTC connection closed: failed");
  auto sent = run(io_, s.send_raw(Bytes::from_string("late")));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "WebRTC connection closed: failed");
}

// A Stream over each end: every send form carries the frame whole and
// unsealed, before and after the key exchange and after set_raw.
TEST_F(WebRtcStreamTest, StreamCarriesFramesUnsealedBothWays) {
  auto [a, b] = connected_pair();
  Stream sa(a.clone_handle());
  Stream sb(b.clone_handle());
  ASSERT_TRUE(sa.webrtc() && sa.webrtc()->same_session(a));
  EXPECT_EQ(sa.tcp(), nullptr);
  KeyExchangeTranscript t;
  ASSERT_TRUE(sa.set_key_for_version(SecretKey32{}, true, t).ok());
  ASSERT_TRUE(sb.set_key_for_version(SecretKey32{}, false, t).ok());
  const Bytes frame = pattern(70000, 3);
  ASSERT_TRUE(run(io_, sa.send_raw(frame)).ok());
  EXPECT_EQ(frame_of(run(io_, sb.next())), frame);
  ASSERT_TRUE(run(io_, sb.send_bytes(frame)).ok());
  EXPECT_EQ(frame_of(run(io_, sa.next_timeout(1000))), frame);
  sa.set_raw();
  ASSERT_TRUE(run(io_, sa.send_raw(Bytes::from_string("raw"))).ok());
  EXPECT_EQ(frame_of(run(io_, b.next())), Bytes::from_string("raw"));

  EXPECT_TRUE(sa.webrtc_fingerprint(true).has_value());
  EXPECT_EQ(sa.webrtc_fingerprint(true), sb.webrtc_fingerprint(false));
  EXPECT_FALSE(run(io_, sa.is_relayed()));
}

// The frame limit set through the Stream reaches the reassembly.
TEST_F(WebRtcStreamTest, StreamPacketLimitBoundsReassembly) {
  auto [a, b] = connected_pair();
  Stream sb(b.clone_handle());
  sb.set_packet_limit(100000);
  ASSERT_TRUE(run(io_, a.send(pattern(100000, 1))).ok());
  EXPECT_EQ(frame_of(run(io_, sb.next())).size(), 100000u);
  ASSERT_TRUE(run(io_, a.send(pattern(100001, 1))).ok());
  auto got = run(io_, sb.next());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "WebRTC reassembled message exceeded maximum frame size");
}

TEST_F(WebRtcStreamTest, KeyVersionsOnAStream) {
  struct Case {
    uint32_t version;
    const char* error;  // nullptr: succeeds and marks the session secured
  };
  const Case cases[] = {
      {0, nullptr},
      {1, "key exchange version 1 does not apply to WebRTC"},
      {2, "unsupported key exchange version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto fresh = make("");
    Stream s(fresh.clone_handle());
    KeyExchangeTranscript t;
    t.offered_version = 1;
    t.version = c.version;
    std::array<uint8_t, 32> raw;
    raw.fill(0x5a);
    auto st = s.set_key_for_version(SecretKey32(raw), true, t);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
    } else {
      EXPECT_TRUE(st.ok()) << st.error();
    }
    EXPECT_EQ(fresh.secured(), c.error == nullptr);
  }
}

// Dropping the Stream closes the session for the peer; moving it does not.
TEST_F(WebRtcStreamTest, DroppingTheStreamClosesTheSession) {
  auto [a, b] = connected_pair();
  {
    Stream first(a.clone_handle());
    Stream moved(std::move(first));
    ASSERT_TRUE(run(io_, moved.send_raw(Bytes::from_string("still open"))).ok());
    EXPECT_EQ(frame_of(run(io_, b.next())), Bytes::from_string("still open"));
  }
  auto got = run(io_, b.next());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
}

// connect_tcp reaches webrtc:// targets through the opener that linking the
// WebRTC library installs: it answers the offer in the target.
TEST_F(WebRtcStreamTest, ConnectTcpAnswersAWebRtcTarget) {
  config::settings_override_map().set("ice-servers", stun_->url());
  auto offer = make("");
  auto r = run(io_, connect_tcp(offer.local_endpoint(), 5000));
  config::settings_override_map().clear();
  ASSERT_TRUE(r.ok()) << r.error();
  Stream answer = std::move(r).value();
  ASSERT_NE(answer.webrtc(), nullptr);
  ASSERT_TRUE(run(io_, offer.set_remote_sdp(answer.webrtc()->local_endpoint())).ok());
  pump(offer, *answer.webrtc());
  pump(*answer.webrtc(), offer);
  ASSERT_TRUE(run(io_, answer.send_raw(Bytes::from_string("hello"))).ok());
  EXPECT_EQ(frame_of(run(io_, offer.next())), Bytes::from_string("hello"));
  offer.close_in_background();

  auto empty = run(io_, connect_tcp("webrtc://", 1000));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "WebRTC endpoint carries no session description");
}

// A caller that stops waiting does not stop the set-up: it finishes, nobody
// takes its session, so the session closes and leaves the cache, and the
// same offer then gets a new answer.
TEST_F(WebRtcStreamTest, AbandonedSetUpClosesItsSession) {
  DebugLogs logs;
  auto offer = make("");
  abandoned_make(offer.local_endpoint());
  ASSERT_TRUE(wait_for_log(logs.lines, "WebRTC session removed key: answer:"));
  auto again = make(offer.local_endpoint());
  EXPECT_FALSE(logs.lines.contains("Start webrtc with cached peer"));
  EXPECT_FALSE(logs.lines.contains("Ignoring cached webrtc peer"));
  EXPECT_EQ(logs.lines.count("Start webrtc with remote key"), 2u);
}

// A session that a caller took is adopted: a later set-up for the same offer
// that hands it to nobody leaves it open and cached.
TEST_F(WebRtcStreamTest, TakenSessionStaysOpenWhenARepeatedOfferIsAbandoned) {
  DebugLogs logs;
  auto offer = make("");
  auto answer = make(offer.local_endpoint());
  abandoned_make(offer.local_endpoint());
  ASSERT_TRUE(run(io_, offer.set_remote_sdp(answer.local_endpoint())).ok());
  pump(offer, answer);
  pump(answer, offer);
  ASSERT_TRUE(run(io_, answer.send(Bytes::from_string("kept"))).ok());
  EXPECT_EQ(frame_of(run(io_, offer.next())), Bytes::from_string("kept"));
  EXPECT_TRUE(make(offer.local_endpoint()).same_session(answer));
  EXPECT_EQ(logs.lines.count("Start webrtc with cached peer"), 2u);
  EXPECT_FALSE(logs.lines.contains("WebRTC session removed key: answer:"));
}

}  // namespace
}  // namespace kmr_common::webrtc
