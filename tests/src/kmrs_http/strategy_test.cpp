// Pushed option values: the accepted forms, the deny list, the merge over the
// effective options and defaults, and the apply step's verdict.
#include "kmrs_http/strategy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::kmrs_http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

class StrategyTest : public ::testing::Test {
 protected:
  StrategyEnv env() {
    StrategyEnv e;
    e.clock = &clock_;
    e.options = [this] { return effective_; };
    e.defaults = [this] { return defaults_; };
    e.apply = [this](OptionMap m) -> asio::awaitable<kmr_common::Status> {
      written_ = std::move(m);
      co_return verdict_;
    };
    e.denied_log = &denied_;
    e.rejected_log = &rejected_;
    return e;
  }
  StrategyResult handle(const std::string& text) {
    const json v = json::parse(text);
    std::optional<StrategyResult> r;
    const StrategyEnv strategy_env = env();  // outlives the coroutine, which keeps a reference
    asio::io_context io;
    asio::co_spawn(io, handle_strategy(strategy_env, v), [&](std::exception_ptr e, StrategyResult res) {
      EXPECT_FALSE(e);
      r = res;
    });
    io.run();
    return r.value_or(StrategyResult::kIgnored);
  }

  kmr_common::config::ManualClock clock_;
  kmr_common::config::LogThrottle denied_{kSyncLogPeriod}, rejected_{kSyncLogPeriod};
  OptionMap effective_{{"api-server", "https://mine"}, {"2fa", "secret"}, {"keep", "1"}};
  OptionMap defaults_{{"enable-remote-restart", "Y"}};
  std::optional<OptionMap> written_;
  kmr_common::Status verdict_ = kmr_common::ok_status();
};

TEST_F(StrategyTest, MergesAllowedValuesOverTheEffectiveOptions) {
  struct Case {
    const char* strategy;
    OptionMap written;
  };
  const Case cases[] = {
      {R"({"config_options":{"api-server":"x","enable-lan-discovery":"N"}})",
       {{"api-server", "https://mine"}, {"2fa", "secret"}, {"keep", "1"}, {"enable-lan-discovery", "N"}}},
      // An empty value removes the key, or hides a non-empty default.
      {R"({"config_options":{"keep":"","enable-remote-restart":""}})",
       {{"api-server", "https://mine"}, {"2fa", "secret"}, {"enable-remote-restart", ""}}},
      {R"({"config_options":{"2fa":"","key":"k","stop-service":"Y"}})",
       {{"api-server", "https://mine"}, {"2fa", "secret"}, {"keep", "1"}}},
      {R"({"extra":{"a":"b"}})", {{"api-server", "https://mine"}, {"2fa", "secret"}, {"keep", "1"}}},
      {R"([{"a":"b"},{"c":"d"}])", {{"api-server", "https://mine"}, {"2fa", "secret"}, {"keep", "1"}, {"a", "b"}}},
      {R"([])", {{"api-server", "https://mine"}, {"2fa", "secret"}, {"keep", "1"}}},
  };
  for (const auto& c : cases) {
    written_.reset();
    kmr_common::log::ScopedCapture logs;
    EXPECT_EQ(handle(c.strategy), StrategyResult::kApplied) << c.strategy;
    EXPECT_EQ(written_, std::optional<OptionMap>(c.written)) << c.strategy;
    EXPECT_TRUE(logs.contains("strategy updated")) << c.strategy;
  }
}

TEST_F(StrategyTest, MalformedStrategiesAreIgnoredSilently) {
  for (const char* s : {R"("x")", R"({"config_options":{"a":1}})", R"({"config_options":["a"]})",
                        R"({"extra":{"a":null}})", R"([{},{},{}])", R"(5)", R"(null)"}) {
    written_.reset();
    kmr_common::log::ScopedCapture logs;
    EXPECT_EQ(handle(s), StrategyResult::kIgnored) << s;
    EXPECT_FALSE(written_) << s;
    EXPECT_TRUE(logs.lines().empty()) << s;
  }
}

TEST_F(StrategyTest, DeniedKeysWarnOncePerTenMinutesInTableOrder) {
  kmr_common::log::ScopedCapture logs;
  const char* pushed = R"({"config_options":{"key":"k","api-server":"x","reg_recovery":"1"}})";
  for (int i = 0; i < 41; ++i) {  // every 15 s
    (void)handle(pushed);
    clock_.advance(15s);
  }
  (void)handle(pushed);
  EXPECT_EQ(logs.count(R"(Rejected heartbeat strategy options: ["api-server", "key", "reg_recovery"])"), 2u);
  EXPECT_EQ(logs.count(R"(["api-server", "key", "reg_recovery"] (x40))"), 1u);
}

TEST_F(StrategyTest, ARefusedApplyIsRejectedAndLoggedThroughItsGate) {
  verdict_ = kmr_common::make_error("Trusted-device storage lock is poisoned");
  kmr_common::log::ScopedCapture logs;
  EXPECT_EQ(handle(R"({"config_options":{"a":"b"}})"), StrategyResult::kRejected);
  EXPECT_EQ(handle(R"({"config_options":{"a":"b"}})"), StrategyResult::kRejected);
  EXPECT_EQ(logs.count("Strategy update rejected: Trusted-device storage lock is poisoned"), 1u);
  EXPECT_FALSE(logs.contains("strategy updated"));
}

}  // namespace
}  // namespace marivolte::kmrs_http
