// Web API requests: the direct path against a local HTTP(S) server and the
// TCP-proxy fallback through the fake rendezvous server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmrs_http/http_request.hpp"
#include "kmrs_http/own_request.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/fakes/transport/scripted_proxy.hpp"
#include "tests/fakes/transport/ws_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::kmrs_http {
namespace {

using kmr_common::config::Config;
using kmr_common::testing::run;
using testing::CannedResponse;
using testing::TestHttpServer;
using veltrano::fakes::FakeRendezvousServer;

size_t proxied_count(const FakeRendezvousServer& s) {
  size_t n = 0;
  for (const auto& r : s.received()) n += r.message && r.message->has_http_proxy_request();
  return n;
}

class HttpRequestTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    reset_tls_cache();
    auto rz = FakeRendezvousServer::start();
    ASSERT_TRUE(rz.ok()) << rz.error();
    rz_ = std::move(rz).value();
    auto web = TestHttpServer::start();
    ASSERT_TRUE(web.ok()) << web.error();
    web_ = std::move(web).value();
    Config::set_option("custom-rendezvous-server", rz_->address());
    Config::set_option("key", rz_->key_base64());
    // The API server's host comes from the settings, as in the product.
    Config::set_option("api-server", web_->base_url());
    rz_->set_http_handler([](const kmr::HttpProxyRequest& req) {
      kmr::HttpProxyResponse r;
      r.status = 201;
      r.body = kmr_common::Bytes::from_string("proxied " + req.method + " " + req.path);
      kmr::HeaderEntry a, b, c;
      a.name = "X-Zeta";
      a.value = "z";
      b.name = "Content-Type";
      b.value = "text/plain";
      c.name = "x-zeta";
      c.value = "last";
      r.headers = {a, b, c};
      return r;
    });
  }
  void TearDown() override {
    web_->stop();
    rz_->stop();
    kmr_common::config::builtin_settings_map().clear();
    kmr_common::config::settings_override_map().clear();
    LinkFixture::TearDown();
  }
  std::string url(std::string_view path) const { return web_->base_url() + std::string(path); }

  HttpContext ctx_;
  std::unique_ptr<FakeRendezvousServer> rz_;
  std::unique_ptr<TestHttpServer> web_;
};

// The UI's own request with a small cap, as an avatar is fetched: a body
// over the cap fails while it arrives; within it, the answer comes whole.
TEST_F(HttpRequestTest, TheOwnRequestsBodyCapFailsALargerAnswer) {
  for (const size_t size : {size_t{4096}, size_t{1024}}) {
    web_->respond(CannedResponse{200, {{"Content-Type", "image/png"}}, std::string(size, 'x')});
    auto r = own_http_request(url("/avatar.png"), "get", std::nullopt, "{}", 2048);
    if (size > 2048) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(nlohmann::json::parse(*r).at("body").get<std::string>().size(), size);
    }
  }
}

TEST_F(HttpRequestTest, OnlyFiveHundredsGoThroughTheProxy) {
  struct Case {
    int status;
    bool proxied;
  };
  for (Case c : {Case{200, false}, Case{404, false}, Case{500, true}, Case{503, true}}) {
    SCOPED_TRACE(c.status);
    web_->respond(CannedResponse{c.status, {}, "direct"});
    const size_t before = proxied_count(*rz_);
    auto r = run(io_, post_request(ctx_, url("/api/login?x=1"), "{}", ""));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.proxied ? "proxied POST /api/login?x=1" : "direct");
    EXPECT_EQ(proxied_count(*rz_) - before, c.proxied ? 1u : 0u);
  }
  // Every proxied request went over a sealed link.
  for (const auto& r : rz_->received()) EXPECT_TRUE(r.secured);
}

