// The login notice through a real `veltrano --server` of uid 65534: with
// two-factor login and a chat bot stored, a peer's right password meets "2FA
// Required" and the server posts the code notice to the bot API over HTTPS.
// The bot API's host name points, inside this test's private mount
// namespace, at a loopback address of the test's own where a TLS fake with a
// certificate for that name (from a test CA the server trusts) listens on 443.
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include "auth_2fa/auth_2fa.hpp"
#include "kmr_common/config/password_security.hpp"
#include "server/audit/chat_bot.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace marivolte::e2e {
namespace {

constexpr const char* kBotHost = "api.telegram.org";

class TwoFactorNoticeE2eTest : public ServerProcessTest {
 protected:
  void TearDown() override {
    if (bot_) bot_->stop();
    if (hosts_mounted_) ::umount2("/etc/hosts", MNT_DETACH);
    ServerProcessTest::TearDown();
  }
  // The bot API's name resolves to `address` for this process and its children.
  void point_bot_host_at(const std::string& address) {
    const fs::path hosts = home_ / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << address << " " << kBotHost << "\n";
    ASSERT_EQ(::chmod(hosts.c_str(), 0644), 0);
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    hosts_mounted_ = true;
  }
  std::unique_ptr<marivolte::testing::TestHttpServer> bot_;
  bool hosts_mounted_ = false;
};

TEST_F(TwoFactorNoticeE2eTest, ALoginThatReachesTheSecondFactorSendsTheCodeToTheStoredBot) {
  // An address of this run only: another run's fake cannot answer for it.
  const std::string address =
      "127." + std::to_string(1 + ::getpid() % 250) + "." + std::to_string(::getpid() / 250 % 250) + ".9";
  auto pki = marivolte::testing::TestPki::make(home_ / "pki", kBotHost);
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto bot = marivolte::testing::TestHttpServer::start(&*pki, address, 443);
  ASSERT_TRUE(bot.ok()) << bot.error();
  bot_ = std::move(bot).value();
  bot_->respond({200, {}, R"({"ok":true})"});
  point_bot_host_at(address);

  const std::string token = "123:SECRETtoken";
  const auto sealed = kmr_common::config::password_security::encrypt_vec_or_original(
      std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()), "00", 1024);
  options_["bot"] = nlohmann::json{{"token", std::vector<int>(sealed.begin(), sealed.end())}, {"chat_id", "77"}}.dump();
  const auth_2fa::TOTPInfo info("Veltrano", std::vector<uint8_t>(20, 7), 6, 0);
  const std::string two_factor = auth_2fa::totp_to_json(info).value();
  options_["2fa"] = two_factor;

  uid_ = kNobody;
  // The server trusts the test CA; this process's own setting is put back.
  const char* ca = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved_ca = ca ? std::optional<std::string>(ca) : std::nullopt;
  ::setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
  start_server();
  if (saved_ca) ::setenv("SSL_CERT_FILE", saved_ca->c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(marivolte::testing::run_as_nobody([] { return ipc::set_permanent_password("e2e-2fa-Pass").ok() ? 0 : 1; }),
            0)
      << logs();
  const std::string id = device_id();
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok());
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  auto in = peer.login(id, "e2e-2fa-Pass", [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
  const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(in.ok()) << in.error() << logs();
  EXPECT_EQ(in->error(), "2FA Required") << logs();

  ASSERT_TRUE(eventually([&] { return !bot_->requests().empty(); })) << logs();
  const auto req = bot_->requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/bot" + token + "/sendMessage");
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << req.body;
  EXPECT_EQ(body.value("chat_id", ""), "77");
  // The code of the step the login fell in (a step boundary may lie between the clock readings).
  bool matched = false;
  for (int64_t t = before - 1; t <= after + 1; ++t) {
    const auto code = auth_2fa::current_code(two_factor, t);
    ASSERT_TRUE(code.has_value());
    if (body.value("text", "") == server::audit::two_factor_notice_text(*code, id, "127.0.0.1")) matched = true;
  }
  EXPECT_TRUE(matched) << body.dump();
  EXPECT_EQ(logs().find("SECRET"), std::string::npos) << "the bot token is never logged";
  EXPECT_FALSE(logged("Failed to send 2fa code to telegram bot", 0ms)) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
