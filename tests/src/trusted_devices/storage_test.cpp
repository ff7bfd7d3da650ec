// The grant store in a temporary home: unreadable sets revoked, pruning,
// the legacy import, preparing a set for use, the scope and generation
// checks and the poisoning lock.
#include "trusted_devices/storage.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <stdexcept>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/system_hooks.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;

constexpr int64_t kDay = 86'400'000;

class StorageTest : public marivolte::testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    cfg::set_process_clock(&clock_);
    unreadable_warning_gate().reset();
    store_ = make_grant_store();
    cfg::set_trusted_device_store(store_);
    cfg::Config::set_salt("s4ltsalt");
    ASSERT_TRUE(cfg::Config::set_permanent_password("Perm-4nent"));
    now_ = now_ms();
  }
  void TearDown() override {
    cfg::set_trusted_device_store(nullptr);
    cfg::set_process_clock(nullptr);
    LinkFixture::TearDown();
  }
  Digest scope() {
    auto snap = cfg::trusted_device_config_snapshot();
    EXPECT_TRUE(snap.ok()) << snap.error();
    return snap.ok() ? snap->fingerprint : Digest{};
  }
  std::unique_ptr<Guard> held() {
    auto g = trusted_devices_lock();
    EXPECT_TRUE(g.ok());
    return g.ok() ? std::move(g).value() : nullptr;
  }
  static Record token_record(uint8_t tag, int64_t time, std::optional<int64_t> expires) {
    Record r;
    r.verifier.fill(tag);
    r.info = DeviceInfo{time, expires, "peer" + std::to_string(tag), "n", "p"};
    return r;
  }
  static std::string sealed_text(std::string_view plain) {
    auto s = cfg::password_security::symmetric_crypt(
        std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), cfg::password_security::Crypt::seal);
    return "00" + cfg::base64_encode(s.value());
  }
  cfg::ManualClock clock_;
  std::shared_ptr<cfg::TrustedDeviceStore> store_;
  int64_t now_ = 0;
};

TEST_F(StorageTest, UnreadableSetsAreRevokedWithAThrottledWarning) {
  Grants valid;
  ASSERT_TRUE(trusted_devices_store_reset(valid, scope()).ok());
  const std::string json = write_grants(valid);
  // Sealed on another machine: the same form, another key.
  std::string foreign;
  {
    cfg::SystemHooks h;
    h.machine_id = []() -> kmr_common::Result<std::string> { return std::string("ffeeddccbbaa99887766554433221100"); };
    cfg::set_system_hooks(std::move(h));
    cfg::reset_machine_uid_cache();
    foreign = sealed_text(json);
    cfg::SystemHooks back;
    back.machine_id = []() -> kmr_common::Result<std::string> { return std::string("00112233445566778899aabbccddeeff"); };
    cfg::set_system_hooks(std::move(back));
    cfg::reset_machine_uid_cache();
  }
  const std::vector<std::pair<std::string, std::string>> cases{
      {"one character", "0"},
      {"another form", "01" + sealed_text(json).substr(2)},
      {"not base64", "00%%%%"},
      {"another machine", foreign},
      {"a second value", sealed_text(json + " {}")},
      {"over the limit", "00" + std::string(kMaxStoreText, 'A')},
  };
  kmr_common::log::ScopedCapture logs;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cfg::Config2::set_trusted_devices_v2(text).ok());
    auto g = trusted_devices_store_load(*held(), now_);
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(*g, Grants{});
    EXPECT_EQ(cfg::Config2::load_trusted_devices_v2().value().first, "");
  }
  // All within one window: one line; after it, the next says how many it stands for.
  EXPECT_EQ(logs.count("Revoking unreadable trusted-device grants: "), 1u);
  clock_.advance(std::chrono::seconds(31));
  ASSERT_TRUE(cfg::Config2::set_trusted_devices_v2("0").ok());
  ASSERT_TRUE(trusted_devices_store_load(*held(), now_).ok());
  EXPECT_EQ(logs.count("Revoking unreadable trusted-device grants: Invalid encrypted trusted-device grants (x6)"), 1u);
  // A readable set comes back as it was saved.
  ASSERT_TRUE(trusted_devices_store_save(*held(), valid).ok());
  EXPECT_EQ(trusted_devices_store_load(*held(), now_).value(), valid);
}

