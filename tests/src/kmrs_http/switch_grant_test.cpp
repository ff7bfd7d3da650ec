// The switch-grant registration against the web API fake: the signed body,
// the one retry with the server's time, and the answers that end it.
#include "kmrs_http/switch_grant.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "../../fakes/web_api_server/fake_web_api_server.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::kmrs_http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeWebApiServer;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kPath = "/api/switch-grant";

class SwitchGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_.data(), sk_.data());
    auto s = FakeWebApiServer::start();
    ASSERT_TRUE(s.ok());
    server_ = std::move(s).value();
    api_ = server_->base_url();
  }
  void register_once() {
    SwitchGrantEnv e;
    e.option = [this](std::string_view k) { return k == "api-server" ? api_ : std::string(); };
    e.id = [] { return std::string("123456789"); };
    e.secret_key = [this] { return std::vector<uint8_t>(sk_.begin(), sk_.end()); };
    e.unix_seconds = [] { return int64_t{1700000000}; };
    e.post = [](std::string url, std::string body) -> asio::awaitable<kmr_common::Result<std::string>> {
      HttpContext ctx;
      ctx.is_api_server_url = [](std::string_view) { return false; };
      std::string header;
      co_return co_await http_request_with_fallback(ctx, std::move(url), std::move(body), std::move(header));
    };
    asio::io_context io;
    asio::co_spawn(io, register_switch_grant(std::move(e), kUuid), [](std::exception_ptr ep) { EXPECT_FALSE(ep); });
    io.run();
  }
  // The body is signed by the device key over the three-zero message.
  bool signed_right(const json& b) const {
    const std::string msg = switch_grant_message(b["id"].get<std::string>(), b["switch_code_verifier"].get<std::string>(),
                                                 b["timestamp"].get<std::string>());
    const std::string sig_b64 = b["signature"].get<std::string>();
    std::array<uint8_t, crypto_sign_BYTES> sig{};
    size_t len = 0;
    if (sodium_base642bin(sig.data(), sig.size(), sig_b64.data(), sig_b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != sig.size())
      return false;
    return std::count(msg.begin(), msg.end(), '\0') == 3 &&
           crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                       pk_.data()) == 0;
  }

  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
  std::unique_ptr<FakeWebApiServer> server_;
  std::string api_;
};

TEST_F(SwitchGrantTest, TheVerifierIsFixedForAUuid) {
  const std::string code = switch_code(kUuid);
  EXPECT_EQ(code.size(), 44u);
  std::string in(kSwitchVerifierLabel);
  EXPECT_EQ(in.size(), 21u);
  EXPECT_EQ(std::string(kSwitchGrantTag).size(), 12u);
  in.push_back('\0');
  in += code;
  std::array<uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size());
  EXPECT_EQ(switch_code_verifier(code), kmr_common::config::base64_encode(d));
}

TEST_F(SwitchGrantTest, AnswersDecideOnOneRetryWithTheServersTime) {
  struct Case {
    std::vector<std::string> answers;
    size_t requests;
    const char* log;  // "" : nothing logged
  };
  const std::vector<Case> cases{
      {{R"({"accepted":true})"}, 1, ""},
      {{R"({"accepted":false,"server_time":1700000500})", R"({"accepted":true})"}, 2,
       "Switch grant timestamp rejected, retrying with server time"},
      {{R"({"accepted":false,"server_time":1700000500})", R"({"accepted":false,"server_time":1700000600})"}, 2,
       "Failed to register switch grant after retrying with server time"},
      {{R"({"accepted":false})"}, 1, "Failed to register switch grant: rejected by server"},
      {{R"({"accepted":false,"server_time":1.5})"}, 1, "Failed to register switch grant: rejected by server"},
      {{R"([true])"}, 1, "Failed to register switch grant: missing accepted response"},
      {{R"({"accepted":"yes"})"}, 1, "Failed to register switch grant: missing accepted response"},
      {{"not json"}, 1, "Failed to register switch grant: invalid response: "},
  };
  for (const auto& c : cases) {
    SetUp();
    server_->script(kPath, c.answers);
    kmr_common::log::ScopedCapture logs;
    register_once();
    const auto bodies = server_->bodies(kPath);
    ASSERT_EQ(bodies.size(), c.requests) << c.answers[0];
    if (*c.log) EXPECT_TRUE(logs.contains(c.log)) << c.answers[0];
    else EXPECT_TRUE(logs.lines().empty()) << c.answers[0];
    for (size_t i = 0; i < bodies.size(); ++i) {
      const json b = json::parse(bodies[i]);
      EXPECT_TRUE(signed_right(b)) << bodies[i];
      EXPECT_EQ(b["switch_code_verifier"], switch_code_verifier(switch_code(kUuid)));
      EXPECT_EQ(b["timestamp"], i == 0 ? "1700000000" : "1700000500");
    }
    if (!bodies.empty()) {
      EXPECT_EQ(bodies[0].find(R"({"id":"123456789","signature":")"), 0u) << bodies[0];
    }
  }
}

TEST_F(SwitchGrantTest, NoRequestAndNoLineWithoutAPrivateApiServer) {
  for (const char* api : {"", "https://api.veltrano.com"}) {
    api_ = api;
    kmr_common::log::ScopedCapture logs;
    register_once();
    EXPECT_EQ(server_->count(kPath), 0u);
    EXPECT_TRUE(logs.lines().empty()) << api;
  }
}

}  // namespace
}  // namespace marivolte::kmrs_http
