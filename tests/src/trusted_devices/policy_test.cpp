// The option rules the grants depend on, and what storing options through the
// grant policy does to the grants: revoked on a two-factor or switch change,
// capped on a shorter lifetime, untouched otherwise.
#include "trusted_devices/policy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <limits>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/trusted_device_snapshot.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/strategy.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;

constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = 86'400'000;

// An unknown lifetime warns once per 30 s; the next line counts what it held back.
TEST(PolicyRules, AnUnknownLifetimeWarnsOncePerPeriod) {
  cfg::LogThrottle gate{std::chrono::seconds(30)};
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  kmr_common::log::ScopedCapture logs;
  const std::string line = "Invalid trusted-device expiration period; using the default of 90 days";
  EXPECT_EQ(cfg::expiration_days("14", gate, t0), 90u);
  EXPECT_EQ(cfg::expiration_days("14", gate, t0 + std::chrono::seconds(10)), 90u);
  EXPECT_EQ(cfg::expiration_days("7", gate, t0 + std::chrono::seconds(11)), 7u);
  EXPECT_EQ(logs.count(line), 1u) << "once in the period";
  EXPECT_EQ(cfg::expiration_days("14", gate, t0 + std::chrono::seconds(31)), 90u);
  EXPECT_EQ(logs.count(line), 2u);
  EXPECT_EQ(logs.count(line + " (x2)"), 1u) << "the held-back one is counted";
}

TEST(PolicyRules, LifetimeTextsAndWhichChangesTouchTheGrants) {
  struct Days {
    std::optional<std::string> text;
    uint32_t want;
  };
  for (const auto& c : std::vector<Days>{{std::nullopt, 90}, {"", 90}, {"0", 0}, {"1", 1}, {"7", 7}, {"30", 30},
                                         {"90", 90}, {"14", 90}, {" 7", 90}, {"07", 90}, {"-1", 90}}) {
    OptionMap m;
    if (c.text) m["trusted-device-expiration-days"] = *c.text;
    EXPECT_EQ(trusted_devices_expiration(m), c.want) << c.text.value_or("<absent>");
  }
  struct Differ {
    OptionMap a, b;
    bool want;
  };
  const std::vector<Differ> cases{
      {{}, {}, false},
      {{{"enable-trusted-devices", "Y"}}, {}, true},  // absent and "Y" both read as on, yet differ
      {{{"2fa", "a"}}, {{"2fa", "b"}}, true},
      {{{"2fa", "a"}}, {}, true},
      {{{"2fa", "a"}, {"theme", "dark"}}, {{"2fa", "a"}}, false},
      {{{"trusted-device-expiration-days", "7"}}, {}, false},  // the lifetime is compared on its own
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(trusted_device_settings_differ(cases[i].a, cases[i].b), cases[i].want) << i;
    EXPECT_EQ(trusted_device_settings_differ(cases[i].b, cases[i].a), cases[i].want) << i;
  }
}

Record grant(uint8_t tag, int64_t granted, int64_t expires) {
  Record r;
  r.verifier.fill(tag);
  r.info = DeviceInfo{granted, expires, "peer" + std::to_string(tag), "", ""};
  return r;
}

TEST(PolicyRules, ALifetimeChangeCapsOrFreesExpiriesAndNeverLengthensOne) {
  struct Case {
    uint32_t days;
    std::vector<int64_t> before, after;
    bool changed;
  };
  const std::vector<Case> cases{
      {7, {0, kNow + 90 * kDay, kNow + kDay}, {kNow + 7 * kDay, kNow + 7 * kDay, kNow + kDay}, true},
      {90, {kNow + 7 * kDay, kNow + kDay}, {kNow + 7 * kDay, kNow + kDay}, false},
      {0, {kNow + 7 * kDay, 0}, {0, 0}, true},
      {7, {kNow - 1, kNow + kDay}, {kNow + kDay}, true},  // an expired grant is pruned
  };
  for (const auto& c : cases) {
    Grants s;
    for (size_t i = 0; i < c.before.size(); ++i) s.records.push_back(grant(uint8_t(i), kNow - 10, c.before[i]));
    EXPECT_EQ(apply_expiration_to_grants(s, c.days, kNow), c.changed) << c.days;
    std::vector<int64_t> got;
    for (const auto& g : s.records) got.push_back(*g.info.expires_at);
    EXPECT_EQ(got, c.after) << c.days;
  }
  // Far in the future the cap saturates instead of wrapping.
  Grants s;
  s.records.push_back(grant(1, 0, 0));
  const int64_t late = std::numeric_limits<int64_t>::max() - kDay;
  apply_expiration_to_grants(s, 90, late);
  EXPECT_EQ(s.records[0].info.expires_at, std::numeric_limits<int64_t>::max());
}

