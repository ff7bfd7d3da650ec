// Permanent password operations, their coupling to the trusted-device grants,
// and the temporary password with the access modes.
#include "kmr_common/config/password_ops.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/stat.h>

#include <set>

#include "config_fixture.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/temporary_password.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace kmr_common::config {
namespace {

using PermanentPassword = ConfigFixture;
using TemporaryPassword = ConfigFixture;

std::vector<uint8_t> sha256(std::string_view s) {
  std::vector<uint8_t> out(32);
  crypto_hash_sha256(out.data(), reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

bool hash_is(const std::optional<permanent_password::Hash>& h, const std::vector<uint8_t>& want) {
  return h && std::equal(h->begin(), h->end(), want.begin(), want.end());
}

TEST_F(PermanentPassword, SetStoresTheSealedSaltedHash) {
  ASSERT_TRUE(Config::set_permanent_password("s3cret"));
  auto [storage, salt] = Config::get_permanent_password_storage();
  EXPECT_EQ(storage.size(), 118u);
  EXPECT_EQ(storage.substr(0, 2), "01");
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_TRUE(hash_is(permanent_password::decode_hash_wrapped(storage), sha256("s3cret" + salt)));
  EXPECT_TRUE(Config::is_permanent_password_set());
  EXPECT_TRUE(Config::has_permanent_password());
  // What the file holds reads back the same after a restart.
  testing::reset_process_state();
  install_hooks();
  EXPECT_EQ(Config::get_permanent_password_storage().first, storage);

  ASSERT_TRUE(Config::set_permanent_password("s3cret"));
  auto [again, salt2] = Config::get_permanent_password_storage();
  EXPECT_NE(again, storage);  // a fresh nonce each time
  EXPECT_EQ(salt2, salt);
  EXPECT_EQ(permanent_password::decode_hash_wrapped(again), permanent_password::decode_hash_wrapped(storage));

  ASSERT_TRUE(Config::set_permanent_password(""));
  EXPECT_EQ(Config::get_permanent_password_storage(), std::pair(std::string(), salt));
  EXPECT_FALSE(Config::has_permanent_password());
}

TEST_F(PermanentPassword, DisabledChangeStoresNothing) {
  builtin_settings_map().set("disable-change-permanent-password", "Y");
  EXPECT_FALSE(Config::set_permanent_password("x"));
  EXPECT_TRUE(Config::get_permanent_password_storage().first.empty());
  EXPECT_EQ(parse_file(main_file())["password"].value_or(std::string()), "");
}

TEST_F(PermanentPassword, PresetInClear) {
  hard_settings_map().set("password", "preset-pw");
  EXPECT_TRUE(Config::is_permanent_password_preset());
  EXPECT_TRUE(Config::is_permanent_password_set());
  EXPECT_FALSE(Config::has_permanent_password());
  EXPECT_TRUE(Config::set_permanent_password("preset-pw"));
  EXPECT_TRUE(Config::get_permanent_password_storage().first.empty());
  EXPECT_TRUE(Config::set_permanent_password("other"));
  EXPECT_FALSE(Config::get_permanent_password_storage().first.empty());
  EXPECT_FALSE(Config::is_permanent_password_preset());
}

TEST_F(PermanentPassword, ChallengeSaltFollowsThePreset) {
  hard_settings_map().set("password", "not a hash");
  hard_settings_map().set("salt", "preset-salt");
  EXPECT_EQ(Config::get_permanent_password_salt(), "");
  std::vector<uint8_t> h(32, 7);
  hard_settings_map().set("password", "00" + base64_encode(h));
  EXPECT_EQ(Config::get_permanent_password_salt(), "preset-salt");
  hard_settings_map().clear();
  EXPECT_EQ(Config::get_permanent_password_salt().size(), 32u);  // made on demand
}

TEST_F(PermanentPassword, InstallingASyncedStorage) {
  auto make = [](std::string_view pw, std::string_view salt) {
    std::string inner = "00" + base64_encode(Config::hash_password(pw, salt));
    auto sealed = password_security::symmetric_crypt(
        std::span(reinterpret_cast<const uint8_t*>(inner.data()), inner.size()), password_security::Crypt::seal);
    return "01" + base64_encode(sealed.value());
  };
  const std::string current = make("pw", "salt-a");

  auto r = Config::set_permanent_password_storage(current, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Refusing to persist permanent password storage without salt");

  kmr_common::log::ScopedCapture logs;
  r = Config::set_permanent_password_storage("legacy-clear", "salt-a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid permanent password storage sync payload");
  EXPECT_EQ(logs.count("Rejecting non-current permanent password storage sync payload"), 1u);

  r = Config::set_permanent_password_storage(current, "salt-a");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
  EXPECT_FALSE(Config::set_permanent_password_storage(current, "salt-a").value());
  EXPECT_TRUE(Config::set_permanent_password_storage("", "salt-b").value());
  EXPECT_EQ(Config::get_permanent_password_storage(), std::pair(std::string(), std::string("salt-b")));
  EXPECT_FALSE(Config::set_permanent_password_storage("", "").value());
}

TEST_F(PermanentPassword, SaltOfAHashedPasswordIsKept) {
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  const std::string salt = Config::get_salt();
  Config::set_salt("another");
  EXPECT_EQ(Config::get_salt(), salt);
}

// A grant store that records what the operations did.
class RecordingStore final : public TrustedDeviceStore {
 public:
  struct NoGuard final : Guard {};
  Result<std::unique_ptr<Guard>> lock() override {
    calls.push_back("lock");
    if (lock_error) return make_error(*lock_error);
    return std::unique_ptr<Guard>(new NoGuard);
  }
  Result<TrustedDeviceConfigSnapshot> config_snapshot() override {
    calls.push_back("snapshot");
    if (snapshot_error) return make_error(*snapshot_error);
    return trusted_device_config_snapshot();
  }
  Status seal(const std::optional<Fingerprint>& scope) override {
    calls.push_back(scope ? "seal scoped" : "seal");
    return ok_status();
  }
  Status store_save() override {
    calls.push_back("save");
    return ok_status();
  }
  std::vector<std::string> calls;
  std::optional<std::string> lock_error;
  std::optional<std::string> snapshot_error;
};

class TrustedDevices : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    store_ = std::make_shared<RecordingStore>();
    set_trusted_device_store(store_);
  }
  void TearDown() override {
    set_trusted_device_store(nullptr);
    ConfigFixture::TearDown();
  }
  std::shared_ptr<RecordingStore> store_;
};

TEST_F(TrustedDevices, SaltChangeRevokesGrants) {
  ASSERT_TRUE(Config2::set_trusted_devices_v2("grants").ok());
  ASSERT_TRUE(set_salt_revoking_trusted_devices("new-salt").ok());
  EXPECT_EQ(store_->calls,
            (std::vector<std::string>{"lock", "seal", "save", "snapshot", "seal scoped", "save"}));
  EXPECT_EQ(Config::get_salt(), "new-salt");
}

TEST_F(TrustedDevices, SaltChangeWithoutGrantsOnlySetsTheSalt) {
  ASSERT_TRUE(set_salt_revoking_trusted_devices("s1").ok());
  EXPECT_EQ(store_->calls, std::vector<std::string>{"lock"});
  EXPECT_EQ(Config::get_salt(), "s1");
  store_->calls.clear();
  ASSERT_TRUE(set_salt_revoking_trusted_devices("s1").ok());  // unchanged: no lock at all
  EXPECT_TRUE(store_->calls.empty());
}

TEST_F(TrustedDevices, RefusedSaltIsReportedAndGrantsAreRevokedAnyway) {
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  ASSERT_TRUE(Config2::set_trusted_devices_v2("grants").ok());
  const std::string salt = Config::get_salt();
  auto st = set_salt_revoking_trusted_devices("other");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Refusing to set salt because permanent password is hashed");
  EXPECT_EQ(Config::get_salt(), salt);
  EXPECT_EQ(store_->calls.back(), "save");
}

TEST_F(TrustedDevices, ApplyingAPair) {
  Config c;
  c.id = "123456789";
  c.salt = "synced-salt";
  Config2 c2;
  c2.nat_type = 2;
  c2.trusted_devices_v2 = TomlValue::string("synced-grants");
  ASSERT_TRUE(apply_synced_config_pair(c, c2).ok());
  EXPECT_EQ(Config::get_salt(), "synced-salt");
  EXPECT_EQ(Config::get_nat_type(), 2);
  EXPECT_EQ(Config2::load_trusted_devices_v2().value().first, "synced-grants");

  store_->snapshot_error = "Trusted-device authentication settings are out of sync; reconnect after configuration sync";
  c2.nat_type = 3;
  auto st = apply_synced_config_pair(c, c2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), *store_->snapshot_error);
  EXPECT_EQ(Config::get_nat_type(), 3);  // the records stay applied

  store_->lock_error = "Trusted-device storage lock is poisoned";
  c2.nat_type = 4;
  EXPECT_EQ(apply_synced_config_pair(c, c2).error(), *store_->lock_error);
  EXPECT_EQ(Config::get_nat_type(), 3);
}

// The built-in snapshot compares the files with memory: a pair whose stores
// did not reach the files (here: the folder is not writable for this user)
// must not be reported as applied.
TEST_F(PermanentPassword, SyncedPairThatDidNotReachTheFilesFailsClosed) {
  ASSERT_FALSE(Config::get_id().empty());
  Config::set_nat_type(1);
  for (auto p : {root_, home_, home_ / ".config", folder()}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  for (auto p : {main_file(), second_file()}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  const std::string main_before = read_file(main_file());
  Config c = Config::get();
  c.salt = "synced-salt";
  Config2 c2 = Config2::get();
  c2.options["synced"] = "Y";
  const int status = marivolte::testing::run_as_nobody([&] {
    auto st = apply_synced_config_pair(c, c2);
    if (st.ok()) return 1;
    return st.error() == "Trusted-device authentication settings are out of sync; reconnect after configuration sync"
               ? 0
               : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(main_file()), main_before);
  // Where the stores do reach the files, the same pair applies.
  ASSERT_TRUE(apply_synced_config_pair(c, c2).ok());
  EXPECT_EQ(Config::load().salt, "synced-salt");
}

TEST_F(PermanentPassword, SyncedPasswordTooLongToSealIsRefused) {
  ASSERT_FALSE(Config::get_id().empty());
  Config::set_nat_type(1);
  const std::string before = read_file(main_file());
  Config c = Config::get();
  c.password = std::string(129, 'p');  // a legacy password in clear
  Config2 c2 = Config2::get();
  c2.nat_type = 2;
  kmr_common::log::ScopedCapture logs;
  auto st = apply_synced_config_pair(c, c2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "The permanent password is longer than 128 characters");
  EXPECT_EQ(logs.count("Refusing permanent password of more than 128 characters"), 1u);
  EXPECT_FALSE(Config::set(c));
  EXPECT_EQ(Config::get().password, "");
  EXPECT_EQ(Config::get_nat_type(), 1);
  EXPECT_EQ(read_file(main_file()), before);

  c.password = std::string(128, 'p');
  ASSERT_TRUE(apply_synced_config_pair(c, c2).ok());
  auto stored = password_security::decrypt_str_or_original(Config::load().password, "00");
  EXPECT_TRUE(stored.opened);
  EXPECT_EQ(stored.value, c.password);
}

TEST_F(PermanentPassword, BuiltinStoreRevokesByRemovingTheGrants) {
  ASSERT_TRUE(Config2::set_trusted_devices_v2("grants").ok());
  ASSERT_TRUE(set_salt_revoking_trusted_devices("fresh").ok());
  EXPECT_EQ(Config2::load_trusted_devices_v2().value(), std::pair(std::string(), std::string()));
  EXPECT_EQ(Config::get_salt(), "fresh");
}

TEST_F(TemporaryPassword, LengthAndAlphabet) {
  struct Case {
    const char* length;
    const char* numeric;
    size_t want_len;
    std::string_view alphabet;
  };
  const Case cases[] = {
      {"8", "", 8, kPasswordAlphabet},  {"10", "", 10, kPasswordAlphabet}, {"9", "", 6, kPasswordAlphabet},
      {"08", "", 6, kPasswordAlphabet}, {"", "", 6, kPasswordAlphabet},    {"6", "Y", 6, "0123456789"},
      {"10", "y", 10, kPasswordAlphabet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.length) + "/" + c.numeric);
    Config::set_option("temporary-password-length", c.length);
    Config::set_option("allow-numeric-one-time-password", c.numeric);
    for (int i = 0; i < 20; ++i) {
      auto p = password_security::generate_temporary_password();
      EXPECT_EQ(p.size(), c.want_len);
      EXPECT_EQ(p.find_first_not_of(c.alphabet), std::string::npos) << p;
    }
  }
}

TEST_F(TemporaryPassword, NumericPasswordsDrawEveryDigit) {
  Config::set_option("allow-numeric-one-time-password", "Y");
  std::set<char> seen;
  // 1200 digits: the chance that any digit never shows is below 1e-50.
  for (int i = 0; i < 200; ++i) {
    for (char d : password_security::generate_temporary_password()) seen.insert(d);
  }
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "0123456789");
}

TEST_F(TemporaryPassword, CellKeepsItsValueUntilUpdated) {
  const std::string first = password_security::temporary_password();
  EXPECT_EQ(first.size(), 6u);
  Config::set_option("temporary-password-length", "10");
  EXPECT_EQ(password_security::temporary_password(), first);
  password_security::update_temporary_password();
  EXPECT_EQ(password_security::temporary_password().size(), 10u);
}

TEST_F(TemporaryPassword, Modes) {
  EXPECT_TRUE(password_security::temporary_enabled());
  EXPECT_TRUE(password_security::permanent_enabled());
  EXPECT_EQ(password_security::approve_mode(), ApproveMode::Both);
  Config::set_option("approve-mode", "Click");
  EXPECT_EQ(password_security::approve_mode(), ApproveMode::Both);
  Config::set_option("approve-mode", "click");
  EXPECT_EQ(password_security::approve_mode(), ApproveMode::Click);

  Config::set_option("verification-method", "use-permanent-password");
  EXPECT_FALSE(password_security::temporary_enabled());
  ASSERT_TRUE(Config::set_permanent_password("pw"));
  EXPECT_TRUE(password_security::has_valid_password());
  Config::set_option("verification-method", "use-temporary-password");
  EXPECT_FALSE(password_security::permanent_enabled());
  EXPECT_TRUE(password_security::has_valid_password());
}

TEST_F(TemporaryPassword, HideCmNeedsAllThree) {
  struct Case {
    const char* approve;
    const char* method;
    const char* allow;
    bool hide;
  };
  const Case cases[] = {
      {"password", "use-permanent-password", "Y", true},
      {"password", "use-both-passwords", "Y", false},
      {"password", "", "Y", false},
      {"click", "use-permanent-password", "Y", false},
      {"password", "use-permanent-password", "y", false},
  };
  for (const auto& c : cases) {
    Config::set_option("approve-mode", c.approve);
    Config::set_option("verification-method", c.method);
    Config::set_option("allow-hide-cm", c.allow);
    EXPECT_EQ(password_security::hide_cm(), c.hide) << c.approve << " " << c.method << " " << c.allow;
  }
}

}  // namespace
}  // namespace kmr_common::config
