// Forms and checks of the permanent-password storage.
#include "kmr_common/config/permanent_password.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "config_fixture.hpp"
#include "kmr_common/config/password_security.hpp"

namespace kmr_common::config {
namespace {

using namespace permanent_password;
using PasswordStorage = ConfigFixture;

std::string current_storage(std::string_view password, std::string_view salt) {
  auto hash = Config::hash_password(password, salt);
  std::string inner = "00" + base64_encode(hash);
  auto sealed = password_security::symmetric_crypt(
      std::span(reinterpret_cast<const uint8_t*>(inner.data()), inner.size()), password_security::Crypt::seal);
  return "01" + base64_encode(sealed.value());
}

std::string sealed_random(size_t n) {
  std::vector<uint8_t> v(n);
  randombytes_buf(v.data(), n);
  return "00" + base64_encode(v);
}

TEST_F(PasswordStorage, CurrentFormWrapsTheSaltedHash) {
  std::string s = current_storage("secret", "salty");
  EXPECT_EQ(s.size(), 118u);
  EXPECT_EQ(s.substr(0, 2), "01");
  auto h = decode_hash_wrapped(s);
  ASSERT_TRUE(h.has_value());
  std::vector<uint8_t> expect(32);
  std::string joined = "secretsalty";
  crypto_hash_sha256(expect.data(), reinterpret_cast<const uint8_t*>(joined.data()), joined.size());
  EXPECT_TRUE(std::equal(h->begin(), h->end(), expect.begin()));
}

TEST_F(PasswordStorage, UsabilityAndValidation) {
  struct Case {
    const char* name;
    std::string storage;
    std::string salt;
    bool usable;
    std::optional<std::string> validation_error;
  };
  const Case cases[] = {
      {"empty", "", "s", false, std::nullopt},
      {"current", current_storage("pw", "s"), "s", true, std::nullopt},
      {"current without salt", current_storage("pw", "s"), "", false,
       "Permanent password hash storage requires a non-empty salt"},
      {"legacy clear", "hunter2", "", true, std::nullopt},
      {"legacy clear that starts with 01", "01hunter2", "s", true, std::nullopt},
      {"legacy sealed", password_security::encrypt_str_or_original("pw", "00", 128), "", true, std::nullopt},
      {"sealed elsewhere", sealed_random(40), "s", false, "Invalid permanent password encrypted hash storage"},
      {"00 but no sealed value", "00abc", "s", true, std::nullopt},
      {"single character", "0", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage_is_usable(c.storage, c.salt), c.usable);
    Config cfg;
    cfg.password = c.storage;
    cfg.salt = c.salt;
    auto st = Config::validate_permanent_password_storage(cfg);
    if (c.validation_error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), *c.validation_error);
    } else {
      EXPECT_TRUE(st.ok()) << st.error();
    }
  }
  kmr_common::log::ScopedCapture cap;
  EXPECT_FALSE(storage_is_usable(sealed_random(40), "s"));
  EXPECT_TRUE(cap.contains("Permanent password storage looks encrypted but cannot be decrypted"));
  auto wrapped_junk = "01" + password_security::encrypt_str_or_original("not a hash", "00", 128).substr(2);
  EXPECT_FALSE(storage_is_usable(wrapped_junk, "s"));
  EXPECT_TRUE(cap.contains("Permanent password storage looks current but cannot be decoded as a hash"));
}

TEST_F(PasswordStorage, InvalidStorageIsClearedAtTheNextStore) {
  Config c;
  c.password = sealed_random(40);
  c.salt = "s";
  write_file(main_file(), Config::write_toml(c).value());
  kmr_common::log::ScopedCapture cap;
  (void)Config::get_id();
  EXPECT_TRUE(cap.contains("Failed to validate or decrypt permanent password storage: "));
  EXPECT_TRUE(cap.contains("Clearing invalid permanent password storage before storing config: "));
  auto t = parse_file(main_file());
  EXPECT_EQ(t["password"].value_or(std::string("x")), "");
  EXPECT_EQ(t["salt"].value_or(std::string("x")), "");
}

TEST_F(PasswordStorage, LegacySealedPasswordOpensInMemoryAndStaysSealedOnDisk) {
  Config c;
  c.password = password_security::encrypt_str_or_original("legacy-pw", "00", 128);
  c.enc_id = password_security::encrypt_str_or_original("5", "00", 128);
  write_file(main_file(), Config::write_toml(c).value());
  EXPECT_EQ(Config::get().password, "legacy-pw");
  Config::set_key_confirmed(true);
  EXPECT_EQ(parse_file(main_file())["password"].value_or(std::string()), c.password);  // same bytes
}

TEST_F(PasswordStorage, PresetPassword) {
  auto hash = Config::hash_password("pw", "ps");
  struct Case {
    const char* password;
    std::string salt;
    std::string preset;
    bool usable;
  };
  const std::string hashed = "00" + base64_encode(hash);
  const Case cases[] = {
      {"", "", "", false},
      {"clear", "", "clear", true},
      {"hashed", "ps", hashed, true},
      {"salt without hash form", "ps", "pw", false},
      {"hash of the wrong size", "ps", "00" + base64_encode(std::span(hash).first(31)), false},
  };
  for (const auto& c : cases) {
    hard_settings_map().replace({{"password", c.preset}, {"salt", c.salt}});
    EXPECT_EQ(Config::has_preset_password_hash(), c.usable) << c.password;
    EXPECT_EQ(Config::get_preset_password(), (std::pair{c.preset, c.salt}));
  }
}

TEST_F(PasswordStorage, SaltOfAHashedPasswordIsNotReplaced) {
  Config c;
  c.password = current_storage("pw", "s1");
  c.salt = "s1";
  Config::set(c);
  kmr_common::log::ScopedCapture cap;
  Config::set_salt("s2");
  EXPECT_TRUE(cap.contains("Refusing to set salt because permanent password is hashed"));
  EXPECT_EQ(Config::get_salt(), "s1");

  c.password = "01legacy-in-clear";  // counts as hashed too
  Config::set(c);
  Config::set_salt("s3");
  EXPECT_EQ(Config::get_salt(), "s1");

  c.password = "plain";
  Config::set(c);
  Config::set_salt("s4");
  EXPECT_EQ(Config::get_salt(), "s4");
  EXPECT_EQ(parse_file(main_file())["salt"].value_or(std::string()), "s4");
}

}  // namespace
}  // namespace kmr_common::config