TEST_F(StorageTest, PruningKeepsLiveRecordsByTimeAndTheNewestTokenGrants) {
  Grants g;
  for (int i = 0; i < 129; ++i) g.records.push_back(token_record(uint8_t(i), now_ - 1000 + i, 0));
  for (int i = 0; i < 5; ++i) {
    Record r = token_record(uint8_t(200 + i), now_ - 5000, now_ + kDay);
    r.legacy = true;
    g.records.push_back(r);
  }
  g.records.push_back(token_record(250, now_ + 1, 0));             // not yet valid
  g.records.push_back(token_record(251, now_ - 1, std::nullopt));  // no expiry: never live
  g.records.push_back(token_record(252, now_ - 1, now_));          // expired at now
  EXPECT_TRUE(trusted_devices_store_prune(g, now_));
  ASSERT_EQ(g.records.size(), 133u);
  EXPECT_EQ(std::count_if(g.records.begin(), g.records.end(), [](const Record& r) { return r.legacy; }), 5);
  for (const auto& r : g.records) EXPECT_NE(r.verifier[0], 0) << "the oldest token grant goes";
  EXPECT_TRUE(std::is_sorted(g.records.begin(), g.records.end(),
                             [](const Record& a, const Record& b) { return a.info.time < b.info.time; }));
  EXPECT_FALSE(trusted_devices_store_prune(g, now_));
}

TEST_F(StorageTest, LegacyDevicesAreImportedOnceUnderTheCurrentScope) {
  auto entry = [](uint8_t hw, std::string id, int64_t time) {
    return R"({"hwid":[)" + std::to_string(hw) + R"(],"time":)" + std::to_string(time) + R"(,"id":")" + id +
           R"(","name":"n","platform":"p"})";
  };
  const std::string list = "[" + entry(1, "recent", now_ - 10 * kDay) + "," + entry(2, "old", now_ - 100 * kDay) +
                           "," + entry(3, "future", now_ + kDay) + R"(,{"hwid":[],"time":1,"id":"x","name":"","platform":""}])";
  cfg::Config2 c2 = cfg::Config2::get();
  c2.trusted_devices = cfg::password_security::encrypt_str_or_original(list, "00", 4096);
  ASSERT_TRUE(cfg::Config2::store_trusted_devices_v2(c2).ok());

  auto g = trusted_devices_store_open(*held(), scope(), now_);
  ASSERT_TRUE(g.ok()) << g.error();
  ASSERT_EQ(g->records.size(), 1u);
  const Record& r = g->records[0];
  EXPECT_TRUE(r.legacy);
  EXPECT_EQ(r.info.id, "recent");
  EXPECT_EQ(r.info.expires_at, now_ - 10 * kDay + kLegacyLifetimeMs);
  EXPECT_EQ(r.verifier, device_binding_digest(std::vector<uint8_t>{1}, "recent", "n", "p").value().value());
  EXPECT_EQ(g->scope, scope());

  // Upgraded and the legacy record gone: never imported again.
  Grants up = *g;
  ASSERT_TRUE(trusted_devices_store_upgrade_legacy(up, scope(), up.generation, r.verifier, Digest{}, now_).ok());
  std::erase_if(up.records, [](const Record& x) { return x.legacy; });
  ASSERT_TRUE(trusted_devices_store_save(*held(), up).ok());
  auto again = trusted_devices_store_load(*held(), now_);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(again->records.size(), 1u);
  EXPECT_FALSE(again->records[0].legacy);

  // A list in plain JSON, or one over the size limit, fails the load.
  for (const std::string& bad : {list, cfg::password_security::encrypt_str_or_original(
                                           "[" + std::string(kMaxStoreText, ' ') + "]", "00", 1 << 20)}) {
    c2.trusted_devices = bad;
    ASSERT_TRUE(cfg::Config2::store_trusted_devices_v2(c2).ok());
    auto failed = trusted_devices_store_load(*held(), now_);
    ASSERT_FALSE(failed.ok());
  }
  c2.trusted_devices = list;
  ASSERT_TRUE(cfg::Config2::store_trusted_devices_v2(c2).ok());
  EXPECT_EQ(trusted_devices_store_load(*held(), now_).error(), "Could not decrypt legacy trusted devices");
}

