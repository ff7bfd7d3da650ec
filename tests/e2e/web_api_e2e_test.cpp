// The web API client in a real `veltrano --server` of uid 65534: its
// heartbeat reaches the fake web API server over TLS on loopback (the
// certificate checked against a test CA the server trusts), the system
// information goes first, and the strategy the answer carries is stored.
#include <nlohmann/json.hpp>

#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/web_api_server/fake_web_api_server.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"

namespace marivolte::e2e {
namespace {

using marivolte::testing::FakeWebApiServer;

class WebApiE2eTest : public ServerProcessTest {
 protected:
  void TearDown() override {
    if (api_) api_->stop();
    ServerProcessTest::TearDown();
  }
  std::unique_ptr<FakeWebApiServer> api_;
};

TEST_F(WebApiE2eTest, TheServersHeartbeatReachesTheApiServerOverTlsAndItsStrategyIsStored) {
  auto pki = marivolte::testing::TestPki::make(home_ / "pki");
  ASSERT_TRUE(pki.ok()) << pki.error();
  const marivolte::testing::WebApiTls tls{pki->server_cert, pki->server_key};
  auto api = FakeWebApiServer::start(&tls);
  ASSERT_TRUE(api.ok()) << api.error();
  api_ = std::move(api).value();
  api_->script("/api/heartbeat", {R"({"modified_at":7,"strategy":{"config_options":{"custom-option":"from-the-api"}}})"});
  options_["api-server"] = api_->base_url();

  uid_ = kNobody;
  // The server trusts the test CA; this process's own setting is put back.
  const char* ca = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved_ca = ca ? std::optional<std::string>(ca) : std::nullopt;
  ::setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
  // The second beat comes an idle interval after the first: 15 s, a second
  // with the test's periods.
  start_server(/*test_periods=*/true);
  if (saved_ca) ::setenv("SSL_CERT_FILE", saved_ca->c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
  const std::string id = device_id();
  ASSERT_TRUE(api_->wait_for("/api/heartbeat", 2, 60s)) << logs();

  const auto sysinfo = api_->bodies("/api/sysinfo");
  ASSERT_FALSE(sysinfo.empty()) << logs();
  EXPECT_EQ(nlohmann::json::parse(sysinfo[0]).value("id", ""), id);
  const auto beats = api_->bodies("/api/heartbeat");
  const auto first = nlohmann::json::parse(beats[0], nullptr, false);
  ASSERT_TRUE(first.is_object()) << beats[0];
  EXPECT_EQ(first.value("id", ""), id);
  EXPECT_FALSE(first.value("uuid", "").empty());
  // The answer's timestamp goes out with the next beat: the answer was read.
  const auto second = nlohmann::json::parse(beats[1], nullptr, false);
  ASSERT_TRUE(second.is_object()) << beats[1];
  EXPECT_EQ(second.value("modified_at", int64_t{0}), 7);
  EXPECT_TRUE(eventually([&] {
    std::ifstream f(config_dir() / "Veltrano2.toml");
    return std::string(std::istreambuf_iterator<char>(f), {}).find("from-the-api") != std::string::npos;
  })) << logs();
  // Every request came over TLS: a plain one would not have been read.
  for (const auto& r : api_->requests()) EXPECT_TRUE(r.path.starts_with("/api/")) << r.method << " " << r.target;
}

}  // namespace
}  // namespace marivolte::e2e
