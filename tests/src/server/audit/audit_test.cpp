/*
 * Exercises the posting of audit records and of the 2FA notice against a local HTTP server. Posts
 * run as coroutines on the test's io_context, which moves only while pump, drain or poll runs it.
 * Backoff pauses go through a fake timer that advances a manual clock, so minutes of retrying take
 * no real time. The fixture counts posts begun and answered, which is how a test knows when to
 * look at the server's requests. Calls that merely queue a post must therefore be followed by a
 * pump or drain before anything is checked.
 */
#include "server/audit/audit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../kmrs_http/test_http_server.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_request.hpp"
#include "server/audit/chat_bot.hpp"

namespace marivolte::server::audit {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Each pause returns at once and moves the clock by its length.
class ClockTimers final : public kmr_common::Timers {
 public:
  // The clock is shared with the code under test: after pauses of 10000 and 30000 ms the elapsed
  // time in its log reads 40 s.
  explicit ClockTimers(kmr_common::config::ManualClock& c) : clock_(c) {}
  asio::awaitable<void> wait(uint64_t ms) override {
    waits.push_back(ms);
    clock_.advance(std::chrono::milliseconds(ms));
    co_return;
  }
  std::vector<uint64_t> waits;

 private:
  kmr_common::config::ManualClock& clock_;
};

// Runs handlers until `done` holds or 10 s pass. The HTTP exchanges run on
// the client's own threads, so the context is kept from running out of work.
bool pump(asio::io_context& io, const std::function<bool()>& done) {
  auto work = asio::make_work_guard(io);
  // A context that ran out of work stays stopped, and its run calls return at once until it is
  // restarted.
  io.restart();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(20ms);
  // Asked once more after the loop, so the result tells success from running out of time.
  return done();
}

// Runs `io` until nothing is left on it: every post it started has had its
// answer. The cap only ends a post that hangs.
void drain(asio::io_context& io) {
  // No work guard here, unlike in pump: running out of work is what ends the call early.
  io.restart();
  io.run_for(10s);
}

// Turns a coroutine into a blocking call. The lambda refers to out and aw on this stack frame, so
// the frame has to last until the coroutine is done, which pump waits for.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, [](std::exception_ptr e) {
    // Thrown on out of the context's run call, so an exception in the coroutine reaches the test.
    if (e) std::rethrow_exception(e);
  });
  if (!pump(io, [&] { return out.has_value(); })) {
    ADD_FAILURE() << "the post did not end";
    // T must be constructible from an error, so this suits coroutines that return a Result.
    return kmr_common::make_error("did not end");
  }
  return std::move(*out);
}

PostAnswer answer(uint16_t status, std::string body) { return std::make_pair(status, std::move(body)); }

