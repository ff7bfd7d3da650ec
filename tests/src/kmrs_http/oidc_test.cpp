// The account login against the web API fake with an injected clock and
// pauses: the state the UI reads at each step, the requests sent, what
// ends the polling and what does not, cancel and restart, and the TLS
// warm-up per API server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kmrs_http/oidc.hpp"
#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::kmrs_http {
namespace {

using json = nlohmann::json;
using testing::FakeWebApiServer;
using testing::WebApiReply;

const char* kDone =
    R"({"access_token":"tok-1","type":"access_token","user":{"name":"ann","display_name":"Ann","info":{},"note":"n"}})";

class OidcTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    start_server(nullptr);
  }
  void TearDown() override {
    session_.reset();  // joins the worker before the server goes
    server_->stop();
    LinkFixture::TearDown();
  }
  void start_server(const testing::WebApiTls* tls) {
    auto s = FakeWebApiServer::start(tls);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
    OidcEnv e;
    e.now = [this] {
      std::lock_guard g(mu_);
      return now_;
    };
    // A pause moves the clock; on_pause may act from inside the login.
    e.sleep = [this](std::chrono::nanoseconds d) {
      std::function<void(std::chrono::nanoseconds, int)> hook;
      int n = 0;
      {
        std::lock_guard g(mu_);
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
        n = d == kOidcPollPause ? ++poll_pauses_ : poll_pauses_;
        hook = on_pause_;
      }
      if (hook) hook(d, n);
    };
    e.device_id = [] { return std::string("dev-id"); };
    e.uuid = [] { return std::string("dXVpZA=="); };
    e.api_server = [this] { return server_->base_url(); };
    e.device_name = [] { return std::string("test-host"); };
    e.set_local_option = [this](std::string k, std::string v) {
      std::lock_guard g(mu_);
      options_.emplace_back(std::move(k), std::move(v));
    };
    e.http.is_api_server_url = [](std::string_view) { return false; };
    session_ = std::make_unique<OidcSession>(std::move(e));
  }
  json state() const { return json::parse(session_->result_json()); }
  void on_pause(std::function<void(std::chrono::nanoseconds, int)> f) {
    std::lock_guard g(mu_);
    on_pause_ = std::move(f);
  }
  size_t queries() const { return server_->requests("/api/oidc/auth-query").size(); }

  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  int poll_pauses_ = 0;
  std::function<void(std::chrono::nanoseconds, int)> on_pause_;
  std::vector<std::pair<std::string, std::string>> options_;
  std::unique_ptr<FakeWebApiServer> server_;
  std::unique_ptr<OidcSession> session_;
};

TEST_F(OidcTest, ALoginGoesFromRequestingToWaitingToLoggedInAndStoresTheToken) {
  EXPECT_EQ(session_->result_json(),
            R"({"state_msg":"Requesting account auth","failed_msg":"","url":null,"auth_body":null})");
  json waiting;
  on_pause([&](std::chrono::nanoseconds, int n) {
    if (n == 1) waiting = state();
    if (n == 2) server_->complete_oidc(kDone);
  });
  session_->start("oidc/test", true);
  session_->join_worker();

  const std::string base = server_->base_url();
  ASSERT_EQ(server_->bodies("/api/oidc/auth").size(), 1u);
  EXPECT_EQ(server_->bodies("/api/oidc/auth")[0],
            R"({"apiDomain":")" + base +
                R"(","deviceInfo":{"name":"test-host","os":"macos","type":"client"},"id":"dev-id","op":"oidc/test",)"
                R"("uuid":"dXVpZA=="})");
  EXPECT_EQ(waiting["state_msg"], "Waiting account auth");
  EXPECT_EQ(waiting["failed_msg"], "");
  EXPECT_EQ(waiting["url"], base + "/oidc/login?code=code-1");
  EXPECT_TRUE(waiting["auth_body"].is_null());

  EXPECT_EQ(queries(), 3u);  // two pauses of one second between three queries
  EXPECT_EQ(poll_pauses_, 2);
  EXPECT_EQ(server_->requests("/api/oidc/auth-query")[0].query, "code=code-1&id=dev-id&uuid=dXVpZA%3D%3D");
  const json done = state();
  EXPECT_EQ(done["state_msg"], "Login account auth");
  EXPECT_EQ(done["auth_body"]["access_token"], "tok-1");
  EXPECT_EQ(done["auth_body"]["user"]["status"], 1);
  const std::vector<std::pair<std::string, std::string>> want{
      {"access_token", "tok-1"}, {"user_info", R"({"avatar":null,"display_name":"Ann","name":"ann","status":1})"}};
  EXPECT_EQ(options_, want);
}

TEST_F(OidcTest, ABodyThatIsNotAnAccessTokenOrNotRememberedIsShownButNotStored) {
  struct Case {
    std::string type;
    bool remember;
  };
  for (const Case& c : {Case{"email_check", true}, Case{"access_token", false}}) {
    SCOPED_TRACE(c.type);
    json body = json::parse(kDone);
    body["type"] = c.type;
    server_->complete_oidc(body.dump());
    session_->start("oidc/test", c.remember);
    session_->join_worker();
    EXPECT_EQ(state()["state_msg"], "Login account auth");
    EXPECT_EQ(state()["auth_body"]["type"], c.type);
    EXPECT_TRUE(options_.empty());
  }
}

TEST_F(OidcTest, WaitingEndsInATimeoutAfterOneQueryASecondFor180Seconds) {
  session_->start("oidc/test", true);
  session_->join_worker();
  EXPECT_EQ(queries(), 180u);
  const json s = state();
  EXPECT_EQ(s["state_msg"], "Waiting account auth");
  EXPECT_EQ(s["failed_msg"], "timeout");
  EXPECT_FALSE(s["url"].is_null());
}