class PolicyTest : public marivolte::testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    cfg::set_trusted_device_store(make_grant_store());
    cfg::Config::set_salt("s4ltsalt");
    ASSERT_TRUE(cfg::Config::set_permanent_password("Perm-4nent"));
    cfg::Config::set_options({{"2fa", "totp-a"}, {"reg_recovery", "kept"}});
  }
  void TearDown() override {
    cfg::set_trusted_device_store(nullptr);
    LinkFixture::TearDown();
  }
  std::optional<Digest> scope() {
    auto snap = cfg::trusted_device_config_snapshot();
    EXPECT_TRUE(snap.ok()) << snap.error();
    return snap.ok() ? std::optional<Digest>(snap->fingerprint) : std::nullopt;
  }
  Grants stored(const Grants& g) {
    auto held = trusted_devices_lock();
    EXPECT_TRUE(held.ok() && trusted_devices_store_save(**held, g).ok());
    return g;
  }
  Grants load() {
    auto held = trusted_devices_lock();
    auto g = trusted_devices_store_load(**held, kNow);
    EXPECT_TRUE(g.ok()) << g.error();
    return g.ok() ? *g : Grants{};
  }
  kmr_common::Status apply(OptionMap m) {
    boost::asio::io_context io;
    ::base::fs::BlockingPool pool(1);
    return kmr_common::testing::run(io, apply_options(std::move(m), pool, clock_));
  }
  kmr_common::config::ManualClock clock_;
};

TEST_F(PolicyTest, StoredOptionsRevokeCapOrKeepTheGrants) {
  clock_.advance(std::chrono::milliseconds(kNow) - clock_.system_now().time_since_epoch());
  const int64_t now = wall_ms(clock_);
  struct Case {
    std::string name;
    OptionMap options;
    bool revoked;
    int64_t expiry;  // of the kept grant
  };
  const std::vector<Case> cases{
      {"unrelated option", {{"2fa", "totp-a"}, {"theme", "dark"}}, false, now + 30 * kDay},
      {"shorter lifetime", {{"2fa", "totp-a"}, {"trusted-device-expiration-days", "7"}}, false, now + 7 * kDay},
      {"two-factor changed", {{"2fa", "totp-b"}}, true, 0},
      {"two-factor removed", {}, true, 0},
      {"switch set to Y", {{"2fa", "totp-a"}, {"enable-trusted-devices", "Y"}}, true, 0},
      {"switch off", {{"2fa", "totp-a"}, {"enable-trusted-devices", "N"}}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::Config::set_options({{"2fa", "totp-a"}, {"reg_recovery", "kept"}});
    Grants s;
    ASSERT_TRUE(trusted_devices_store_reset(s, scope()).ok());
    s.records = {grant(1, now - 10, now + 30 * kDay)};
    stored(s);

    ASSERT_TRUE(apply(c.options).ok());
    OptionMap want = c.options;
    want["reg_recovery"] = "kept";
    EXPECT_EQ(cfg::Config2::get().options, want);
    const Grants after = load();
    EXPECT_EQ(after.scope, scope());  // bound to the settings now in force
    if (c.revoked) {
      EXPECT_TRUE(after.records.empty());
      EXPECT_NE(after.generation, s.generation);
    } else {
      ASSERT_EQ(after.records.size(), 1u);
      EXPECT_EQ(after.records[0].info.expires_at, c.expiry);
      EXPECT_EQ(after.generation, s.generation);
    }
  }
}

TEST_F(PolicyTest, SettingsThatCannotBeReadRefuseAnAuthenticationChange) {
  Grants s;
  ASSERT_TRUE(trusted_devices_store_reset(s, scope()).ok());
  s.records = {grant(1, 1, 0)};
  stored(s);
  // The settings file no longer says what memory holds (another writer).
  std::filesystem::remove(cfg::Config::file());
  auto r = apply({{"2fa", "totp-b"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("out of sync"), std::string::npos) << r.error();
  EXPECT_EQ(cfg::Config::get_option("2fa"), "totp-a");
}

// Options the API server pushes are stored through the same policy: the
// grants stay bound to the settings in force, and denied keys never land.
TEST_F(PolicyTest, OptionsPushedByTheApiServerAreStoredThroughThePolicy) {
  const int64_t now = wall_ms(kmr_common::config::process_clock());
  Grants s;
  ASSERT_TRUE(trusted_devices_store_reset(s, scope()).ok());
  s.records = {grant(1, now - 10, now + 30 * kDay)};
  stored(s);

  const kmrs_http::StrategyEnv env = kmrs_http::process_strategy_env();
  const nlohmann::json pushed = nlohmann::json::parse(
      R"({"config_options":{"theme":"dark","2fa":"server-chosen","enable-trusted-devices":"N"}})");
  boost::asio::io_context io;
  EXPECT_EQ(kmr_common::testing::run(io, kmrs_http::handle_strategy(env, pushed)), kmrs_http::StrategyResult::kApplied);

  EXPECT_EQ(cfg::Config::get_option("theme"), "dark");
  EXPECT_EQ(cfg::Config::get_option("2fa"), "totp-a");
  EXPECT_EQ(cfg::Config::get_option("enable-trusted-devices"), "");
  const Grants after = load();
  EXPECT_EQ(after.scope, scope());
  ASSERT_EQ(after.records.size(), 1u);
  EXPECT_EQ(after.generation, s.generation);
}

}  // namespace
}  // namespace marivolte::trusted_devices
