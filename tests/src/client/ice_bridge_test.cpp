// The ICE bridge against a rendezvous link whose server end the test holds
// (hand-moved time), and the WebRTC leg end to end: an offer and an answer in
// this process, STUN on loopback, the candidates trickled through the bridge.
#include "client/ice_bridge.hpp"
#include "client/webrtc_offer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"
#include "tests/fakes/stun/stun_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kmr_common::Bytes;
using kmr_common::Stream;
using kmr_common::testing::Pending;
using kmr_common::testing::run;
using kmr_common::testing::run_until;
using kmr_common::testing::start;
using kmr_common::webrtc::WebRtcStream;

kmr::RendezvousMessage candidate(std::string key, std::string text) {
  kmr::RendezvousMessage m;
  m.mut_ice_candidate().session_key = std::move(key);
  m.mut_ice_candidate().candidate = std::move(text);
  return m;
}

class IceBridgeTest : public ::testing::Test {
 protected:
  // A connected pair of unkeyed rendezvous streams: ours, the server's.
  std::pair<Stream, Stream> link() {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(io_), b(io_);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    return {Stream(kmr_common::FramedStream::from_socket(std::move(a)).value()),
            Stream(kmr_common::FramedStream::from_socket(std::move(b)).value())};
  }
  void poll() {
    io_.restart();
    for (int i = 0; i < 20; ++i) io_.poll();
  }
  asio::io_context io_;
};

class IceBridgeManualTest : public IceBridgeTest {
 protected:
  void SetUp() override {
    kmr_common::log::set_level(kmr_common::log::Level::debug);
    env_.timers = &time_.timers;
    env_.clock = &time_.clock;
    env_.add_failures = &add_failures_;
    stop_ = StopSignal::make(io_.get_executor());
    auto [ours, theirs] = link();
    server_.emplace(std::move(theirs));
    local_ = {"cand-1", "cand-2"};
    bridge_ = start(io_, [](IceBridgeManualTest* t, Stream s) -> asio::awaitable<bool> {
      auto next_local = [t]() -> asio::awaitable<std::optional<std::string>> {
        if (t->local_.empty()) co_return std::nullopt;
        std::string c = t->local_.front();
        t->local_.pop_front();
        co_return c;
      };
      auto add_remote = [t](std::string c) -> asio::awaitable<kmr_common::Status> {
        t->added_.push_back(c);
        if (c == "bad") co_return kmr_common::make_error("unparsable candidate");
        co_return kmr_common::ok_status();
      };
      co_await run_ice_bridge(std::move(s), std::move(next_local), std::move(add_remote), "peer-9", "sk-1", t->stop_,
                              t->env_);
      co_return true;
    }(this, std::move(ours)));
    poll();
  }
  void TearDown() override { kmr_common::log::set_level(kmr_common::log::Level::info); }
  // Candidate texts the server end has received so far.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (;;) {
      auto f = start(io_, server_->next_timeout(0));
      poll();
      if (!f.done() || !f.value().ok() || !f.value()->has_value()) break;
      auto m = kmr::RendezvousMessage::parse_from_bytes(**f.value());
      EXPECT_TRUE(m.ok() && m->has_ice_candidate());
      if (!m.ok() || !m->has_ice_candidate()) break;
      EXPECT_EQ(m->ice_candidate().session_key, "sk-1");
      EXPECT_EQ(m->ice_candidate().id, "peer-9");
      out.push_back(m->ice_candidate().candidate);
    }
    return out;
  }
  void server_send(const kmr::RendezvousMessage& m) {
    auto s = start(io_, server_->send(m));
    ASSERT_TRUE(run_until(io_, [&] { return s.done(); }));
    poll();
  }
  void advance(int ms) {
    for (int i = 0; i < ms / 100; ++i) {
      time_.advance(std::chrono::milliseconds(100));
      poll();
    }
  }

  kmr_common::log::ScopedCapture logs_;
  testing::ManualTime time_;
  kmr_common::config::LogThrottle add_failures_{std::chrono::seconds(5)};
  IceBridgeEnv env_;
  std::shared_ptr<StopSignal> stop_;
  std::optional<Stream> server_;
  std::deque<std::string> local_;
  std::vector<std::string> added_;
  Pending<bool> bridge_;
};