TEST_F(OidcTest, TheAuthRequestsReplyDecidesTheFailureText) {
  struct Case {
    WebApiReply reply;
    std::string failed;
  };
  const Case cases[] = {
      {{200, R"({"code":"c","url":"/relative"})"}, "Invalid auth response"},
      {{200, R"j({"code":"c","url":"javascript:alert(1)"})j"}, "Invalid auth response"},
      {{200, R"({"error":5})"}, "Invalid auth response"},
      {{200, R"({"url":"https://a.example/"})"}, "Invalid auth response"},
      {{200, R"({"error":"Too many requests"})"}, "Too many requests"},
      {{200, R"({"code":")" + std::string(size_t{2} << 20, 'c') + R"(","url":"https://a.example/"})"},
       "the answer is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    server_->script_replies("/api/oidc/auth", {c.reply});
    session_->start("oidc/test", true);
    session_->join_worker();
    const json s = state();
    EXPECT_EQ(s["state_msg"], "Requesting account auth");
    EXPECT_EQ(s["failed_msg"], c.failed);
    EXPECT_TRUE(s["url"].is_null());
  }
  EXPECT_EQ(queries(), 0u);
}

TEST_F(OidcTest, PollingGoesOnOverFailuresAndUnusableRepliesAndEndsAtAnotherServerText) {
  json dup_token = json::parse(kDone);
  std::string dup = dup_token.dump();
  dup.insert(1, R"("access_token":"planted",)");
  json bad_status = json::parse(kDone);
  bad_status["user"]["status"] = 2;
  server_->script_replies("/api/oidc/auth-query",
                          {{200, std::string(size_t{2} << 20, ' ') + "{}"},
                           {200, R"({"error":5})"},
                           {200, bad_status.dump()},
                           {200, dup},
                           {200, R"({"error":"No authed oidc is found"})"},
                           {200, R"({"error":"Denied by the provider"})"}});
  session_->start("oidc/test", true);
  session_->join_worker();
  EXPECT_EQ(queries(), 6u);
  const json s = state();
  EXPECT_EQ(s["state_msg"], "Waiting account auth");
  EXPECT_EQ(s["failed_msg"], "Denied by the provider");
  EXPECT_TRUE(s["auth_body"].is_null());
  EXPECT_TRUE(options_.empty());
}

TEST_F(OidcTest, CancelFreezesTheStateAndTheNextStartRunsOnceTheOldWorkerEnded) {
  on_pause([&](std::chrono::nanoseconds, int n) {
    if (n == 2) session_->cancel();
  });
  session_->start("oidc/test", true);
  session_->join_worker();
  EXPECT_EQ(queries(), 2u);
  json s = state();
  EXPECT_EQ(s["state_msg"], "Waiting account auth");
  EXPECT_EQ(s["failed_msg"], "");
  EXPECT_FALSE(s["url"].is_null());

  // A worker held inside a query: the next start waits for it.
  on_pause([&](std::chrono::nanoseconds, int n) {
    if (n == 3) server_->set_hang(true);
  });
  session_->start("oidc/test", true);
  ASSERT_TRUE(server_->wait_for("/api/oidc/auth-query", 4, std::chrono::seconds(30)));
  session_->cancel();
  int start_waits = 0;
  on_pause([&](std::chrono::nanoseconds d, int) {
    if (d != kOidcStartWait) return;
    if (++start_waits == 1) {
      server_->complete_oidc(kDone);  // too late for the held query's answer
      server_->set_hang(false);
    }
  });
  session_->start("oidc/test", true);
  session_->join_worker();
  EXPECT_GE(start_waits, 1);
  s = state();
  EXPECT_EQ(s["state_msg"], "Login account auth");
  EXPECT_EQ(s["url"], server_->base_url() + "/oidc/login?code=code-3");
  EXPECT_EQ(server_->bodies("/api/oidc/auth").size(), 3u);
}

TEST_F(OidcTest, TheApiServerIsWarmedOncePerAddressText) {
  server_->stop();
  auto pki = testing::TestPki::make(root_);
  ASSERT_TRUE(pki.ok()) << pki.error();
  ::marivolte::testing::ScopedEnv env({{"SSL_CERT_FILE", pki->ca_cert.string()}});
  reset_tls_cache();
  const testing::WebApiTls tls{pki->server_cert, pki->server_key};
  session_.reset();
  start_server(&tls);
  auto heads = [&] {
    size_t n = 0;
    for (const auto& r : server_->requests()) n += r.method == "HEAD" && r.path.ends_with("/api/login-options") ? 1 : 0;
    return n;
  };
  const std::string api = server_->base_url();
  EXPECT_EQ(query_oidc_auth(*session_, api, "c", "i", "u").kind, OidcQueryOutcome::Kind::kServerError);
  EXPECT_EQ(query_oidc_auth(*session_, api, "c", "i", "u").text, "No authed oidc is found");
  EXPECT_EQ(heads(), 1u);
  reset_tls_cache();
  (void)query_oidc_auth(*session_, api, "c", "i", "u");
  EXPECT_EQ(heads(), 1u);  // the same text is not warmed again
  reset_tls_cache();
  (void)query_oidc_auth(*session_, api + "/", "c", "i", "u");
  EXPECT_EQ(heads(), 2u);
  env.restore();
  reset_tls_cache();
}

}  // namespace
}  // namespace marivolte::kmrs_http
