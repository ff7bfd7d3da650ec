// The trusted-device settings snapshot: its fingerprint, which settings move
// it, and its refusal while memory and the files disagree.
#include "kmr_common/config/trusted_device_snapshot.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "config_fixture.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/password_security.hpp"

namespace kmr_common::config {
namespace {

using Snapshot = ConfigFixture;

Fingerprint sha256(std::string_view s) {
  Fingerprint out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

Fingerprint fingerprint_of(const Password& p, const OptionMap& m) {
  auto s = build_trusted_device_config_snapshot(p, m, true);
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? s->fingerprint : Fingerprint{};
}

TEST_F(Snapshot, FingerprintFollowsTheAuthenticationSettingsOnly) {
  auto empty = build_trusted_device_config_snapshot(Password{}, {}, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->fingerprint, sha256(R"([null,"","",true])"));
  EXPECT_FALSE(empty->password_verifier);
  EXPECT_EQ(empty->expiration_days, 90u);

  const Password p{"secret-pw", "salt1"};
  const Fingerprint base = fingerprint_of(p, {{"2fa", "a"}});
  struct Case {
    std::string name;
    Password p;
    OptionMap m;
    bool same;
  };
  const std::vector<Case> cases{
      {"switch Y", p, {{"2fa", "a"}, {"enable-trusted-devices", "Y"}}, true},
      {"lifetime", p, {{"2fa", "a"}, {"trusted-device-expiration-days", "7"}}, true},
      {"other option", p, {{"2fa", "a"}, {"theme", "dark"}}, true},
      {"switch N", p, {{"2fa", "a"}, {"enable-trusted-devices", "N"}}, false},
      {"2fa text", p, {{"2fa", "b"}}, false},
      {"password", {"other-pw", "salt1"}, {{"2fa", "a"}}, false},
      {"salt", {"secret-pw", "salt2"}, {{"2fa", "a"}}, false},
      {"sealed as on disk", {password_security::encrypt_str_or_original("secret-pw", "00", 128), "salt1"},
       {{"2fa", "a"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint_of(c.p, c.m) == base, c.same) << c.name;

  // The current storage form gives its stored hash as the verifier.
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  const auto stored = Config::get_permanent_password_storage();
  auto v = permanent_password_verifier(Password{stored.first, stored.second}, false);
  auto want = Config::hash_password("pw", stored.second);
  ASSERT_TRUE(v.first);
  EXPECT_TRUE(std::equal(v.first->begin(), v.first->end(), want.begin(), want.end()));
}

TEST_F(Snapshot, MemoryAheadOfTheFilesIsOutOfSync) {
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  Config::set_options({{"2fa", "a"}, {"trusted-device-expiration-days", "30"}});
  auto ok = trusted_device_config_snapshot();
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->expiration_days, 30u);

  const std::string out_of_sync =
      "Trusted-device authentication settings are out of sync; reconnect after configuration sync";
  // The file changed behind memory: the option, then the lifetime alone
  // (the fingerprints agree).
  for (const char* on_disk : {"[options]\n2fa = \"b\"\ntrusted-device-expiration-days = \"30\"\n",
                              "[options]\n2fa = \"a\"\n"}) {
    std::ofstream(Config2::file(), std::ios::trunc) << on_disk;
    auto s = trusted_device_config_snapshot();
    ASSERT_FALSE(s.ok()) << on_disk;
    EXPECT_EQ(s.error(), out_of_sync);
  }
  Config::set_options({{"2fa", "b"}});
  EXPECT_TRUE(trusted_device_config_snapshot().ok());

  std::ofstream(Config::file(), std::ios::trunc) << "password = [not toml";
  auto bad = trusted_device_config_snapshot();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Read trusted-device authentication settings", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace kmr_common::config
