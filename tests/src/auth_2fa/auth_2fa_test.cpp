// Two-factor authentication with an injected clock and random source: the
// key URI, the accepted steps, the stored form, login-code replay, and the
// chat-bot post against an HTTPS fake.
#include "auth_2fa/auth_2fa.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_client.hpp"
#include "server/audit/chat_bot.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/src/kmrs_http/trusted_pki.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::auth_2fa {
namespace {

namespace cfg = kmr_common::config;

class TwoFactorTest : public marivolte::testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    reset_pending_2fa();
    reset_login_replay();  // the same secret and clock on every run
    env_.device_id = [] { return std::string("123456789"); };
    env_.store = [this](const std::string& v) -> kmr_common::Status {
      if (refuse_) return kmr_common::make_error("refused");
      stored_ = v;
      return kmr_common::ok_status();
    };
    env_.clock = &clock_;
    env_.random = [this](std::span<uint8_t> out) {
      for (auto& b : out) b = next_++;
    };
  }
  void TearDown() override {
    reset_pending_2fa();
    reset_login_replay();
    LinkFixture::TearDown();
  }
  // The code of the pending secret `step_offset` steps from now.
  std::string code_at(uint8_t first_byte, int step_offset) {
    std::vector<uint8_t> secret(20);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(first_byte + i);
    auto t = totp_build(TOTPInfo("123456789", secret, 6, 0));
    return t->generate(unix_seconds(clock_) + step_offset * 30).value();
  }
  cfg::ManualClock clock_;
  EnrolmentEnv env_;
  std::string stored_;
  bool refuse_ = false;
  uint8_t next_ = 0;
};

TEST_F(TwoFactorTest, EnrolmentGivesTheKeyUriAndStoresTheSealedSetupOnTheFirstGoodCode) {
  EXPECT_FALSE(main_verify2fa(env_, code_at(0, 0)));  // nothing pending yet
  const std::string uri = main_generate2fa(env_);
  // 20 secret bytes 0..19 in Base32: 32 characters, no fill.
  EXPECT_EQ(uri, "otpauth://totp/Veltrano%20Connection:123456789?secret=AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"
                 "&issuer=Veltrano%20Connection");
  // A second enrolment replaces the first: its codes count, the first's do not.
  main_generate2fa(env_);
  EXPECT_FALSE(main_verify2fa(env_, code_at(0, 0)));
  refuse_ = true;
  EXPECT_FALSE(main_verify2fa(env_, code_at(20, 0)));  // the store refused: false
  refuse_ = false;
  ASSERT_TRUE(main_verify2fa(env_, code_at(20, 0)));

  auto j = nlohmann::ordered_json::parse(stored_);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "secret", "digits", "created_at"}));
  EXPECT_EQ(j["name"], "123456789");
  EXPECT_EQ(j["digits"], 6);
  const auto sealed = j["secret"].get<std::vector<int>>();
  ASSERT_GE(sealed.size(), 2u);
  EXPECT_EQ(sealed[0], '0');
  EXPECT_EQ(sealed[1], '0');
  auto back = totp_from_json(stored_);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->secret[0], 20);
  EXPECT_TRUE(main_has_valid_2fa_sync(stored_));

  // Usable setups only.
  nlohmann::json bad = nlohmann::json::parse(stored_);
  for (int digits : {5, 9}) {
    bad["digits"] = digits;
    EXPECT_FALSE(main_has_valid_2fa_sync(bad.dump())) << digits;
  }
  for (const char* key : {"name", "secret", "digits", "created_at"}) {
    nlohmann::json missing = nlohmann::json::parse(stored_);
    missing.erase(key);
    EXPECT_FALSE(main_has_valid_2fa_sync(missing.dump())) << key;
  }
  EXPECT_FALSE(main_has_valid_2fa_sync(""));
  EXPECT_FALSE(main_has_valid_2fa_sync(R"({"name":"x","secret":[1,2],"digits":6,"created_at":0})"));  // not sealed
}

// The URI an authenticator app scans: RFC 4648 Base32 in upper case with "="
// fill, names percent-encoded except for the unreserved characters.
TEST(KeyUri, Base32AndPercentEncodingAreExact) {
  const std::pair<std::string, std::string> base32[] = {
      {"", ""}, {"f", "MY======"}, {"fo", "MZXQ===="}, {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"},
      {"\xff\x01", "74AQ===="},
  };
  for (const auto& [bytes, text] : base32) {
    auto r = base32_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, text) << bytes;
  }
  auto t = totp_build(TOTPInfo("aZ09-._~ /?&=+%\xc3\xa9", std::vector<uint8_t>(16, 0), 8, 0));
  ASSERT_TRUE(t.ok()) << t.error();
  t->step_seconds = 60;
  auto uri = t->key_uri();
  ASSERT_TRUE(uri.ok()) << uri.error();
  EXPECT_EQ(*uri, "otpauth://totp/Veltrano%20Connection:aZ09-._~%20%2F%3F%26%3D%2B%25%C3%A9"
                  "?secret=AAAAAAAAAAAAAAAAAAAAAAAAAA======&issuer=Veltrano%20Connection&digits=8&period=60");
}

TEST_F(TwoFactorTest, CodesOfTheNeighbouringStepsPassAndLeadingZerosCount) {
  main_generate2fa(env_);
  for (int step : {-2, 2}) EXPECT_FALSE(main_verify2fa(env_, code_at(0, step))) << step;
  for (int step : {-1, 0, 1}) EXPECT_TRUE(main_verify2fa(env_, code_at(0, step))) << step;

  // A moment whose code starts with a zero: the six digits match, five never.
  std::string code;
  for (int i = 0; i < 2000 && (code.empty() || code[0] != '0'); ++i) {
    clock_.advance(std::chrono::seconds(30));
    code = code_at(0, 0);
  }
  ASSERT_EQ(code[0], '0');
  EXPECT_TRUE(main_verify2fa(env_, code));
  EXPECT_FALSE(main_verify2fa(env_, code.substr(1)));
  EXPECT_FALSE(main_verify2fa(env_, code + "0"));
}

