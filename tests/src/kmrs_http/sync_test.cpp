// The heartbeat loop against the web API fake over loopback, on manual time:
// uploads, heartbeat rhythm, the answers' members and hostile answers.
#include "kmrs_http/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../fakes/web_api_server/fake_web_api_server.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::kmrs_http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeWebApiServer;

constexpr const char* kSysinfo = "/api/sysinfo";
constexpr const char* kHeartbeat = "/api/heartbeat";

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new server and settings that name it (one case of a table).
  void fresh() {
    server_.reset();
    auto s = FakeWebApiServer::start();
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    options_ = {{"api-server", server_->base_url()}};
    builtin_.clear();
    local_.clear();
    status_.clear();
    managed_.set(false);
  }

  static std::string lookup(const std::map<std::string, std::string>& m, std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  }

  HeartbeatEnv env() {
    HeartbeatEnv e;
    e.timers = &timers_;
    e.clock = &clock_;
    e.option = [this](std::string_view k) { return lookup(options_, k); };
    e.builtin = [this](std::string_view k) { return lookup(builtin_, k); };
    e.local_option = [this](std::string_view k) { return lookup(local_, k); };
    e.set_local_option = [this](std::string k, std::string v) {
      ++local_writes_;
      local_[k] = v;
    };
    e.set_status = [this](std::string k, std::string v) { status_[k] = v; };
    e.id = [] { return std::string("123456789"); };
    e.machine_uid = [] { return std::vector<uint8_t>{1, 2, 3}; };
    e.alive_connections = [this] { return conns_; };
    e.system_facts = [] {
      SystemFacts f;
      f.cpu_brand = "Brand X  ";
      f.cpu_mhz = 2600;
      f.logical_cpus = 8;
      f.physical_cpus = 4;
      f.memory_bytes = uint64_t{16} << 30;
      f.os_id = "linux";
      f.os_long = "Debian 12";
      return f;
    };
    e.hostname = [] { return std::string("host"); };
    e.username = [this] { return user_; };
    e.post = [](std::string url, std::string body) -> asio::awaitable<kmr_common::Result<std::string>> {
      HttpContext ctx;
      ctx.is_api_server_url = [](std::string_view) { return false; };  // no proxy leg
      std::string header;
      co_return co_await http_request_with_fallback(ctx, std::move(url), std::move(body), std::move(header));
    };
    e.strategy.clock = &clock_;
    e.strategy.options = [this] { return stored_; };
    e.strategy.defaults = [] { return OptionMap(); };
    e.strategy.apply = [this](OptionMap m) -> asio::awaitable<kmr_common::Status> {
      stored_ = std::move(m);
      co_return apply_result_;
    };
    e.strategy.denied_log = &denied_log_;
    e.strategy.rejected_log = &rejected_log_;
    e.disconnects = &broadcast_;
    e.managed = &managed_;
    e.failure_log = &failure_log_;
    return e;
  }

  // Runs the loop and `body` until `body` ends; then the loop is cancelled.
  template <class Body>
  void run(Body body) {
    asio::cancellation_signal stop;
    bool loop_ended = false;
    asio::co_spawn(io_, heartbeat_sync_loop(env()),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                     EXPECT_FALSE(e);
                     loop_ended = true;
                   }));
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      stop.emit(asio::cancellation_type::terminal);
    });
    io_.run();
    EXPECT_TRUE(loop_ended);
  }

  // Until the loop waits on its timer again (its requests are real I/O).
  asio::awaitable<void> settle() {
    asio::steady_timer t(io_);
    for (int i = 0; i < 10000 && timers_.pending() == 0; ++i) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  asio::awaitable<void> advance(std::chrono::milliseconds d) {
    co_await settle();
    clock_.advance(d);
    timers_.advance(d);
    co_await settle();
  }
  // `n` ticks of 3 s.
  asio::awaitable<void> ticks(int n) {
    for (int i = 0; i < n; ++i) co_await advance(3s);
  }

  json last_heartbeat() const {
    auto b = server_->bodies(kHeartbeat);
    return b.empty() ? json() : json::parse(b.back());
  }

  asio::io_context io_;
  kmr_common::config::ManualClock clock_;
  kmr_common::ManualTimers timers_;
  std::unique_ptr<FakeWebApiServer> server_;
  std::map<std::string, std::string> options_, builtin_, local_, status_;
  OptionMap stored_;
  kmr_common::Status apply_result_ = kmr_common::ok_status();
  int local_writes_ = 0;
  std::vector<int32_t> conns_;
  std::string user_ = "alice";
  DisconnectBroadcast broadcast_;
  ManagedFlag managed_;
  kmr_common::config::LogThrottle denied_log_{kSyncLogPeriod}, rejected_log_{kSyncLogPeriod},
      failure_log_{kSyncLogPeriod};
};