// The TLS ladder with the insecure fallback allowed: certificate checks go
// off only after a certificate failure, and what is cached for the host is
// the set-up that answered.
TEST_F(HttpRequestTest, LadderDropsCertificateChecksOnlyAfterACertificateFailure) {
  Config::set_option("allow-insecure-tls-fallback", "Y");
  using Attempt = std::pair<TlsChoice, bool>;
  const ClientError timeout{"operation timed out", true, false};
  const ClientError refused{"connection refused", true, false};
  const ClientError cert{"certificate verify failed", true, true};
  struct Case {
    const char* name;
    std::vector<std::optional<ClientError>> script;  // nothing: the attempt answers 200
    std::vector<Attempt> attempts;
    bool ok;
    bool cached_accept_invalid;
  };
  const auto B = TlsChoice::kBuiltin, N = TlsChoice::kNative;
  const Case cases[] = {
      {"time-out, then native answers", {timeout, std::nullopt}, {{B, false}, {N, false}}, true, false},
      {"refused twice", {refused, refused}, {{B, false}, {N, false}}, false, false},
      {"bad certificate", {cert, std::nullopt}, {{B, false}, {B, true}}, true, true},
      {"bad certificate, then time-outs",
       {cert, timeout, cert, timeout},
       {{B, false}, {B, true}, {N, false}, {N, true}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_tls_cache();
    struct Script {
      std::vector<std::optional<ClientError>> steps;
      std::vector<Attempt> seen;
    };
    auto script = std::make_shared<Script>(Script{c.script, {}});
    struct Scripted final : HttpClient {
      std::shared_ptr<Script> s;
      Attempt at;
      std::pair<std::optional<HttpResponse>, ClientError> send(const ClientRequest&) override {
        s->seen.push_back(at);
        if (s->seen.size() > s->steps.size() || !s->steps[s->seen.size() - 1]) {
          return {HttpResponse{200, {}, "ok"}, ClientError{}};
        }
        return {std::nullopt, *s->steps[s->seen.size() - 1]};
      }
    };
    HttpContext ctx;
    ctx.is_api_server_url = [](std::string_view) { return false; };
    ctx.make_client = [script](TlsChoice t, bool accept) -> std::unique_ptr<HttpClient> {
      auto cl = std::make_unique<Scripted>();
      cl->s = script;
      cl->at = {t, accept};
      return cl;
    };
    const std::string target = "https://api.example.test/api/login";
    auto r = run(io_, post_request_direct(ctx, target, "{}", ""));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    EXPECT_EQ(script->seen, c.attempts);
    if (c.ok) {
      EXPECT_EQ(cached_tls(target).accept_invalid, c.cached_accept_invalid);
    }
  }
}

TEST_F(HttpRequestTest, OtherHostsAreNeverProxied) {
  web_->respond(CannedResponse{500, {}, "direct 500"});
  // The same server under another host name.
  const std::string other = "http://localhost:" + std::to_string(web_->port()) + "/bot/sendMessage";
  auto r = run(io_, post_request(ctx_, other, "{}", ""));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "direct 500");
  EXPECT_EQ(proxied_count(*rz_), 0u);
}

TEST_F(HttpRequestTest, RawTcpSettingSkipsTheDirectRequest) {
  kmr_common::config::builtin_settings_map().set("use-raw-tcp-for-api", "Y");
  auto r = run(io_, api_http_request(ctx_, url("/api/peers"), "get", std::nullopt, "{}"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(web_->requests().empty());
  EXPECT_EQ(proxied_count(*rz_), 1u);
  // With WebSocket mode on the setting has no effect.
  Config::set_option("allow-websocket", "Y");
  web_->respond(CannedResponse{200, {}, "direct"});
  auto d = run(io_, post_request(ctx_, url("/api/peers"), "{}", ""));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(*d, "direct");
  EXPECT_EQ(web_->requests().size(), 1u);
}

TEST_F(HttpRequestTest, ProxiedAnswerJsonHasSortedLowerCaseHeaders) {
  kmr_common::config::builtin_settings_map().set("use-raw-tcp-for-api", "Y");
  auto r = run(io_, api_http_request(ctx_, url("/api/ab?q=2"), "put", std::string("b"), R"({"Authorization":"t"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"body":"proxied PUT /api/ab?q=2","headers":{"content-type":"text/plain","x-zeta":"last"},)"
                R"("status_code":201})");
  const auto got = rz_->received();
  ASSERT_EQ(got.size(), 1u);
  const auto& req = got[0].message->http_proxy_request();
  EXPECT_EQ(req.method, "PUT");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].name, "Authorization");
  EXPECT_EQ(req.body.view(), "b");
}

TEST_F(HttpRequestTest, DirectGenericAnswerAsJson) {
  web_->respond(CannedResponse{404, {{"X-B", "2"}, {"X-A", "1"}}, "nope"});
  auto r = run(io_, api_http_request(ctx_, url("/api/x"), "GET", std::nullopt, R"({"X-Token":"abc","N":1})"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto j = nlohmann::json::parse(*r);
  EXPECT_EQ(j["status_code"], 404);
  EXPECT_EQ(j["body"], "nope");
  EXPECT_EQ(j["headers"]["x-a"], "1");
  EXPECT_EQ(j["headers"]["x-b"], "2");
  ASSERT_EQ(web_->requests().size(), 1u);
  const auto seen = web_->requests()[0];
  EXPECT_EQ(seen.method, "GET");
  auto has = [&](std::string_view n, std::string_view v) {
    for (auto& [hn, hv] : seen.headers) {
      if (hn == n && hv == v) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("X-Token", "abc"));
  EXPECT_TRUE(has("N", ""));
}

TEST_F(HttpRequestTest, UnsupportedMethodFailsBeforeAnyTraffic) {
  auto r = run(io_, api_http_request(ctx_, url("/api/x"), "PATCH", std::nullopt, "{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The HTTP request method is not supported!");
  EXPECT_TRUE(web_->requests().empty());
  EXPECT_EQ(proxied_count(*rz_), 0u);
}

TEST_F(HttpRequestTest, BothPathsFailingGivesTheDirectError) {
  const std::string dead = url("/api/heartbeat");
  web_->stop();
  rz_->set_http_handler([](const kmr::HttpProxyRequest&) {
    kmr::HttpProxyResponse r;
    r.status = 200;
    r.error = "upstream down";
    return r;
  });
  auto r = run(io_, post_request(ctx_, dead, "{}", ""));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("error sending request"), std::string::npos) << r.error();
  EXPECT_EQ(proxied_count(*rz_), 1u);
}

TEST_F(HttpRequestTest, HeartbeatWarningsAreThrottledWithACount) {
  kmr_common::config::ManualClock clock;
  kmr_common::config::set_process_clock(&clock);
  reset_log_throttles();
  web_->respond(CannedResponse{502, {}, "bad gateway"});
  rz_->set_http_handler([](const kmr::HttpProxyRequest&) {
    kmr::HttpProxyResponse r;
    r.error = "upstream down";
    return r;
  });
  kmr_common::log::ScopedCapture logs;
  for (int i = 0; i < 3; ++i) {
    auto r = run(io_, post_request(ctx_, url("/api/heartbeat"), "{}", ""));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "bad gateway") << "the direct 5xx answer, never the proxy error";
  }
  EXPECT_EQ(logs.count("trying TCP proxy fallback"), 1u);
  EXPECT_EQ(logs.count("TCP proxy fallback also failed: TCP proxy error: upstream down"), 1u);
  EXPECT_TRUE(logs.contains("(result: Ok(502))"));
  clock.advance(std::chrono::seconds(600));
  ASSERT_TRUE(run(io_, post_request(ctx_, url("/api/heartbeat"), "{}", "")).ok());
  EXPECT_EQ(logs.count("trying TCP proxy fallback (x3)"), 1u);
  EXPECT_EQ(logs.count("also failed: TCP proxy error: upstream down (x3)"), 1u);
  EXPECT_EQ(proxied_count(*rz_), 4u) << "the fallback runs whether or not the line was logged";
  kmr_common::config::set_process_clock(nullptr);
  reset_log_throttles();
}

TEST_F(HttpRequestTest, ProxyRefusesALinkThatWasNotSecured) {
  rz_->set_kx_script(veltrano::fakes::KxScript{veltrano::fakes::KxFault::kOtherMessageFirst, 1});
  auto r = run(io_, http_via_tcp_proxy(ctx_, "POST", url("/api/login"), {}, kmr_common::Bytes::from_string("secret")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(proxied_count(*rz_), 0u) << "the request went out in clear";
}

TEST_F(HttpRequestTest, ProxyLegTakesTheConfiguredSocksProxyWithoutFallingBack) {
  kmr_common::config::builtin_settings_map().set("use-raw-tcp-for-api", "Y");
  const uint16_t proxy_port = kmr_fakes::free_port();
  auto proxy = kmr_fakes::ChildProcess::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy_port)});
  ASSERT_TRUE(proxy && kmr_fakes::wait_for_port(proxy_port));
  kmr_common::config::settings_override_map().set("proxy-url", "socks5://127.0.0.1:" + std::to_string(proxy_port));
  auto r = run(io_, post_request_via_tcp_proxy(ctx_, url("/api/login"), "{}", ""));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->first, 201);
  EXPECT_EQ(proxied_count(*rz_), 1u);
  ASSERT_TRUE(rz_->received().back().secured);
  proxy->stop();
  auto gone = run(io_, post_request_via_tcp_proxy(ctx_, url("/api/login"), "{}", ""));
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(proxied_count(*rz_), 1u) << "the request went around the proxy";
}

// A direct request goes through the configured proxy, SOCKS5 or HTTP, and
// never around it: with the proxy gone the request fails.
TEST_F(HttpRequestTest, DirectRequestsTakeTheConfiguredProxy) {
  web_->respond(CannedResponse{200, {}, "direct"});
  HttpContext ctx;
  ctx.is_api_server_url = [](std::string_view) { return false; };
  for (const std::string kind : {"socks5", "http"}) {
    SCOPED_TRACE(kind);
    const uint16_t proxy_port = kmr_fakes::free_port();
    auto proxy = kmr_fakes::start_real_proxy(kind, proxy_port, root_.string());
    ASSERT_TRUE(proxy);
    kmr_common::config::settings_override_map().set("proxy-url", kind + "://127.0.0.1:" + std::to_string(proxy_port));
    const size_t before = web_->requests().size();
    // A host name: with SOCKS5 the proxy resolves it.
    const std::string target = "http://localhost:" + std::to_string(web_->port()) + "/api/x";
    auto r = run(io_, post_request_direct(ctx, target, "{}", "Authorization: Bearer t"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->second, "direct");
    EXPECT_EQ(web_->requests().size(), before + 1);
    proxy->stop();
    auto gone = run(io_, post_request_direct(ctx, target, "{}", "Authorization: Bearer t"));
    EXPECT_FALSE(gone.ok());
    EXPECT_EQ(web_->requests().size(), before + 1) << "the request went around the proxy";
    kmr_common::config::settings_override_map().clear();
  }
  // An empty proxy address is no proxy: the request goes direct, as the transports do.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored empty record" : "override \"\"");
    if (stored) {
      kmr_common::config::Socks5Server empty;
      ASSERT_TRUE(Config::set_socks(std::move(empty)).ok());
    } else {
      kmr_common::config::settings_override_map().set("proxy-url", "");
    }
    const size_t before = web_->requests().size();
    auto r = run(io_, post_request_direct(ctx, "http://127.0.0.1:" + std::to_string(web_->port()) + "/api/x", "{}",
                                          "Authorization: Bearer t"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->second, "direct");
    EXPECT_EQ(web_->requests().size(), before + 1);
    kmr_common::config::settings_override_map().clear();
    ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
  }
}

TEST_F(HttpRequestTest, WebSocketLinkCarriesNoRequestInClear) {
  kmr_fakes::WsServer ws(kmr_fakes::WsServerOptions{});
  Config::set_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(ws.port() - 2));
  Config::set_option("allow-websocket", "Y");
  auto r = run(io_, http_via_tcp_proxy(ctx_, "POST", url("/api/login"), {}, kmr_common::Bytes::from_string("secret")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "TCP proxy link is not secured");
  EXPECT_EQ(ws.connections(), 1) << "the exchange did not open the WebSocket port";
  ws.stop();
}

TEST_F(HttpRequestTest, HttpsThroughATestCa) {
  auto pki = testing::TestPki::make(root_);
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto tls = TestHttpServer::start(&*pki);
  ASSERT_TRUE(tls.ok()) << tls.error();
  (*tls)->respond(CannedResponse{200, {}, "secure"});
  ::marivolte::testing::ScopedEnv env({{"SSL_CERT_FILE", pki->ca_cert.string()}});
  auto r = run(io_, post_request(ctx_, (*tls)->base_url() + "/api/x", "{}", "Authorization: Bearer t"));
  env.restore();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "secure");
  ASSERT_EQ((*tls)->requests().size(), 1u);
  EXPECT_EQ(cached_tls((*tls)->base_url() + "/other").choice, TlsChoice::kBuiltin);
  (*tls)->stop();
}

TEST(HttpHeaders, FromText) {
  struct Case {
    std::string header;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"", {{"Content-Type", "application/json"}}},
      {"Authorization: Bearer x", {{"Content-Type", "application/json"}, {"Authorization", "Bearer x"}}},
      {"X: a: b", {{"Content-Type", "application/json"}}},
      {"content-TYPE: text/plain", {{"content-TYPE", "text/plain"}}},
      {"NoSeparator", {{"Content-Type", "application/json"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& e : headers_from_text(c.header)) got.emplace_back(e.name, e.value);
    EXPECT_EQ(got, c.want) << c.header;
  }
}

TEST(HttpHeaders, FromJson) {
  auto ok = headers_from_json(R"({"b":"2","a":1})");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "a");
  EXPECT_EQ((*ok)[0].value, "");
  EXPECT_EQ((*ok)[1].value, "2");
  auto arr = headers_from_json("[1]");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error(), "HTTP header information parsing failed!");
  EXPECT_FALSE(headers_from_json("{").ok());
}

TEST(HttpProxyJson, ErrorFailsEvenWith200AndBadUtf8IsReplaced) {
  kmr::HttpProxyResponse r;
  r.status = 200;
  r.error = "boom";
  auto e = proxy_response_to_json(r);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "TCP proxy error: boom");
  r.error.clear();
  r.body = kmr_common::Bytes::from_string("a\xff" "b");
  auto j = proxy_response_to_json(r);
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(*j, "{\"body\":\"a\xEF\xBF\xBD" "b\",\"headers\":{},\"status_code\":200}");
}

}  // namespace
}  // namespace marivolte::kmrs_http
