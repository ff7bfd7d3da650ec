// What a web server sees of our requests: a GET as a GET on either route,
// and a body or credential that a redirect would carry to another host, or
// down to plain HTTP, is not sent there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "kmrs_http/client_factory.hpp"
#include "kmrs_http/http_request.hpp"
#include "kmrs_http/own_request.hpp"
#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::kmrs_http {
namespace {

using testing::CannedResponse;
using testing::FakeWebApiServer;
using testing::TestHttpServer;

class HttpMethodRedirectTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    reset_tls_cache();
  }
  void TearDown() override {
    reset_tls_cache();
    LinkFixture::TearDown();
  }
  static std::unique_ptr<TestHttpServer> start_server(const testing::TestPki* tls = nullptr) {
    auto s = TestHttpServer::start(tls);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? std::move(s).value() : nullptr;
  }
};

// The UI's core route hands an empty text as the body of every request;
// its own route hands none. Either way a GET arrives as a GET, bodiless.
TEST_F(HttpMethodRedirectTest, AGetArrivesAsAGetWithoutABodyOnEitherRoute) {
  auto server = FakeWebApiServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string url = (*server)->base_url() + "/api/login-options";
  struct Case {
    const char* what;
    std::string method;
    std::optional<std::string> body;
    bool core_route;
    std::string seen_method, seen_body;
  };
  const std::vector<Case> cases{
      {"core route, GET with an empty text", "get", std::string(), true, "GET", ""},
      {"core route, GET with a text", "get", std::string("{\"x\":1}"), true, "GET", ""},
      {"own route, GET with an empty text", "get", std::string(), false, "GET", ""},
      {"core route, POST", "post", std::string("{\"x\":1}"), true, "POST", "{\"x\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.core_route ? http_request_sync(HttpContext{}, url, c.method, c.body, "{}")
                          : own_http_request(url, c.method, c.body, "{}");
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<testing::WebApiRequest> seen;
    for (auto& q : (*server)->requests("/api/login-options")) {
      if (q.method != "HEAD") seen.push_back(q);  // the factory's probes
    }
    ASSERT_GT(seen.size(), 0u);
    EXPECT_EQ(seen.back().method, c.seen_method);
    EXPECT_EQ(seen.back().body, c.seen_body);
    if (c.seen_method == "GET") {
      EXPECT_FALSE(seen.back().header("Content-Length").has_value());
    }
  }
}

TEST_F(HttpMethodRedirectTest, ABodyOrCredentialFollowsARedirectOnlyToItsOwnHost) {
  auto pki = testing::TestPki::make(root_);
  ASSERT_TRUE(pki.ok()) << pki.error();
  ::marivolte::testing::ScopedEnv env({{"SSL_CERT_FILE", pki->ca_cert.string()}});

  auto first = start_server();
  auto secure = start_server(&*pki);
  auto elsewhere = start_server();
  ASSERT_TRUE(first && secure && elsewhere);
  elsewhere->respond(CannedResponse{200, {}, "elsewhere"});
  const std::string other_host = "http://localhost:" + std::to_string(elsewhere->port()) + "/catch";
  const std::string same_host = first->base_url() + "/again";
  struct Case {
    const char* what;
    TestHttpServer* origin;
    std::string location;
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> error;  // nothing: the request ends at `elsewhere`
    size_t elsewhere_sees;
  };
  const std::vector<Case> cases{
      {"a login POST to another host", first.get(), other_host, "POST", R"({"password":"pw"})", {},
       std::string(kRedirectRefused), 0},
      {"a GET with a bearer to another host", first.get(), other_host, "GET", std::nullopt,
       {{"Authorization", "Bearer t"}}, std::string(kRedirectRefused), 0},
      {"a POST from https down to http on the same host", secure.get(),
       "http://127.0.0.1:" + std::to_string(elsewhere->port()) + "/catch", "POST", "{}", {},
       std::string(kRedirectRefused), 0},
      {"a plain GET to another host", first.get(), other_host, "GET", std::nullopt, {}, std::nullopt, 1},
      {"a POST to its own host, without end", first.get(), same_host, "POST", "{}", {},
       "error sending request: Maximum (10) redirects followed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.origin->respond(CannedResponse{307, {{"Location", c.location}}, ""});
    const size_t origin_before = c.origin->requests().size();
    // The factory's bodiless probe of an https server may follow; it is not counted.
    auto client = create_http_client_with_url(c.origin->base_url() + "/start");
    const size_t probes = c.origin->requests().size() - origin_before;
    const size_t elsewhere_before = elsewhere->requests().size();
    ClientRequest req;
    req.method = c.method;
    req.url = c.origin->base_url() + "/start";
    req.body = c.body;
    req.headers = c.headers;
    auto [resp, err] = client->send(req);
    EXPECT_EQ(elsewhere->requests().size() - elsewhere_before, c.elsewhere_sees);
    if (c.error) {
      EXPECT_FALSE(resp.has_value());
      EXPECT_EQ(err.text, *c.error);
    } else {
      ASSERT_TRUE(resp.has_value()) << err.text;
      EXPECT_EQ(resp->body, "elsewhere");
    }
    if (c.location == same_host) {
      // Followed on its own host with its body each time, up to the limit.
      const auto seen = c.origin->requests();
      ASSERT_EQ(seen.size() - origin_before - probes, 11u);
      EXPECT_EQ(seen.back().method, "POST");
      EXPECT_EQ(seen.back().target, "/again");
      EXPECT_EQ(seen.back().body, "{}");
    }
  }
}

}  // namespace
}  // namespace marivolte::kmrs_http