TEST_F(HeartbeatTest, TheFirstTickUploadsTheSystemInformationThenSendsTheHeartbeat) {
  builtin_["preset-user-name"] = "bob";
  options_["preset-address-book-name"] = "book";
  options_["preset-device-name"] = "desk-1";
  conns_ = {7, 9};
  kmr_common::log::ScopedCapture logs;
  run([this]() -> asio::awaitable<void> {
    co_await advance(2999ms);
    EXPECT_EQ(server_->count(kSysinfo), 0u);
    co_await advance(1ms);
  });
  ASSERT_EQ(server_->count(kSysinfo), 1u);
  EXPECT_EQ(server_->bodies(kSysinfo)[0],
            R"({"cpu":"Brand X, 2.6GHz, 8/4 cores","memory":"16GB","os":"linux / Debian 12","hostname":"desk-1",)"
            R"("username":"alice","version":"1.5.5","id":"123456789","uuid":"AQID",)"
            R"("preset-address-book-name":"book","preset-user-name":"bob"})");
  ASSERT_EQ(server_->count(kHeartbeat), 1u);
  EXPECT_EQ(server_->bodies(kHeartbeat)[0], R"({"id":"123456789","uuid":"AQID","ver":1005050,"conns":[7,9],"modified_at":0})");
  EXPECT_TRUE(managed_.get());
  EXPECT_TRUE(logs.contains("sysinfo updated"));
}

TEST_F(HeartbeatTest, NoUsableApiServerSendsNothingAndClearsTheManagedFlag) {
  const std::vector<std::map<std::string, std::string>> cases{
      {},
      {{"api-server", "https://api.veltrano.com"}},
      {{"api-server", "https://veltrano.com"}},
  };
  for (const auto& c : cases) {
    options_ = c;
    managed_.set(true);
    run([this]() -> asio::awaitable<void> { co_await ticks(3); });
    EXPECT_EQ(server_->count(kSysinfo) + server_->count(kHeartbeat), 0u) << lookup(c, "api-server");
    EXPECT_FALSE(managed_.get()) << lookup(c, "api-server");
    io_.restart();
  }
}

TEST_F(HeartbeatTest, StopServiceHoldsEverythingAndKeepsTheFlagUntilItIsTurnedOff) {
  conns_ = {7};
  run([this]() -> asio::awaitable<void> {
    co_await ticks(1);
    options_["stop-service"] = "Y";
    co_await ticks(3);
    EXPECT_EQ(server_->count(kHeartbeat), 1u);
    EXPECT_TRUE(managed_.get());
    options_["stop-service"] = "N";
    co_await ticks(1);
  });
  EXPECT_EQ(server_->count(kSysinfo), 1u);
  EXPECT_EQ(server_->count(kHeartbeat), 2u);
}

TEST_F(HeartbeatTest, AnUnknownIdIsUploadedAgainAtOnceAnyOtherRefusalAfterTwoMinutes) {
  struct Case {
    const char* answer;
    size_t after_6s, after_120s, after_123s;
  };
  const Case cases[] = {{"ID_NOT_FOUND", 2, 40, 41}, {"NOT NOW", 1, 1, 2}};
  for (const auto& c : cases) {
    fresh();
    server_->script(kSysinfo, std::vector<std::string>(50, c.answer));
    std::vector<size_t> seen;
    run([&]() -> asio::awaitable<void> {
      co_await ticks(2);
      seen.push_back(server_->count(kSysinfo));
      co_await ticks(38);
      seen.push_back(server_->count(kSysinfo));
      co_await ticks(1);
      seen.push_back(server_->count(kSysinfo));
    });
    EXPECT_EQ(seen, (std::vector<size_t>{c.after_6s, c.after_120s, c.after_123s})) << c.answer;
    EXPECT_FALSE(managed_.get());
    io_.restart();
  }
}

