// The online query: the bitmap and address rules, and the worker against
// the fake rendezvous server's port below its main port.
#include "client/online_query.hpp"
#include "common/thread_entries.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kmr_common/log/log.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::client {
namespace {

using kmr_common::Bytes;
using kmr_common::testing::run;
using kmr_common::testing::start;
using veltrano::fakes::FakeRendezvousServer;
using veltrano::fakes::SessionAnswers;

std::vector<std::string> nine_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back("p" + std::to_string(i));
  return ids;
}

Bytes bytes(std::vector<uint8_t> v) { return Bytes(std::move(v)); }

TEST(OnlineStatesTest, BitsInRequestOrderMostSignificantFirst) {
  const auto ids = nine_ids();
  struct Case {
    Bytes states;
    std::vector<std::string> onlines;
  };
  const Case cases[] = {
      {bytes({0x80, 0x80}), {"p0", "p8"}},
      {bytes({0x41, 0x7f, 0xff}), {"p1", "p7"}},  // the tenth bit on is ignored
      {bytes({0x00, 0x00}), {}},
  };
  for (const Case& c : cases) {
    auto r = split_online_states(ids, c.states);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->onlines, c.onlines);
    EXPECT_EQ(r->onlines.size() + r->offlines.size(), ids.size());
  }
  auto short_answer = split_online_states(ids, bytes({0xff}));
  ASSERT_FALSE(short_answer.ok());
  EXPECT_EQ(short_answer.error(), "Invalid online response: expected at least 2 state bytes, got 1");
  auto none = split_online_states({}, Bytes());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, OnlineStates{});
}

TEST(OnlineStatesTest, QueryGoesToThePortBelowTheRendezvousPort) {
  struct Case {
    const char* server;
    const char* target_or_error;
  };
  const Case cases[] = {
      {"rs.example.com:21116", "rs.example.com:21115"},
      {"10.0.0.1:1", "10.0.0.1:0"},
      {"[::1]:21116", "Invalid server address: [::1]:21116"},
      {"rs.example.com", "Invalid server address: rs.example.com"},
      {"rs.example.com:0", "Invalid server address: rs.example.com:0"},
      {"rs.example.com:x1", "invalid port number: x1"},
      {"rs.example.com:65536", "invalid port number: 65536"},
  };
  for (const Case& c : cases) {
    auto t = online_query_target(c.server);
    EXPECT_EQ(t.ok() ? *t : t.error(), c.target_or_error) << c.server;
  }
}

TEST(OnlineStatesTest, EventJoinsTheListsWithCommas) {
  std::vector<std::pair<std::string, std::string>> pushed;
  report_online_query({{"1", "2"}, {}}, [&](std::string_view ch, std::string json) {
    pushed.emplace_back(std::string(ch), std::move(json));
  });
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, "main");
  EXPECT_EQ(nlohmann::json::parse(pushed[0].second),
            (nlohmann::json{{"name", "callback_query_onlines"}, {"onlines", "1,2"}, {"offlines", ""}}));
}

class OnlineQueryTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    kmr_common::log::set_level(kmr_common::log::Level::debug);
    auto f = FakeRendezvousServer::start();
    ASSERT_TRUE(f.ok()) << f.error();
    fake_ = std::move(f).value();
    env_.own_id = [] { return std::string("me-1"); };
    env_.rendezvous_server = [this] { return fake_->address(); };
    env_.push_global_event = [this](std::string_view, std::string json) {
      std::lock_guard g(mu_);
      events_.push_back(nlohmann::json::parse(json));
      cv_.notify_all();
    };
  }
  void TearDown() override {
    close_query_onlines();
    if (worker_.joinable()) worker_.join();
    kmr_common::log::set_level(kmr_common::log::Level::info);
    LinkFixture::TearDown();
  }
  void start_worker() {
    worker_ = std::thread([env = env_] { query_peer_online_states(env); });
  }
  // The worker puts its sender in the slot as it starts.
  bool hand_over(std::vector<std::string> ids) {
    for (int i = 0; i < 500; ++i) {
      if (send_query_onlines(ids)) return true;
      std::this_thread::yield();
      std::unique_lock g(mu_);
      cv_.wait_for(g, std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_events(size_t n) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }

  kmr_common::log::ScopedCapture logs_;
  std::unique_ptr<FakeRendezvousServer> fake_;
  OnlineQueryEnv env_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  std::thread worker_;
};

TEST_F(OnlineQueryTest, WorkerReportsTheBitmapAndDropsAShortAnswer) {
  fake_->session_answers().script_online(
      {SessionAnswers::online_response(bytes({0x80, 0x80})), SessionAnswers::online_response(bytes({0xff}))});
  start_worker();
  ASSERT_TRUE(hand_over(nine_ids()));
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events_[0], (nlohmann::json{{"name", "callback_query_onlines"},
                                        {"onlines", "p0,p8"},
                                        {"offlines", "p1,p2,p3,p4,p5,p6,p7"}}));
  const auto got = fake_->received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].message && got[0].message->has_online_request());
  EXPECT_EQ(got[0].message->online_request().id, "me-1");
  EXPECT_EQ(got[0].message->online_request().peers, nine_ids());

  ASSERT_TRUE(hand_over(nine_ids()));
  for (int i = 0; i < 1000 && !logs_.contains("query onlines, Invalid online response"); ++i) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs_.contains("query onlines, Invalid online response: expected at least 2 state bytes, got 1"));
  close_query_onlines();
  worker_.join();
  EXPECT_EQ(events_.size(), 1u) << "nothing is reported for the short answer";
}

// The process's end joins its owned threads: the waiting worker ends too.
TEST_F(OnlineQueryTest, AnOwnedWorkerEndsWhenTheOwnedThreadsAreJoined) {
  ASSERT_TRUE(common::spawn_owned_thread([env = env_] { query_peer_online_states(env); }));
  ASSERT_TRUE(hand_over({"a"}));
  ASSERT_TRUE(wait_events(1));
  common::join_owned_threads();
  EXPECT_FALSE(send_query_onlines({"b"}));
}

TEST_F(OnlineQueryTest, NewerWorkerEndsTheOlderOne) {
  std::atomic<bool> older_done{false};
  std::thread older([&, env = env_] {
    query_peer_online_states(env);
    older_done = true;
  });
  ASSERT_TRUE(hand_over({"a"}));  // the older worker is in the slot
  ASSERT_TRUE(wait_events(1));
  start_worker();
  older.join();
  EXPECT_TRUE(older_done);
  ASSERT_TRUE(hand_over({"b"}));
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events_[1]["offlines"], "b");
}

TEST_F(OnlineQueryTest, UnreachableServerReportsEveryIdOfflineAndSilenceNothing) {
  boost::asio::io_context io;
  for (const char* server : {"[::1]:21116", "no-port", "127.0.0.1:0"}) {
    env_.rendezvous_server = [server] { return std::string(server); };
    auto r = run(io, query_online_states({"x", "y"}, env_));
    ASSERT_TRUE(r) << server;
    EXPECT_EQ(*r, (OnlineStates{{}, {"x", "y"}})) << server;
  }
  env_.rendezvous_server = [this] { return fake_->address(); };
  fake_->session_answers().script_online({std::nullopt});
  kmr_common::ManualTimers timers;
  env_.timers = &timers;
  auto q = start(io, query_online_states({"x"}, env_));
  for (int i = 0; i < 100 && !q.done(); ++i) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
    timers.advance(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(q.done());
  EXPECT_FALSE(q.value());
  EXPECT_TRUE(logs_.contains("query onlines, Online stream receives None"));
}

}  // namespace
}  // namespace marivolte::client