TEST_F(StorageTest, PreparingASetInitialisesRefusesAnotherScopeAndPrunes) {
  auto fresh = trusted_devices_store_open(*held(), scope(), now_);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_TRUE(fresh->records.empty());
  EXPECT_EQ(fresh->scope, scope());
  EXPECT_NE(fresh->generation, Digest{});
  EXPECT_EQ(trusted_devices_store_load(*held(), now_).value(), *fresh);  // written once

  Grants g = *fresh;
  g.records = {token_record(1, now_ - 10, now_ + kDay), token_record(2, now_ - 10, now_ - 1)};
  ASSERT_TRUE(trusted_devices_store_save(*held(), g).ok());
  auto opened = trusted_devices_store_open(*held(), scope(), now_);
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->records.size(), 1u);
  EXPECT_EQ(trusted_devices_store_load(*held(), now_)->records.size(), 1u);  // the pruning was saved

  Digest other{};
  other.fill(3);
  EXPECT_EQ(trusted_devices_store_open(*held(), other, now_).error(), kOutOfSync);
}

TEST_F(StorageTest, ChangesAndChecksNeedTheScopeAndGenerationTheyRead) {
  Grants g;
  ASSERT_TRUE(trusted_devices_store_reset(g, scope()).ok());
  const Digest gen = g.generation;
  Digest v{};
  v.fill(5);
  ASSERT_TRUE(trusted_devices_store_grant(g, scope(), gen, v, DeviceInfo{now_, 0, "dev", "n", "p"}).ok());
  ASSERT_TRUE(trusted_devices_store_grant(g, scope(), gen, v, DeviceInfo{now_, 0, "dev", "n", "p"}).ok());
  ASSERT_TRUE(trusted_devices_store_grant(g, scope(), gen, v, DeviceInfo{now_, 0, "", "n", "p"}).ok());
  ASSERT_TRUE(trusted_devices_store_grant(g, scope(), gen, v, DeviceInfo{now_, 0, "", "n", "p"}).ok());
  EXPECT_EQ(g.records.size(), 3u);  // one per non-empty id; empty ids remove nothing
  EXPECT_TRUE(trusted_devices_store_verify(g, scope(), gen, v, now_).value());
  EXPECT_FALSE(trusted_devices_store_verify(g, scope(), gen, std::nullopt, now_).value());
  EXPECT_EQ(trusted_devices_store_upgrade_legacy(g, scope(), gen, v, v, now_).error(),
            "Legacy trusted device expired or was revoked");

  ASSERT_TRUE(trusted_devices_store_reset(g, scope()).ok());
  Digest other_scope{};
  for (auto [s, gn] : {std::pair{scope(), gen}, {other_scope, g.generation}}) {
    EXPECT_EQ(trusted_devices_store_verify(g, s, gn, v, now_).error(), kRevoked);
    EXPECT_EQ(trusted_devices_store_grant(g, s, gn, v, DeviceInfo{}).error(), kRevoked);
    EXPECT_EQ(trusted_devices_store_find_legacy(g, s, gn, v, now_).error(), kRevoked);
  }
}

TEST_F(StorageTest, AnExceptionWhileHoldingTheLockPoisonsIt) {
  try {
    auto guard = trusted_devices_lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("half-done change");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto again = trusted_devices_lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kPoisoned);
  }
  // The configuration's own revocations meet the same refusal.
  ASSERT_TRUE(cfg::Config2::set_trusted_devices_v2("00AAAA").ok());
  EXPECT_EQ(cfg::set_salt_revoking_trusted_devices("an0thersalt").error(), kPoisoned);
}

TEST_F(StorageTest, ASaltChangeRevokesEveryGrant) {
  Grants g;
  ASSERT_TRUE(trusted_devices_store_reset(g, scope()).ok());
  g.records = {token_record(1, now_ - 1, 0)};
  ASSERT_TRUE(trusted_devices_store_save(*held(), g).ok());
  // Refused while the password is hashed with the old salt, yet the grants go.
  EXPECT_FALSE(cfg::set_salt_revoking_trusted_devices("an0thersalt").ok());
  auto after = trusted_devices_store_load(*held(), now_);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(after->records.empty());
  EXPECT_NE(after->generation, g.generation);
  EXPECT_EQ(after->scope, scope());
}

}  // namespace
}  // namespace marivolte::trusted_devices
