// Sealed secrets: forms, flags, the legacy binary form and the fallback key.
#include <gtest/gtest.h>
#include <sodium.h>

#include "config_fixture.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/password_security.hpp"

namespace kmr_common::config {
namespace {

using namespace password_security;
using Seal = ConfigFixture;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The legacy form made by hand: the box alone under a zero nonce.
std::vector<uint8_t> legacy_seal(std::span<const uint8_t> plain, std::string_view material) {
  uint8_t key[32] = {};
  std::copy_n(material.begin(), std::min<size_t>(32, material.size()), key);
  uint8_t nonce[24] = {};
  std::vector<uint8_t> out(plain.size() + 16);
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce, key);
  return out;
}

const std::string kMachine = "0123456789abcdef0123456789abcdef";

TEST_F(Seal, SealedTextOpensWithItsFlags) {
  std::string sealed = encrypt_str_or_original("hello", "00", kSealMaxLen);
  ASSERT_EQ(sealed.size(), 2u + 64u);  // 1 + 24 + 16 + 5 bytes in base64
  EXPECT_EQ(sealed.substr(0, 2), "00");
  EXPECT_TRUE(looks_sealed(sealed));

  struct Case {
    std::string in;
    std::string version;
    std::string value;
    bool opened;
    bool store_again;
  };
  std::vector<uint8_t> random20(20);
  randombytes_buf(random20.data(), random20.size());
  const std::string sealed_looking = "00" + base64_encode(random20);
  const Case cases[] = {
      {sealed, "00", "hello", true, false},
      {sealed, "01", "hello", true, true},  // opened from an older version: write again
      {"1234", "00", "1234", false, true},  // in clear: write sealed
      {"", "00", "", false, false},
      {sealed_looking, "00", sealed_looking, false, false},  // sealed elsewhere: leave as found
      {"00not base64!", "00", "00not base64!", false, true},
  };
  for (const auto& c : cases) {
    auto o = decrypt_str_or_original(c.in, c.version);
    EXPECT_EQ(o.value, c.value) << c.in;
    EXPECT_EQ(o.opened, c.opened) << c.in;
    EXPECT_EQ(o.store_again, c.store_again) << c.in;
  }
}

TEST_F(Seal, ReuseKeepsTheBytesOfAnUnchangedSecret) {
  std::string a = encrypt_str_or_original("pin", "00", kSealMaxLen);
  std::string b = encrypt_str_or_original("pin", "00", kSealMaxLen);
  EXPECT_NE(a, b);  // fresh nonce every time
  EXPECT_EQ(reuse_or_encrypt_str("pin", a), a);
  std::string c = reuse_or_encrypt_str("other", a);
  EXPECT_NE(c, a);
  EXPECT_EQ(decrypt_str_or_original(c, "00").value, "other");
}

TEST_F(Seal, LimitsAndDoubleSealing) {
  EXPECT_EQ(encrypt_str_or_original(std::string(129, 'x'), "00", 128), "");
  std::string ok = encrypt_str_or_original(std::string(128, 'x'), "00", 128);
  EXPECT_EQ(decrypt_str_or_original(ok, "00").value, std::string(128, 'x'));
  // 128 characters of two bytes each are within the limit: it counts characters.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
  EXPECT_NE(encrypt_str_or_original(wide, "00", 128), "");

  kmr_common::log::ScopedCapture cap;
  EXPECT_EQ(encrypt_str_or_original(ok, "00", 128), ok);
  EXPECT_EQ(cap.count("Duplicate encryption!"), 1u);
  EXPECT_EQ(cap.lines()[0].target, "kmr_common::password_security");
  EXPECT_EQ(encrypt_str_or_original("plain", "01", 128), "plain");  // only "00" seals

  auto v = encrypt_vec_or_original(bytes("abc"), "00", 128);
  auto o = decrypt_vec_or_original(v, "00");
  EXPECT_TRUE(o.opened);
  EXPECT_EQ(o.value, bytes("abc"));
  EXPECT_TRUE(encrypt_vec_or_original(std::vector<uint8_t>(129, 1), "00", 128).empty());
}

TEST_F(Seal, LegacyFormOpens) {
  // A 40-byte legacy value whose first byte happens to be 0x01 must not be
  // taken for the current form (which needs 41 bytes at least).
  std::vector<uint8_t> plain(24), sealed;
  for (uint32_t i = 0;; ++i) {
    std::memcpy(plain.data(), &i, sizeof i);
    sealed = legacy_seal(plain, kMachine);
    if (sealed[0] == 0x01) break;
  }
  ASSERT_EQ(sealed.size(), 40u);
  auto opened = symmetric_crypt(sealed, Crypt::open);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), plain);

  // A longer legacy value starting with 0x01 fails as current, then opens as legacy.
  std::vector<uint8_t> longer(40);
  for (uint32_t i = 0;; ++i) {
    std::memcpy(longer.data(), &i, sizeof i);
    sealed = legacy_seal(longer, kMachine);
    if (sealed[0] == 0x01) break;
  }
  auto o = decrypt_str_or_original("00" + base64_encode(sealed), "00");
  EXPECT_TRUE(o.opened);
  EXPECT_EQ(o.value, std::string(longer.begin(), longer.end()));

  // Tampered data opens neither way.
  sealed.back() ^= 1;
  EXPECT_FALSE(symmetric_crypt(sealed, Crypt::open).ok());
}