TEST(AuditVerdict, JudgesEveryKindOfAnswer) {
  struct Case {
    const char* name;
    PostAnswer in;
    bool success, retryable;
    std::string message;
  };
  const std::string long_body(300, 'b');
  // A 2xx answer counts as success when its body is empty or blank; any other body shown here is a
  // failure that may be retried. Of the other statuses, 408, 429, 500 and 503 may be retried,
  // while 302 and 404 are final. An error of the transport may be retried as well.
  const std::vector<Case> cases = {
      {"empty 2xx", answer(200, ""), true, false, ""},
      {"blank 204", answer(204, " \r\n\t"), true, false, ""},
      {"empty object", answer(200, "{}"), false, true, "unexpected response body: {}"},
      {"server error", answer(200, R"({"error":"no such device"})"), false, true, "server error: no such device"},
      {"empty error", answer(200, R"({"error":""})"), false, true, R"(unexpected response body: {"error":""})"},
      {"not found", answer(404, "nope"), false, false, "status 404: nope"},
      {"unavailable", answer(503, "busy"), false, true, "status 503: busy"},
      {"request timeout", answer(408, ""), false, true, "status 408: "},
      {"too many", answer(429, ""), false, true, "status 429: "},
      {"redirect", answer(302, ""), false, false, "status 302: "},
      {"long body cut", answer(500, long_body), false, true, "status 500: " + std::string(128, 'b')},
      {"transport", kmr_common::make_error("connection refused"), false, true, "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = judge_answer(c.in);
    EXPECT_EQ(v.success, c.success);
    // For a success the other two fields carry no meaning and are not compared.
    if (!c.success) {
      EXPECT_EQ(v.retryable, c.retryable);
      EXPECT_EQ(v.message, c.message);
    }
  }
}

// Whole seconds have no fraction and trailing zeros go: 1500 ms is "1.5s". Below a second the unit
// is ms, and zero reads "0ns".
TEST(AuditVerdict, DurationsReadAsTheLogShowsThem) {
  EXPECT_EQ(duration_text(12003ms), "12.003s");
  EXPECT_EQ(duration_text(40000ms), "40s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(500ms), "500ms");
  EXPECT_EQ(duration_text(0ms), "0ns");
}

class AuditPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Its 60 s throttle would hold back the line a test before this one let pass.
    in_flight_warning_gate().reset();
    auto s = testing::TestHttpServer::start();
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    // Wraps the real HTTP client so that each post is counted before it starts and again once its
    // answer is back. Tests that expect no post at all look at the first count, since a post to
    // some other address would not show up at the server.
    env_.post = [this](std::string url, std::string body) -> asio::awaitable<PostAnswer> {
      ++started_;
      // Static, so it outlives any post that is still suspended.
      static const kmrs_http::HttpContext ctx{[](std::string_view) { return false; }, {}, {}, nullptr};
      auto r = co_await kmrs_http::post_request_with_status(ctx, std::move(url), std::move(body), "");
      ++completed_;
      co_return r;
    };
    env_.timers = &timers_;
    env_.clock = &clock_;
    env_.device_id = [] { return std::string("123456789"); };
    env_.machine_uid = [] { return std::string("bWFjaGluZQ=="); };
    // Only the API server has a value; other options read as empty.
    env_.option = [this](std::string_view k) {
      if (k == "api-server") return server_->base_url();
      return std::string();
    };
  }
  std::string url() const { return server_->base_url() + "/api/audit/conn"; }

  asio::io_context io_;
  kmr_common::config::ManualClock clock_;
  // Holds a reference to clock_, which is therefore declared before it.
  ClockTimers timers_{clock_};
  AuditEnv env_;
  std::unique_ptr<testing::TestHttpServer> server_;
  size_t started_ = 0;    // posts begun, wherever they went
  size_t completed_ = 0;  // posts whose answer came back
};

TEST_F(AuditPostTest, RetriesOnlyWhatMayHelpWithinThreeAttempts) {
  struct Case {
    int status;
    std::string body;
    size_t requests;
    std::vector<uint64_t> waits;
    std::string dropped;  // the error line
  };
  // Three attempts mean two pauses, 10 s and then 30 s, which is the 40 s in the third row. The
  // 404 ends after its first attempt with no pause, hence 0ns.
  const std::vector<Case> cases = {
      {200, "", 1, {}, ""},
      {404, "gone", 1, {}, "Audit post dropped (attempt 1/3, 0ns elapsed): status 404: gone"},
      {503, "busy", 3, {10000, 30000}, "Audit post dropped (attempt 3/3, 40s elapsed): status 503: busy"},
      {200, "{}", 3, {10000, 30000}, "unexpected response body: {}"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The timers and the server live through all cases, so the pauses are cleared here and the
    // requests are counted as a difference to the last total.
    timers_.waits.clear();
    server_->respond({c.status, {}, c.body});
    kmr_common::log::ScopedCapture logs;
    auto r = run(io_, post_audit_with_retry(env_, url(), json{{"action", "new"}}));
    EXPECT_EQ(r.ok(), c.dropped.empty());
    EXPECT_EQ(server_->requests().size() - seen, c.requests);
    seen = server_->requests().size();
    EXPECT_EQ(timers_.waits, c.waits);
    if (!c.dropped.empty()) {
      EXPECT_TRUE(logs.contains(c.dropped));
    }
  }
  const auto reqs = server_->requests();
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().target, "/api/audit/conn");
  // The body goes out just as it was passed in; the id, uuid and nonce of a record are not added
  // at this level.
  EXPECT_EQ(json::parse(reqs.back().body), (json{{"action", "new"}}));
}