TEST_F(HeartbeatTest, IdleHeartbeatsFollowTheIntervalOptionAndOpenConnectionsEveryTick) {
  struct Case {
    const char* option;
    std::vector<int32_t> conns;
    size_t beats_in_600s;
  };
  // Idle: the first tick at least the interval after the last heartbeat.
  const Case cases[] = {{"", {}, 40},   {"1000", {}, 2}, {"5", {}, 40},  {"abc", {}, 40},
                        {" 30 ", {}, 20}, {"300", {}, 2},  {"", {3}, 200}};
  for (const auto& c : cases) {
    fresh();
    options_["api-idle-heartbeat-interval-seconds"] = c.option;
    conns_ = c.conns;
    run([this]() -> asio::awaitable<void> { co_await ticks(200); });
    EXPECT_EQ(server_->count(kHeartbeat), c.beats_in_600s) << "'" << c.option << "' conns " << c.conns.size();
    io_.restart();
  }
}

TEST_F(HeartbeatTest, AnotherApiServerClearsTheFlagAndGetsAFreshUploadAtOnce) {
  auto other = FakeWebApiServer::start();
  ASSERT_TRUE(other.ok());
  (*other)->script(kSysinfo, {"BUSY"});
  run([&]() -> asio::awaitable<void> {
    co_await ticks(1);
    EXPECT_TRUE(managed_.get());
    options_["api-server"] = (*other)->base_url();
    co_await ticks(1);
    EXPECT_FALSE(managed_.get());
    EXPECT_EQ((*other)->count(kSysinfo), 1u);
    co_await ticks(1);  // refused: the next try waits 120 s
  });
  EXPECT_EQ((*other)->count(kSysinfo), 1u);
  EXPECT_EQ(server_->count(kSysinfo), 1u);
}

TEST_F(HeartbeatTest, ASysinfoMemberOrAnotherConsoleUserCausesANewUpload) {
  conns_ = {3};
  run([this]() -> asio::awaitable<void> {
    co_await ticks(2);
    EXPECT_EQ(server_->count(kSysinfo), 1u);
    server_->script(kHeartbeat, {R"({"sysinfo":1})"});
    co_await ticks(1);  // the heartbeat asks for it
    EXPECT_EQ(status_, (std::map<std::string, std::string>{{"sysinfo_hash", ""}}));
    co_await ticks(1);  // the upload follows on the next tick
    EXPECT_EQ(server_->count(kSysinfo), 2u);
    user_ = "carol";
    co_await ticks(1);
  });
  ASSERT_EQ(server_->count(kSysinfo), 3u);
  EXPECT_EQ(json::parse(server_->bodies(kSysinfo)[2])["username"], "carol");
}

// Each answer is followed by {"disconnect":[99]}: what the first delivered
// list is tells whether the answer's own list went out.
TEST_F(HeartbeatTest, OnlyAListOfSigned32BitIdsReachesTheConnectionsAndHostileAnswersAreDropped) {
  std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"disconnect":[1]})";
  std::string huge = R"({"disconnect":[1],"pad":")" + std::string(kMaxHeartbeatReply, 'a') + R"("})";
  struct Case {
    std::string answer;
    std::vector<int32_t> first;
  };
  const std::vector<Case> cases{
      {R"({"disconnect":[3,7]})", {3, 7}},
      {R"({"disconnect":[-2147483648,2147483647]})", {-2147483648, 2147483647}},
      {R"({"disconnect":[3,"7"]})", {99}},
      {R"({"disconnect":[2147483648]})", {99}},
      {R"({"disconnect":[3.0]})", {99}},
      {R"({"disconnect":3})", {99}},
      {R"({"disconnect":[1],"disconnect":[2]})", {99}},
      {R"([{"disconnect":[1]}])", {99}},
      {"null", {99}},
      {"not json", {99}},
      {R"({"disconnect":[1])", {99}},
      {deep, {99}},
      {huge, {99}},
  };
  conns_ = {3};
  for (const auto& c : cases) {
    fresh();
    server_->script(kHeartbeat, {c.answer, R"({"disconnect":[99]})"});
    auto rx = broadcast_.subscribe();
    std::optional<DisconnectList> first;
    run([&]() -> asio::awaitable<void> {
      co_await ticks(2);
      first = co_await rx->next();
    });
    EXPECT_EQ(first, std::optional<DisconnectList>(c.first)) << c.answer.substr(0, 60);
    io_.restart();
  }
}

