// The grant store in a temporary home: what opening it keeps, rebinds and
// prunes, and the revocation a salt change makes through the configuration.
#include "trusted_devices/grants.hpp"

#include <gtest/gtest.h>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;

constexpr uint64_t kNow = 1'800'000'000'000;

class GrantsTest : public marivolte::testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    cfg::set_trusted_device_store(std::make_shared<GrantStore>());
    cfg::Config::set_salt("s4ltsalt");
    ASSERT_TRUE(cfg::Config::set_permanent_password("Perm-4nent"));
  }
  void TearDown() override {
    cfg::set_trusted_device_store(nullptr);
    LinkFixture::TearDown();
  }
  static Grant grant(uint8_t tag, uint64_t granted, uint64_t expires) {
    Grant g;
    g.id.fill(tag);
    g.peer_id = "peer" + std::to_string(tag);
    g.hwid = {tag};
    g.granted_ms = granted;
    g.expires_ms = expires;
    g.binding = {std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2), {'s'}};
    return g;
  }
  std::optional<Digest> scope() {
    auto snap = trusted_device_config_snapshot();
    EXPECT_TRUE(snap.ok());
    return snap.ok() ? scope_of(*snap) : std::nullopt;
  }
};

TEST_F(GrantsTest, OpeningKeepsValidGrantsInOrderAndDropsTheRest) {
  Store s;
  ASSERT_TRUE(trusted_devices_seal(s, scope()).ok());
  s.grants = {grant(3, kNow - 10, 0), grant(1, kNow - 20, kNow + 1), grant(2, kNow - 30, kNow),
              grant(4, kNow + 5, 0)};
  ASSERT_TRUE(trusted_devices_store_save(s).ok());
  auto opened = trusted_devices_store_open(scope(), kNow);
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_EQ(opened->grants.size(), 2u);  // expired at now and granted later are gone
  EXPECT_EQ(opened->grants[0].peer_id, "peer1");
  EXPECT_EQ(opened->grants[1].peer_id, "peer3");
  EXPECT_EQ(opened->generation, s.generation);
  // Saved: a second open finds the same.
  auto again = trusted_devices_store_load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->grants.size(), 2u);
}

TEST_F(GrantsTest, StoresThatDoNotReadOrBelongToAnotherScopeStartOver) {
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases{
      {"not sealed", [] { ASSERT_TRUE(cfg::Config2::set_trusted_devices_v2("00bm90IHNlYWxlZA==").ok()); }},
      {"not base64", [] { ASSERT_TRUE(cfg::Config2::set_trusted_devices_v2("00%%%").ok()); }},
      {"another form", [] { ASSERT_TRUE(cfg::Config2::set_trusted_devices_v2("01abc").ok()); }},
      {"huge", [] { ASSERT_TRUE(cfg::Config2::set_trusted_devices_v2("00" + std::string(300000, 'A')).ok()); }},
      {"another scope",
       [] {
         Store other;
         Digest d{};
         d.fill(9);
         ASSERT_TRUE(trusted_devices_seal(other, d).ok());
         other.grants = {grant(5, kNow - 1, 0)};
         ASSERT_TRUE(trusted_devices_store_save(other).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto opened = trusted_devices_store_open(scope(), kNow);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(opened->grants.empty());
    EXPECT_EQ(opened->scope, scope());
    EXPECT_NE(opened->generation, Digest{});
    auto reread = trusted_devices_store_load();
    ASSERT_TRUE(reread.ok()) << reread.error();  // rewritten in the current form
    EXPECT_EQ(reread->scope, scope());
  }
}

TEST_F(GrantsTest, ASaltChangeRevokesEveryGrant) {
  Store s;
  ASSERT_TRUE(trusted_devices_seal(s, scope()).ok());
  s.grants = {grant(1, kNow - 1, 0)};
  ASSERT_TRUE(trusted_devices_store_save(s).ok());
  // Refused while the password is hashed with the old salt, yet the grants go.
  EXPECT_FALSE(cfg::set_salt_revoking_trusted_devices("an0thersalt").ok());
  auto after = trusted_devices_store_load();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(after->grants.empty());
  EXPECT_NE(after->generation, s.generation);
  EXPECT_EQ(after->scope, scope());
}

}  // namespace
}  // namespace marivolte::trusted_devices