TEST_F(AuditPostTest, TheDeadlineEndsRetriesDuringTheBackoff) {
  server_->respond({503, {}, ""});
  // The capture copies the old post function before the assignment replaces it; calling env_.post
  // inside would recurse. Moving the clock by 115 s makes the answer seem slow, and the 10 s pause
  // after it brings the total to 125 s, past the deadline.
  env_.post = [this, inner = env_.post](std::string url, std::string body) -> asio::awaitable<PostAnswer> {
    clock_.advance(115s);  // a slow server
    co_return co_await inner(std::move(url), std::move(body));
  };
  kmr_common::log::ScopedCapture logs;
  auto r = run(io_, post_audit_with_retry(env_, url(), json::object()));
  EXPECT_FALSE(r.ok());
  // The deadline is checked after the pause too, so no second request goes out.
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(logs.contains("Audit post dropped (attempt 1/3, deadline passed during backoff): status 503: "));
}

TEST_F(AuditPostTest, RecordsCarryTheirFieldsAndGoToTheApiServer) {
  server_->respond({200, {}, ""});
  ConnectionAudit audit(io_.get_executor(), env_, 42);
  audit.init_urls();
  // The API server's, not one made from the rendezvous host.
  EXPECT_EQ(audit.conn_url(), server_->base_url() + "/api/audit/conn");
  // In order: the address, the peer's id, its name, the session id and the reference that alarms
  // carry. The checks below find each of them in a record.
  audit.peer() = {"203.0.113.5", "987654321", "Alice", 77, "ref-1"};
  audit.post_conn(json{{"action", "new"}, {"ip", "203.0.113.5"}});
  std::vector<FileEntry> files;
  // Sizes 1 to 12 in rising order, so a list that keeps the input order can be told from one
  // sorted by size.
  for (uint64_t s = 1; s <= 12; ++s) files.push_back({"f" + std::to_string(s), s});
  audit.post_file(1, "/tmp/x", files, json::object());
  audit.post_alarm(10, json{{"ip", "203.0.113.5"}});
  audit.post_scope_violation("mouse_event", SessionKind::kFileTransfer);
  audit.post_conn(json{{"action", "close"}});
  audit.close();
  // Five posts: two connection records, one file record and two alarms.
  pump(io_, [&] { return completed_ >= 5; });
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::map<std::string, std::vector<json>> by_path;
  // Grouped by path, because the order between different kinds of record is not relied on. Within
  // the connection records it is: "new" has to come before "close".
  for (const auto& r : reqs) by_path[r.target].push_back(json::parse(r.body));

  ASSERT_EQ(by_path["/api/audit/conn"].size(), 2u);
  const json& open = by_path["/api/audit/conn"][0];
  EXPECT_EQ(open["action"], "new");
  EXPECT_EQ(by_path["/api/audit/conn"][1]["action"], "close");  // in order
  EXPECT_EQ(open["id"], "123456789");
  EXPECT_EQ(open["uuid"], "bWFjaGluZQ==");
  EXPECT_EQ(open["conn_id"], 42);
  EXPECT_EQ(open["session_id"], 77u);
  EXPECT_EQ(open["nonce"].get<std::string>().size(), 36u);
  // Each record has a nonce of its own, 36 characters long like a UUID in text form.
  EXPECT_NE(open["nonce"], by_path["/api/audit/conn"][1]["nonce"]);

  ASSERT_EQ(by_path["/api/audit/file"].size(), 1u);
  const json& file = by_path["/api/audit/file"][0];
  EXPECT_EQ(file["peer_id"], "987654321");
  EXPECT_EQ(file["type"], 1);
  EXPECT_EQ(file["path"], "/tmp/x");
  EXPECT_EQ(file["is_file"], false);
  // The info field is a string that itself contains JSON, so it is parsed a second time.
  ASSERT_TRUE(file["info"].is_string());
  const json info = json::parse(file["info"].get<std::string>());
  // The count covers all 12 files, while the list holds the ten largest, biggest first: entry 0
  // has size 12 and entry 9 has size 3.
  EXPECT_EQ(info["num"], 12);
  ASSERT_EQ(info["files"].size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(info["files"][i][1], 12 - i);
  EXPECT_EQ(info["ip"], "203.0.113.5");
  EXPECT_EQ(info["name"], "Alice");

  ASSERT_EQ(by_path["/api/audit/alarm"].size(), 2u);
  // The two alarms are told apart by type, not by position. The scope violation (9) goes out
  // without the reference, although the peer has one.
  for (const json& a : by_path["/api/audit/alarm"]) {
    if (a["typ"] == 10) {
      EXPECT_EQ(a["conn_audit_ref"], "ref-1");
    } else {
      EXPECT_EQ(a["typ"], 9);
      EXPECT_FALSE(a.contains("conn_audit_ref"));
      const json i = json::parse(a["info"].get<std::string>());
      EXPECT_EQ(i["conn_type"], "file_transfer");
      EXPECT_EQ(i["message"], "mouse_event");
    }
  }
}

// A stranger's connection churn: every connection posts a record, and a
// server that does not answer keeps each in flight. One address holds at
// most eight places; others keep theirs; the places go with their posts.
TEST_F(AuditPostTest, OneAddressHasAtMostEightRecordsInFlight) {
  bool answer = false;
  // Set to a time that is not reached, so the timer serves as a gate: posts wait on it until
  // cancel() lets them go.
  asio::steady_timer hold(io_, asio::steady_timer::time_point::max());
  env_.post = [&](std::string, std::string) -> asio::awaitable<PostAnswer> {
    // With as_tuple the cancelled wait returns its error code instead of throwing, so the post
    // goes on to its answer.
    if (!answer) (void)co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::pair<uint16_t, std::string>{404, "gone"};  // not retried
  };
  kmr_common::log::ScopedCapture logs;
  std::vector<std::unique_ptr<ConnectionAudit>> audits;
  // Each record comes from a connection of its own, so the limit must be kept per address across
  // ConnectionAudit objects. Of the 12, eight get a place and four are dropped.
  for (int i = 0; i < 12; ++i) {
    auto a = std::make_unique<ConnectionAudit>(io_.get_executor(), env_, i);
    a->init_urls();
    a->peer().ip = "198.51.100.7";
    a->post_conn(json{{"action", "new"}});
    audits.push_back(std::move(a));
  }
  ConnectionAudit other(io_.get_executor(), env_, 99);
  other.peer().ip = "198.51.100.8";
  // A different address and a different kind of record. It gets its place although the first
  // address is full.
  other.post_alarm(0, json::object());
  io_.restart();
  // poll() runs what is ready and returns without waiting, so the posts get as far as the gate and
  // stay there.
  for (int i = 0; i < 200; ++i) io_.poll();
  EXPECT_EQ(InFlightPlace::in_flight("198.51.100.7"), kMaxInFlightPerAddress);
  EXPECT_EQ(InFlightPlace::in_flight("198.51.100.8"), 1u);
  EXPECT_TRUE(logs.contains("audit record dropped: 8 records of 198.51.100.7 already in flight"));
  // Set before the cancel, so a post that starts afterwards does not wait on the gate again.
  answer = true;
  hold.cancel();
  // A place is given back when its post ends, even though the answer was a 404. The posts refer to
  // answer and hold on this stack, so they have to end before the test does.
  EXPECT_TRUE(pump(io_, [] {
    return InFlightPlace::in_flight("198.51.100.7") == 0 && InFlightPlace::in_flight("198.51.100.8") == 0;
  }));
  for (auto& a : audits) a->close();
  other.close();
}

TEST_F(AuditPostTest, WithoutAnApiServerNothingIsPosted) {
  // A rendezvous server alone is not enough: no API address is derived from it, and all three
  // kinds of record are left out.
  env_.option = [](std::string_view k) {
    return k == "custom-rendezvous-server" ? std::string("veltrano.com") : std::string();
  };
  ConnectionAudit audit(io_.get_executor(), env_, 1);
  audit.init_urls();
  audit.post_conn(json{{"action", "new"}});
  audit.post_file(0, "/a", {{"", 5}}, json::object());
  audit.post_alarm(0, json::object());
  audit.close();
  drain(io_);
  // Counts posts to any address, where the server's list would show just those that reached it.
  EXPECT_EQ(started_, 0u);
  EXPECT_TRUE(server_->requests().empty());
}

TEST(AuditFiles, ASingleUnnamedEntryIsAFileAndPrintJobsHideNames) {
  json info = json::object();
  // The result says whether the entry is a single file: one entry without a name gives true, two
  // named ones give false.
  EXPECT_TRUE(add_file_list({{"", 9}}, info));
  EXPECT_EQ(info["num"], 1);
  json two = json::object();
  EXPECT_FALSE(add_file_list({{"a", 1}, {"b", 1}}, two));
  EXPECT_EQ(two["files"], json::array({json::array({"a", 1}), json::array({"b", 1})}));  // equal sizes keep their order
  // The flag marks a print job, whose document name is replaced in the record.
  auto printed = file_audit_entries({{"doc.pdf", 3}}, true);
  EXPECT_EQ(printed[0].name, "Remote print");
}

TEST_F(AuditPostTest, TheBotGetsTheNoticeAndItsFailuresAreLoggedWithoutTheToken) {
  EXPECT_EQ(two_factor_notice_text("482913", "123456789", "203.0.113.5"),
            "2FA code: 482913\n\nA new connection has been established to your device with ID 123456789. The "
            "source IP address is 203.0.113.5.");
  const std::string token = "4242:SECRETtoken";
  NoticeHooks hooks;
  hooks.code = [] { return std::optional<std::string>("482913"); };
  hooks.bot = [&]() -> kmr_common::Result<std::optional<BotSettings>> { return std::optional(BotSettings{token, ""}); };
  hooks.bot_api_base = server_->base_url() + "/";
  hooks.post = env_.post;
  struct Case {
    int status;
    bool failure_logged;
  };
  for (const Case c : {Case{200, false}, Case{401, true}}) {
    SCOPED_TRACE(c.status);
    // The answer repeats the token, as a server might, so logging the body as it came would put it
    // into the log.
    server_->respond({c.status, {}, R"({"ok":false,"description":"Unauthorized )" + token + "\"}"});
    const size_t before = server_->requests().size();
    kmr_common::log::ScopedCapture logs;
    send_2fa_code_notice(io_.get_executor(), hooks, "123456789", "203.0.113.5");
    // The failure line comes after the answer.
    const size_t done_before = completed_;
    pump(io_, [&] { return completed_ > done_before; });
    ASSERT_EQ(server_->requests().size(), before + 1);
    const auto req = server_->requests().back();
    // The token is part of the URL, so an error text that quotes the URL would reveal it too. The
    // base ends in a slash and the path still has just one.
    EXPECT_EQ(req.target, "/bot" + token + "/sendMessage");
    const json body = json::parse(req.body);
    EXPECT_EQ(body, (json{{"chat_id", ""}, {"text", two_factor_notice_text("482913", "123456789", "203.0.113.5")}}));
    EXPECT_EQ(logs.contains("Failed to send 2fa code to telegram bot: status 401"), c.failure_logged);
    // Checks all captured lines, not just the failure line, for a part of the token.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.message.find("SECRET"), std::string::npos) << l.message;
  }
  // No bot stored: nothing is sent and nothing logged.
  hooks.bot = []() -> kmr_common::Result<std::optional<BotSettings>> { return std::optional<BotSettings>(); };
  const size_t before = server_->requests().size();
  kmr_common::log::ScopedCapture logs;
  const size_t started_before = started_;
  send_2fa_code_notice(io_.get_executor(), hooks, "123456789", "203.0.113.5");
  // Runs the context until it is empty, so a post begun by mistake would have been counted by now.
  drain(io_);
  EXPECT_EQ(started_, started_before);
  EXPECT_EQ(server_->requests().size(), before);
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace marivolte::server::audit