TEST_F(Seal, ValueSealedWithoutMachineIdOpensOnceTheIdIsReadable) {
  set_machine_id(std::nullopt);
  std::string sealed;
  {
    kmr_common::log::ScopedCapture cap;
    sealed = encrypt_str_or_original("secret", "00", kSealMaxLen);
    // The key pair made for it is stored on the worker, which reads the
    // unreadable id again; waiting inside the capture keeps the count exact
    // (it raced with the end of the capture before).
    testing::wait_for_background_stores();
    EXPECT_EQ(cap.count("Failed to get machine uid: machine id unreadable"), 3u);
  }
  ASSERT_TRUE(Config::load().key_pair.is_valid());

  set_machine_id(kMachine);
  reset_machine_uid_cache();
  auto o = decrypt_str_or_original(sealed, "00");
  EXPECT_TRUE(o.opened);
  EXPECT_EQ(o.value, "secret");
  EXPECT_FALSE(o.store_again);

  // A value made with the machine id does not open with a foreign id.
  std::string here = encrypt_str_or_original("x", "00", kSealMaxLen);
  set_machine_id("another machine");
  reset_machine_uid_cache();
  EXPECT_FALSE(decrypt_str_or_original(here, "00").opened);
}

TEST_F(Seal, MachineIdFailuresAreLoggedOnlyThirtyTimes) {
  set_machine_id(std::nullopt);
  kmr_common::log::ScopedCapture cap;
  for (int i = 0; i < 40; ++i) (void)get_machine_uid();
  testing::wait_for_background_stores();  // the worker's store logs one of the thirty
  EXPECT_EQ(cap.count("Failed to get machine uid: "), 30u);
  EXPECT_EQ(get_machine_uid(), Config::get_key_pair().public_key);
}

// One id for the whole process: the text the logins send and the bytes the
// seals use, with the start-up retry once and the key pair standing in while
// the machine id cannot be read.
TEST_F(Seal, MachineIdTextAndBytesShareOneCacheAndTheKeyPairFallback) {
  set_machine_id(std::nullopt);
  reset_machine_uid_cache();
  kmr_common::log::ScopedCapture cap;
  const auto pk = Config::get_key_pair().public_key;
  EXPECT_EQ(get_machine_uid_text(), std::string(pk.begin(), pk.end()));
  testing::wait_for_background_stores();
  EXPECT_EQ(cap.count("Failed to get machine uid in macOS retry #"), 16u) << "tests run as root";
  EXPECT_EQ(pauses(), 16);
  EXPECT_EQ(get_machine_uid(), pk);
  set_machine_id("m-1");
  EXPECT_EQ(get_machine_uid_text(), "m-1");
  set_machine_id("m-2");
  EXPECT_EQ(get_machine_uid(), (std::vector<uint8_t>{'m', '-', '1'})) << "kept after the first read";
  EXPECT_EQ(pauses(), 16) << "the retry runs once";
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", std::string()},    {"QQ==", std::string("A")}, {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")}, {"QQ", std::nullopt},       {"QR==", std::nullopt},
      {"QQ==\n", std::nullopt}, {" QQ==", std::nullopt},     {"QQ=", std::nullopt},
      {"Q===", std::nullopt}, {"QUJD!", std::nullopt},       {"QUJDQQ==QQ==", std::nullopt},
      {"-_==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = base64_decode(c.text);
    if (!c.decoded) {
      EXPECT_FALSE(d.has_value()) << c.text;
    } else {
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(std::string(d->begin(), d->end()), *c.decoded);
      EXPECT_EQ(base64_encode(*d), c.text);
    }
  }
}

TEST(Base64, UnpaddedUrlSafeTakesNoPaddingAndNoStandardLetters) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"QQ", std::string("A")}, {"QUI", std::string("AB")}, {"QUJD", std::string("ABC")}, {"-_8", std::string("\xfb\xff")},
      {"QQ==", std::nullopt},   {"QR", std::nullopt},       {"+/8", std::nullopt},        {"Q", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = base64_decode(c.text, Base64Alphabet::url_safe_no_padding);
    if (!c.decoded) {
      EXPECT_FALSE(d.has_value()) << c.text;
    } else {
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(std::string(d->begin(), d->end()), *c.decoded);
      EXPECT_EQ(base64_encode(*d, Base64Alphabet::url_safe_no_padding), c.text);
    }
  }
}

}  // namespace
}  // namespace kmr_common::config
