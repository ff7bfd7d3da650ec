// The HTTP client factory against the web API fake on 127.0.0.1: which TLS
// set-up the probe chain settles on, what it records, how many handshakes
// it tries, the strict form, and the proxy credentials a proxy sees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "kmr_common/config/config.hpp"
#include "kmrs_http/client_factory.hpp"
#include "kmrs_http/stream_transfer.hpp"
#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::kmrs_http {
namespace {

using kmr_common::config::Config;
using testing::FakeWebApiServer;

class ClientFactoryTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    reset_tls_cache();
    auto pki = testing::TestPki::make(root_);
    ASSERT_TRUE(pki.ok()) << pki.error();
    pki_ = *pki;
  }
  void TearDown() override {
    if (server_) server_->stop();
    env_.restore();
    reset_tls_cache();
    LinkFixture::TearDown();
  }
  // trusted: the client trusts the test CA; otherwise the certificate is one
  // no root vouches for, as a self-signed one.
  void start_tls(bool trusted) {
    env_.set("SSL_CERT_FILE", trusted ? std::optional<std::string>(pki_.ca_cert.string()) : std::nullopt);
    const testing::WebApiTls tls{pki_.server_cert, pki_.server_key};
    auto s = FakeWebApiServer::start(&tls);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }
  void start_plain() {
    auto s = FakeWebApiServer::start();
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }
  static bool fetches(HttpClient& c, const std::string& url) {
    ClientRequest r;
    r.method = "GET";
    r.url = url;
    return c.send(r).first.has_value();
  }

  testing::TestPki pki_;
  ::marivolte::testing::ScopedEnv env_;
  std::unique_ptr<FakeWebApiServer> server_;
};

// Query texts in the form encoding: letters, digits and *-._ as they are, a
// space as +, every other byte (non-ASCII too) as upper-case %XX.
TEST(FormEncoding, KeepsOnlyTheFormsOwnSet) {
  EXPECT_EQ(form_urlencoded({{"code", "aZ09*-._"}, {"a b", "~!/?&=+%\xc3\xa9"}, {"", ""}}),
            "code=aZ09*-._&a+b=%7E%21%2F%3F%26%3D%2B%25%C3%A9&=");
}

TEST_F(ClientFactoryTest, APlainUrlWithoutProxyIsPlainWithoutAProbe) {
  start_plain();
  auto c = create_http_client_with_url(server_->base_url() + "/api/login-options");
  EXPECT_EQ(c->tls(), TlsChoice::kPlain);
  EXPECT_FALSE(c->accept_invalid());
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(ClientFactoryTest, AnyProbeStatusIsASuccessThatIsCachedAndNotProbedAgain) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    reset_tls_cache();
    start_tls(true);
    const std::string url = server_->base_url() + "/probe";
    server_->script_replies("/probe", {{status, "no"}});
    auto c = create_http_client_with_url(url);
    EXPECT_EQ(c->tls(), TlsChoice::kBuiltin);
    EXPECT_FALSE(c->accept_invalid());
    ASSERT_EQ(server_->requests("/probe").size(), 1u);
    EXPECT_EQ(server_->requests("/probe")[0].method, "HEAD");
    const TlsRecord rec = cached_tls(tls_cache_key(url));
    EXPECT_EQ(rec.choice, TlsChoice::kBuiltin);
    EXPECT_EQ(rec.accept_invalid, false);
    (void)create_http_client_with_url(url);
    EXPECT_EQ(server_->connections(), 1u);
    server_->stop();
  }
}

TEST_F(ClientFactoryTest, AnUntrustedCertificateIsAcceptedOnlyWithTheInsecureFallbackAndNeverByTheStrictClient) {
  start_tls(false);
  const std::string url = server_->base_url() + "/api/login-options";
  Config::set_option("allow-insecure-tls-fallback", "Y");
  auto c = create_http_client_with_url(url);
  EXPECT_EQ(c->tls(), TlsChoice::kBuiltin);
  EXPECT_TRUE(c->accept_invalid());
  EXPECT_EQ(server_->connections(), 2u);  // refused handshake, then the accepting one
  EXPECT_EQ(cached_tls(tls_cache_key(url)).accept_invalid, true);
  EXPECT_TRUE(fetches(*c, url));

  // The strict client ignores that entry: built-in, then native, both checked.
  const size_t before = server_->connections();
  auto strict = strict_tls_for_url(url, nullptr, 5000);
  ASSERT_TRUE(strict.ok()) << strict.error();
  EXPECT_EQ(strict->tls, TlsChoice::kNative);
  EXPECT_EQ(server_->connections(), before + 2);
  EXPECT_FALSE(fetches(*create_http_client_blocking(strict->tls, false), url));

  // Without the option: two probes, nothing recorded, the request fails.
  reset_tls_cache();
  Config::set_option("allow-insecure-tls-fallback", "");
  const size_t again = server_->connections();
  auto plain = create_http_client_with_url(url);
  EXPECT_FALSE(plain->accept_invalid());
  EXPECT_EQ(server_->connections(), again + 2);
  EXPECT_FALSE(cached_tls(tls_cache_key(url)).choice.has_value());
  EXPECT_FALSE(fetches(*plain, url));
}

TEST_F(ClientFactoryTest, TheStrictCheckComparesTheParsedScheme) {
  start_tls(true);
  const std::string upper = "HTTPS://127.0.0.1:" + std::to_string(server_->port()) + "/api/login-options";
  auto ok = strict_tls_for_url(upper, nullptr, 5000);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(fetches(*create_http_client_blocking(ok->tls, false), upper));
  auto plain = strict_tls_for_url("http://x", nullptr, 5000);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Strict HTTP client requires HTTPS: http://x");
  EXPECT_FALSE(strict_tls_for_url("not a url", nullptr, 5000).ok());
}

TEST_F(ClientFactoryTest, ProxyCredentialsGoOutOnlyWhenBothHalvesAreSet) {
  struct Case {
    std::string password;
    bool authorised;
  };
  for (const Case& k : {Case{"", false}, Case{"secret", true}}) {
    SCOPED_TRACE(k.password);
    start_plain();  // the fake records what a proxy is sent
    ASSERT_TRUE(Config::set_socks(kmr_common::config::Socks5Server(server_->base_url(), "user", k.password)).ok());
    auto c = create_http_client_with_url("http://api.example.invalid/api/login-options");
    EXPECT_EQ(c->tls(), TlsChoice::kPlain);
    (void)fetches(*c, "http://api.example.invalid/api/login-options");
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://api.example.invalid/api/login-options");
    EXPECT_EQ(seen[0].header("Proxy-Authorization").has_value(), k.authorised);
    server_->stop();
  }
}

TEST_F(ClientFactoryTest, AnUnusableProxyFailsTheRequestInsteadOfGoingAround) {
  start_plain();
  ASSERT_TRUE(Config::set_socks(kmr_common::config::Socks5Server("ftp://[bad", "", "")).ok());
  auto c = create_http_client_with_url(server_->base_url() + "/api/login-options");
  EXPECT_FALSE(fetches(*c, server_->base_url() + "/api/login-options"));
  EXPECT_EQ(server_->connections(), 0u);
}

}  // namespace
}  // namespace marivolte::kmrs_http
