// The bookkeeping of WebRTC answers: which offers are answered, the 16
// places, and how remote ICE candidates reach their pending session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "rendezvous_mediator/webrtc_answer.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

kmr::IceCandidate candidate(std::string key, std::string text) {
  kmr::IceCandidate c;
  c.session_key = std::move(key);
  c.candidate = std::move(text);
  return c;
}

// Candidates queued for a session so far, without waiting.
std::vector<std::string> drain(CandidateQueue& q) {
  std::vector<std::string> out;
  while (q.try_receive([&](boost::system::error_code, std::string s) { out.push_back(std::move(s)); })) {
  }
  return out;
}

TEST(WebRtcOffer, WhichOffersAreAnswered) {
  struct Case {
    const char* name;
    const char* offer;
    bool force_relay, proxy, turn, all_ice, answered;
  };
  const Case cases[] = {
      {"plain offer", "webrtc://x", false, false, false, false, true},
      {"empty offer", "", false, false, false, true, false},
      {"proxy configured", "webrtc://x", false, true, true, true, false},
      {"relay-only offer without TURN", "webrtc://x", true, false, false, false, false},
      {"relay-only offer with TURN", "webrtc://x", true, false, true, false, true},
      {"forced relay but policy all", "webrtc://x", true, false, false, true, true},
  };
  const uint32_t before = webrtc_answerers().in_flight();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto place = admit_offer(c.offer, c.force_relay, c.proxy, c.turn, c.all_ice);
    EXPECT_EQ(place.has_value(), c.answered);
    EXPECT_EQ(webrtc_answerers().in_flight(), before + (c.answered ? 1 : 0)) << "no place taken for no answer";
  }
  EXPECT_EQ(webrtc_answerers().in_flight(), before);
}

TEST(WebRtcOffer, SeventeenthOfferIsDeclinedUntilAPlaceComesBack) {
  ASSERT_EQ(webrtc_answerers().in_flight(), 0u);
  std::vector<PunchPlace> held;
  for (uint32_t i = 0; i < kMaxWebRtcAnswerers; ++i) {
    auto p = admit_offer("webrtc://x", false, false, false, true);
    ASSERT_TRUE(p) << i;
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(admit_offer("webrtc://x", false, false, false, true));
  EXPECT_FALSE(admit_offer("webrtc://x", false, false, false, true));
  // A place returns when its holder is done (connected, or closed after a failure).
  held.back().release();
  EXPECT_TRUE(admit_offer("webrtc://x", false, false, false, true));
  held.clear();
  EXPECT_EQ(webrtc_answerers().in_flight(), 0u);
}

class PendingSessionsTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  PendingWebRtcSessions sessions_;  // a registry of its own, not the process one
};

TEST_F(PendingSessionsTest, RepeatsAreQueuedOnceAndAFullQueueDrops) {
  auto reg = sessions_.add("k1", io_.get_executor());
  using D = PendingWebRtcSessions::Delivery;
  EXPECT_EQ(sessions_.deliver(candidate("k1", "c0")), D::kQueued);
  EXPECT_EQ(sessions_.deliver(candidate("k1", "c0")), D::kQueued) << "a repeat is not a drop";
  EXPECT_EQ(drain(*reg.candidates), std::vector<std::string>{"c0"});
  for (size_t i = 1; i <= kRemoteCandidateQueue; ++i)
    EXPECT_EQ(sessions_.deliver(candidate("k1", "c" + std::to_string(i))), D::kQueued) << i;
  EXPECT_EQ(sessions_.deliver(candidate("k1", "one too many")), D::kDropped);
  EXPECT_EQ(drain(*reg.candidates).size(), kRemoteCandidateQueue);
  EXPECT_EQ(sessions_.deliver(candidate("nobody", "c")), D::kUnknownKey);
}

TEST_F(PendingSessionsTest, NewerSessionWithTheSameKeyKeepsItsEntry) {
  auto first = sessions_.add("k", io_.get_executor());
  auto second = sessions_.add("k", io_.get_executor());
  EXPECT_FALSE(first.candidates->is_open()) << "the replaced session's queue is closed";
  EXPECT_FALSE(sessions_.remove_if_current("k", first.id));
  EXPECT_TRUE(sessions_.pending("k"));
  EXPECT_EQ(sessions_.deliver(candidate("k", "c")), PendingWebRtcSessions::Delivery::kQueued);
  EXPECT_EQ(drain(*second.candidates), std::vector<std::string>{"c"});
  EXPECT_TRUE(sessions_.remove_if_current("k", second.id));
  EXPECT_FALSE(second.candidates->is_open());
  EXPECT_EQ(sessions_.deliver(candidate("k", "c")), PendingWebRtcSessions::Delivery::kUnknownKey);
}

TEST(PushIceCandidate, RingForgetsTheOldestAfter256) {
  boost::asio::io_context io;
  PendingWebRtcSession s;
  s.queue = std::make_shared<CandidateQueue>(io.get_executor(), kCandidateRing + 2);
  for (size_t i = 0; i <= kCandidateRing; ++i) ASSERT_TRUE(push_ice_candidate(s, "c" + std::to_string(i)));
  EXPECT_EQ(s.recent.size(), kCandidateRing);
  // "c0" fell out of the ring, so it is queued again (and pushes "c1" out);
  // "c2" is still a repeat: accepted although the queue is now full.
  ASSERT_TRUE(push_ice_candidate(s, "c0"));
  ASSERT_TRUE(push_ice_candidate(s, "c2"));
  size_t queued = 0;
  while (s.queue->try_receive([&](boost::system::error_code, std::string) { ++queued; })) {
  }
  EXPECT_EQ(queued, kCandidateRing + 2);
  s.queue->close();
  EXPECT_FALSE(push_ice_candidate(s, "c5")) << "a repeat on a closed queue counts as dropped";
}

}  // namespace
}  // namespace marivolte::rendezvous_mediator