TEST_F(TwoFactorTest, ALoginCodeCountsOnceAndNeverForAnEarlierStep) {
  main_generate2fa(env_);
  ASSERT_TRUE(main_verify2fa(env_, code_at(0, 0)));
  const int64_t now = unix_seconds(clock_);
  EXPECT_TRUE(verify_login_code(stored_, code_at(0, 0), now).value());
  EXPECT_FALSE(verify_login_code(stored_, code_at(0, 0), now).value());       // replayed
  EXPECT_FALSE(verify_login_code(stored_, code_at(0, -1), now).value());      // an earlier step
  EXPECT_TRUE(verify_login_code(stored_, code_at(0, 1), now).value());        // a later one
  EXPECT_FALSE(verify_login_code(stored_, code_at(0, 3), now).value());      // too far ahead
  EXPECT_FALSE(verify_login_code("", "123456", now).ok());
  EXPECT_EQ(current_code(stored_, now), code_at(0, 0));
}

// The chat bot over HTTPS with the certificate checked against the test CA.
class BotTest : public marivolte::testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    auto pki = marivolte::testing::trusted_test_pki(root_, env_);
    ASSERT_TRUE(pki.ok()) << pki.error();
    pki_ = *pki;
    auto s = marivolte::testing::TestHttpServer::start(&pki_);
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(s).value();
  }
  void TearDown() override {
    server_->stop();
    env_.restore();
    kmrs_http::reset_tls_cache();
    LinkFixture::TearDown();
  }
  marivolte::testing::TestPki pki_;
  ::marivolte::testing::ScopedEnv env_;
  std::unique_ptr<marivolte::testing::TestHttpServer> server_;
};

TEST_F(BotTest, ARefusalIsABodyForThePostAndAFailureForTheNotice) {
  const std::string refusal = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})";
  server_->respond({400, {{"Content-Type", "application/json"}}, refusal});
  boost::asio::io_context io;
  auto body = kmr_common::testing::run(io, bot_api_post(server_->base_url() + "/botT0KEN/sendMessage", "{}"));
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, refusal);

  server_->respond({400, {}, refusal});
  server::audit::ChatBot bot(server_->base_url() + "/", {"T0KEN", "42"},
                             [](std::string url, std::string b) { return bot_api_post_with_status(url, b); });
  kmr_common::log::ScopedCapture logs;
  auto sent = kmr_common::testing::run(io, bot.deliver("2FA code: 123456"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().find("T0KEN"), std::string::npos);

  server_->respond({200, {}, R"({"ok":true})"});
  ASSERT_TRUE(kmr_common::testing::run(io, bot.deliver("2FA code: 123456")).ok());
  const auto seen = server_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/botT0KEN/sendMessage");
  EXPECT_EQ(nlohmann::json::parse(seen.back().body)["text"], "2FA code: 123456");
  for (const auto& l : logs.lines()) EXPECT_EQ(l.message.find("T0KEN"), std::string::npos) << l.message;
}

// The login notice as the server wires it: the stored bot (its token sealed)
// and the current code of the stored setup, posted over HTTPS.
TEST_F(BotTest, TheLoginNoticeCarriesTheCurrentCodeToTheStoredBot) {
  const std::string token = "123:SECRET";
  const auto sealed = cfg::password_security::encrypt_vec_or_original(
      std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()), "00", 1024);
  nlohmann::json bot = {{"token", std::vector<int>(sealed.begin(), sealed.end())}, {"chat_id", "77"}};
  const TOTPInfo info("123456789", std::vector<uint8_t>(20, 7), 6, 0);
  const std::string two_factor = totp_to_json(info).value();
  const int64_t now = 1'900'000'000;

  server::audit::NoticeHooks hooks;
  hooks.code = [&] { return current_code(two_factor, now); };
  hooks.bot = [&]() -> kmr_common::Result<std::optional<server::audit::BotSettings>> {
    KMR_TRY_ASSIGN(auto b, telegram_bot_from_json(bot.dump()));
    return std::optional<server::audit::BotSettings>(server::audit::BotSettings{b->token, b->chat_id});
  };
  hooks.bot_api_base = server_->base_url() + "/";
  hooks.post = [](std::string url, std::string body) { return bot_api_post_with_status(url, body); };
  server_->respond({200, {}, R"({"ok":true})"});
  boost::asio::io_context io;
  server::audit::send_2fa_code_notice(io.get_executor(), hooks, "123456789", "203.0.113.5");
  io.run();
  const auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/bot" + token + "/sendMessage");
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["chat_id"], "77");
  EXPECT_EQ(body["text"], server::audit::two_factor_notice_text(*current_code(two_factor, now), "123456789",
                                                                "203.0.113.5"));
  EXPECT_FALSE(telegram_bot_from_json(R"({"token":[1,2],"chat_id":"77"})").ok());  // not sealed
}

TEST_F(BotTest, AnUntrustedCertificateIsATransportError) {
  ::unsetenv("SSL_CERT_FILE");
  kmrs_http::reset_tls_cache();
  server_->respond({200, {}, "{}"});
  auto r = bot_api_post_blocking(server_->base_url() + "/botT0KEN/getUpdates");
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace marivolte::auth_2fa