TEST_F(HeartbeatTest, TheTimestampIsStoredOnlyAfterTheStrategyWasNotRejected) {
  struct Case {
    const char* name;
    std::string answer;
    kmr_common::Status apply;
    int64_t next_sent;
    int writes;
  };
  const std::vector<Case> cases{
      {"applied", R"({"strategy":{"config_options":{"a":"b"}},"modified_at":5})", kmr_common::ok_status(), 5, 1},
      {"rejected", R"({"strategy":{"config_options":{"a":"b"}},"modified_at":5})", kmr_common::make_error("no"), 0, 0},
      {"malformed strategy", R"({"strategy":"x","modified_at":5})", kmr_common::make_error("unused"), 5, 1},
      {"same as sent", R"({"modified_at":0})", kmr_common::ok_status(), 0, 0},
      {"not an integer", R"({"modified_at":"5"})", kmr_common::ok_status(), 0, 0},
      {"too large", R"({"modified_at":9223372036854775808})", kmr_common::ok_status(), 0, 0},
  };
  conns_ = {3};
  for (const auto& c : cases) {
    fresh();
    local_.clear();
    local_writes_ = 0;
    apply_result_ = c.apply;
    server_->script(kHeartbeat, {c.answer});
    run([this]() -> asio::awaitable<void> { co_await ticks(2); });
    EXPECT_EQ(last_heartbeat()["modified_at"], c.next_sent) << c.name;
    EXPECT_EQ(local_writes_, c.writes) << c.name;
    io_.restart();
  }
}

TEST_F(HeartbeatTest, AFailedHeartbeatIsOneWarningPerTenMinutesWithItsCount) {
  options_["api-server"] = "http://127.0.0.1:1";  // nothing listens there
  conns_ = {3};
  kmr_common::log::ScopedCapture logs;
  run([this]() -> asio::awaitable<void> {
    co_await ticks(200);  // 600 s
    co_await ticks(1);
  });
  EXPECT_EQ(logs.count("Heartbeat failed: "), 2u);
  EXPECT_EQ(logs.count(" (x200)"), 1u);
}

TEST_F(HeartbeatTest, TheOwnerStopsTheThreadWhileItWaitsForItsTick) {
  auto e = env();
  e.timers = &kmr_common::steady_timers();
  e.clock = &kmr_common::config::process_clock();
  HeartbeatThread thread(std::move(e));
  thread.stop();
  thread.stop();
  EXPECT_EQ(server_->count(kSysinfo) + server_->count(kHeartbeat), 0u);
}

TEST(SysinfoRecord, CpuMemoryAndOsTexts) {
  struct Case {
    SystemFacts f;
    std::string user;
    std::string cpu, memory, os;
    size_t members;
  };
  const std::vector<Case> cases{
      {{"Brand ", 2600, 8, 4, uint64_t{16} << 30, "linux", "Debian"}, "u", "Brand, 2.6GHz, 8/4 cores", "16GB",
       "linux / Debian", 5},
      {{"Brand", 0, 8, 0, 17171480576, "linux", ""}, "", "8/8 cores", "15.99GB", "linux / ", 4},
      {{"B", 3456, 0, 0, 0, "macos", "MacOS 14"}, "", "B, 3.46GHz, 1/1 cores", "0GB", "macos / MacOS 14", 4},
  };
  for (const auto& c : cases) {
    const auto r = sysinfo_record(c.f, "h", c.user);
    ASSERT_EQ(r.size(), c.members);
    EXPECT_EQ(r[0], std::make_pair(std::string("cpu"), c.cpu));
    EXPECT_EQ(r[1], std::make_pair(std::string("memory"), c.memory));
    EXPECT_EQ(r[2], std::make_pair(std::string("os"), c.os));
  }
  EXPECT_EQ(idle_heartbeat_seconds("99999999999999999999999"), kIdleHeartbeatMin);  // not a 64-bit number
  EXPECT_EQ(idle_heartbeat_seconds("-1"), kIdleHeartbeatMin);
  // A test's server lowers the floor, not the ceiling.
  EXPECT_EQ(idle_heartbeat_seconds("", 1), 1u);
  EXPECT_EQ(idle_heartbeat_seconds("5", 1), 5u);
  EXPECT_EQ(idle_heartbeat_seconds("5"), kIdleHeartbeatMin);
  EXPECT_EQ(idle_heartbeat_seconds("9999", 1), kIdleHeartbeatMax);
}

}  // namespace
}  // namespace marivolte::kmrs_http