TEST_F(IceBridgeManualTest, EachLocalCandidateGoesOutTwiceAtLeast400MsApart) {
  // The bridge reads the link in 100 ms slices: each pass sends what came
  // and re-sends what is older than 400 ms.
  std::map<std::string, std::vector<int>> sends;
  for (int ms = 0; ms <= 3000; ms += 100) {
    for (const auto& c : received()) sends[c].push_back(ms);
    advance(100);
  }
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& [c, at] : sends) {
    SCOPED_TRACE(c);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_LE(at[0], 100);
    EXPECT_GE(at[1] - at[0], 400);
    EXPECT_LE(at[1] - at[0], 500);
  }
  EXPECT_FALSE(bridge_.done());
  stop_->fire();
  ASSERT_TRUE(run_until(io_, [&] { return bridge_.done(); }));
}

// Only this session's candidates reach the stream; anything else on the
// link is passed over, and failures to add are reported, not fatal.
TEST_F(IceBridgeManualTest, OnlyCandidatesOfTheOwnSessionAreAdded) {
  kmr::RendezvousMessage other;
  other.mut_punch_hole_response().other_failure = "noise";
  server_send(candidate("sk-other", "spoofed"));
  server_send(other);
  auto raw = start(io_, server_->send_raw(Bytes(std::vector<uint8_t>{0xff, 0x01})));
  ASSERT_TRUE(run_until(io_, [&] { return raw.done(); }));
  server_send(candidate("sk-1", "bad"));
  server_send(candidate("sk-1", "remote-1"));
  advance(200);
  EXPECT_EQ(added_, (std::vector<std::string>{"bad", "remote-1"}));
  EXPECT_TRUE(logs_.contains("failed to add 1 WebRTC ICE candidate(s), last: unparsable candidate"));
  EXPECT_FALSE(bridge_.done());
  // The end of the rendezvous connection ends the bridge.
  server_.reset();
  ASSERT_TRUE(run_until(io_, [&] { return bridge_.done(); }));
  EXPECT_TRUE(logs_.contains("WebRTC ICE bridge socket read ended: "));
}

class WebRtcLegTest : public IceBridgeTest {
 protected:
  void SetUp() override {
    const auto started = stun_.start();
    ASSERT_TRUE(started.ok()) << started.error();
  }
  static void TearDownTestSuite() { stun_.stop(); }
  kmr_common::webrtc::WebRtcSettings settings() const {
    kmr_common::webrtc::WebRtcSettings s;
    s.ice_servers = kmr_common::webrtc::parse_ice_servers(stun_->url());
    return s;
  }
  void TearDown() override {
    for (auto& s : made_) s.close_in_background();
    for (auto& s : made_) {
      auto down = start(io_, [](WebRtcStream rtc) -> asio::awaitable<bool> {
        co_await rtc.wait_closed();
        co_return true;
      }(s));
      EXPECT_TRUE(run_until(io_, [&] { return down.done(); }, std::chrono::seconds(60)));
    }
  }
  WebRtcStream make(std::string endpoint) {
    auto r = run(io_, WebRtcStream::make(std::move(endpoint), 0, false, settings()), std::chrono::seconds(60));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    made_.push_back(r->clone_handle());
    return std::move(r).value();
  }
  // Plays the rendezvous server between the offer's bridge at the other end
  // of `server` and `answer`: the offer's candidates go to the answer, the
  // answer's come back keyed with `key`. False when the answer's were taken.
  bool relay_candidates(const std::shared_ptr<Stream>& server, WebRtcStream& answer, std::string key) {
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Stream> s, WebRtcStream to) -> asio::awaitable<void> {
          for (;;) {
            auto f = co_await s->next();
            if (!f.ok() || !f->has_value()) co_return;
            auto m = kmr::RendezvousMessage::parse_from_bytes(**f);
            if (m.ok() && m->has_ice_candidate()) (void)co_await to.add_remote_candidate(m->ice_candidate().candidate);
          }
        }(server, answer.clone_handle()),
        asio::detached);
    auto rx = answer.take_candidates();
    if (!rx) return false;
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Stream> s, kmr_common::webrtc::CandidateReceiver r, std::string k) -> asio::awaitable<void> {
          for (;;) {
            auto c = co_await r.next();
            if (!c) co_return;
            (void)co_await s->send(candidate(k, *c));
          }
        }(server, *rx, std::move(key)),
        asio::detached);
    return true;
  }
  static inline veltrano::fakes::SuiteStun stun_;
  std::vector<WebRtcStream> made_;
};
// The rendezvous server's part is played here: candidates of the offer go to
// the answer, the answer's come back keyed with the offer's session key.
TEST_F(WebRtcLegTest, BridgedCandidatesConnectTheLegDirectly) {
  WebRtcStream offer = make("");
  WebRtcStream answer = make(offer.local_endpoint());
  ASSERT_TRUE(run(io_, offer.set_remote_sdp(answer.local_endpoint())).ok());
  auto [ours, theirs] = link();
  auto stop = spawn_ice_bridge(io_.get_executor(), std::move(ours), offer.clone_handle(), "peer-1");
  auto server = std::make_shared<Stream>(std::move(theirs));
  ASSERT_TRUE(relay_candidates(server, answer, offer.key()));

  auto leg = run(io_, webrtc_leg(offer.clone_handle(), 0), std::chrono::seconds(60));
  ASSERT_TRUE(leg.ok()) << leg.error();
  EXPECT_TRUE(leg->direct);
  ASSERT_TRUE(run(io_, leg->stream.send_raw(Bytes(std::vector<uint8_t>{1, 2, 3})), std::chrono::seconds(60)).ok());
  auto got = run(io_, answer.next(), std::chrono::seconds(60));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, Bytes(std::vector<uint8_t>{1, 2, 3}));
  stop->fire();
  server.reset();
  poll();
}

TEST_F(WebRtcLegTest, UnansweredOfferTimesOutOnTheInjectedClock) {
  kmr_common::ManualTimers timers;
  auto s = settings();
  s.timers = &timers;
  auto r = run(io_, WebRtcStream::make("", 0, false, s), std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.error();
  made_.push_back(r->clone_handle());
  auto leg = start(io_, webrtc_leg(r->clone_handle(), 5000));
  ASSERT_TRUE(run_until(io_, [&] { return timers.pending() > 0; }));
  timers.advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(run_until(io_, [&] { return leg.done(); }));
  ASSERT_FALSE(leg.value().ok());
  EXPECT_EQ(leg.value().error(), "WebRTC wait_connected timeout");
}


// The program's offer through the attempt's interface: its candidates go out
// through its own bridge, the answer's come back keyed. Dropping the offer
// closes its session unless the leg handed the session out.
class ProgramOfferTest : public WebRtcLegTest {
 protected:
  void SetUp() override {
    WebRtcLegTest::SetUp();
    if (HasFatalFailure()) return;
    kmr_common::config::settings_override_map().set("ice-servers", stun_->url());
  }
  void TearDown() override {
    kmr_common::config::settings_override_map().clear();
    WebRtcLegTest::TearDown();
  }
  // The offer from the program's factory, answered here; returns the
  // answering session once its data channel is open.
  WebRtcStream connect(std::shared_ptr<WebRtcOffer>& offer) {
    auto factory = webrtc_offer_of_the_program();
    auto made = run(io_, factory(false, 0), std::chrono::seconds(60));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    if (!made.ok()) return make("");
    offer = std::move(made).value();
    WebRtcStream answer = make(offer->local_sdp());
    EXPECT_TRUE(run(io_, offer->set_remote_sdp(answer.local_endpoint())).ok());
    auto [ours, theirs] = link();
    offer->start_ice_bridge(std::move(ours), "peer-1");
    server_ = std::make_shared<Stream>(std::move(theirs));
    // The answer's candidates come back to the offer's bridge, keyed.
    EXPECT_TRUE(relay_candidates(server_, answer, offer->session_key()));
    EXPECT_TRUE(run(io_, answer.wait_connected(0), std::chrono::seconds(60)).ok());
    return answer;
  }
  std::shared_ptr<Stream> server_;
};

TEST_F(ProgramOfferTest, DroppingTheOfferClosesASessionTheLegNeverHandedOut) {
  std::shared_ptr<WebRtcOffer> offer;
  WebRtcStream answer = connect(offer);
  ASSERT_TRUE(offer);
  offer.reset();
  auto ended = run(io_, answer.next());
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_FALSE(ended->has_value()) << "the channel of an unused offer ends with the offer";
  server_.reset();
  poll();
}

TEST_F(ProgramOfferTest, DroppingTheOfferLeavesTheSessionTheLegHandedOut) {
  std::shared_ptr<WebRtcOffer> offer;
  WebRtcStream answer = connect(offer);
  ASSERT_TRUE(offer);
  auto leg = run(io_, offer->leg(0), std::chrono::seconds(60));
  ASSERT_TRUE(leg.ok()) << leg.error();
  offer.reset();
  poll();
  ASSERT_TRUE(run(io_, leg->stream.send_raw(Bytes(std::vector<uint8_t>{4, 5})), std::chrono::seconds(60)).ok());
  auto got = run(io_, answer.next(), std::chrono::seconds(60));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value()) << "the taken session still carries frames";
  EXPECT_EQ(**got, Bytes(std::vector<uint8_t>{4, 5}));
  { Stream gone = std::move(leg->stream); }
  auto ended = run(io_, answer.next());
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_FALSE(ended->has_value()) << "its Stream closes it";
  server_.reset();
  poll();
}

}  // namespace
}  // namespace marivolte::client
