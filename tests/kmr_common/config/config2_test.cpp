// The second record: sealing of its secrets, the file's grants, store
// failures, and its small accessors.
#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "kmr_common/config/password_security.hpp"

namespace kmr_common::config {
namespace {

using Second = ConfigFixture;
using password_security::decrypt_str_or_original;

std::string text_of(const toml::table& t, const char* key) { return t[key].value_or(std::string()); }

TEST_F(Second, PlainUnlockPinIsSealedAtLoad) {
  write_file(second_file(), "unlock_pin = '1234'\nserial = 5\n[socks]\nproxy = 'h:1'\npassword = 'pw'\n");
  EXPECT_EQ(Config::get_unlock_pin(), "1234");
  auto t = parse_file(second_file());
  std::string sealed = text_of(t, "unlock_pin");
  EXPECT_NE(sealed, "1234");
  EXPECT_EQ(decrypt_str_or_original(sealed, "00").value, "1234");
  EXPECT_EQ(decrypt_str_or_original(t["socks"]["password"].value_or(std::string()), "00").value, "pw");
  EXPECT_EQ(Config2::get().socks->password, "pw");
  EXPECT_EQ(t["serial"].value_or(0), 5);
}

TEST_F(Second, UnchangedSecretsKeepTheirSealedBytes) {
  ASSERT_TRUE(Config::set_unlock_pin("2468").ok());
  ASSERT_TRUE(Config::set_socks(Socks5Server{"h:1", "u", "proxy-pw"}).ok());
  auto before = parse_file(second_file());
  Config::set_nat_type(1);
  Config::set_nat_type(2);
  auto after = parse_file(second_file());
  EXPECT_EQ(text_of(after, "unlock_pin"), text_of(before, "unlock_pin"));
  EXPECT_EQ(after["socks"]["password"].value_or(std::string()), before["socks"]["password"].value_or(std::string()));
  ASSERT_TRUE(Config::set_unlock_pin("1357").ok());
  EXPECT_NE(text_of(parse_file(second_file()), "unlock_pin"), text_of(before, "unlock_pin"));
}

TEST_F(Second, OverlongSecretsAreRefusedNotStoredEmpty) {
  ASSERT_TRUE(Config::set_unlock_pin("2468").ok());
  const std::string sealed = text_of(parse_file(second_file()), "unlock_pin");
  kmr_common::log::ScopedCapture cap;
  EXPECT_FALSE(Config::set_unlock_pin(std::string(129, '9')).ok());
  EXPECT_FALSE(Config::set_socks(Socks5Server{"h:1", "u", std::string(129, 'p')}).ok());
  EXPECT_EQ(cap.lines().size(), 2u);
  EXPECT_EQ(Config::get_unlock_pin(), "2468");
  EXPECT_FALSE(Config::get_socks().has_value());

  // A whole record from elsewhere with such a PIN keeps the stored one on disk.
  Config2 c = Config2::get();
  c.unlock_pin = std::string(129, '9');
  EXPECT_TRUE(Config2::set(c));
  EXPECT_TRUE(cap.contains("The unlock PIN is longer than 128 characters"));
  EXPECT_EQ(text_of(parse_file(second_file()), "unlock_pin"), sealed);
}

TEST_F(Second, GrantsWrittenByAnotherProcessSurviveOurStores) {
  Config::set_nat_type(1);
  auto t = parse_file(second_file());
  t.insert_or_assign("trusted_devices", "first-form");
  t.insert_or_assign("trusted_devices_v2", "second-form");
  std::ostringstream other;
  other << t;
  write_file(second_file(), other.str());

  Config::set_option("enable-audio", "N");
  Config::set_nat_type(2);
  auto after = parse_file(second_file());
  EXPECT_EQ(text_of(after, "trusted_devices"), "first-form");
  EXPECT_EQ(text_of(after, "trusted_devices_v2"), "second-form");
  EXPECT_EQ(after["nat_type"].value_or(0), 2);
  EXPECT_TRUE(Config2::get().trusted_devices.empty());  // memory keeps its own
}

TEST_F(Second, WholeRecordGrantsStayInMemoryUntilStored) {
  write_file(second_file(), "trusted_devices = 'file-1'\ntrusted_devices_v2 = 'file-2'\n");
  Config2 c = Config2::get();
  c.trusted_devices = "new-1";
  c.trusted_devices_v2 = TomlValue::string("new-2");
  EXPECT_TRUE(Config2::set(c));
  EXPECT_EQ(text_of(parse_file(second_file()), "trusted_devices"), "file-1");
  EXPECT_EQ(Config2::get().trusted_devices, "new-1");
  auto with_file = Config2::get_with_file_grants();
  ASSERT_TRUE(with_file.ok());
  EXPECT_EQ(with_file.value().trusted_devices, "file-1");
  EXPECT_EQ(with_file.value().trusted_devices_v2->as_string(), "file-2");

  ASSERT_TRUE(Config2::store_trusted_devices_v2(c).ok());
  EXPECT_EQ(text_of(parse_file(second_file()), "trusted_devices_v2"), "new-2");
  EXPECT_EQ(Config2::load_trusted_devices_v2().value(), (std::pair<std::string, std::string>{"new-2", "new-1"}));
}

TEST_F(Second, SettingSecondFormGrants) {
  ASSERT_TRUE(Config::set_unlock_pin("1111").ok());
  write_file(second_file(), read_file(second_file()) + "trusted_devices = 'old'\n");
  const std::string pin = text_of(parse_file(second_file()), "unlock_pin");
  ASSERT_TRUE(Config2::set_trusted_devices_v2("grants").ok());
  auto t = parse_file(second_file());
  EXPECT_EQ(text_of(t, "trusted_devices_v2"), "grants");
  EXPECT_FALSE(t.contains("trusted_devices"));
  EXPECT_EQ(text_of(t, "unlock_pin"), pin);  // other members as the file held them
  EXPECT_TRUE(Config2::has_trusted_devices_v2().value());
  ASSERT_TRUE(Config2::set_trusted_devices_v2("").ok());
  EXPECT_FALSE(parse_file(second_file()).contains("trusted_devices_v2"));
  EXPECT_FALSE(Config2::has_trusted_devices_v2().value());
}

TEST_F(Second, GrantsOfTheWrongKind) {
  write_file(second_file(), "trusted_devices = 'keep'\ntrusted_devices_v2 = 7\n");
  EXPECT_TRUE(Config2::has_trusted_devices_v2().value());
  auto loaded = Config2::load_trusted_devices_v2();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Invalid trusted-device grants field");
  Config2 bad;
  bad.trusted_devices_v2.emplace(toml::value<int64_t>(1));
  EXPECT_EQ(Config2::store_trusted_devices_v2(bad).error(), "Invalid trusted-device grants field");

  kmr_common::log::ScopedCapture cap;
  Config::set_nat_type(2);
  EXPECT_TRUE(cap.contains("Invalid trusted-device grants field; saving settings without V2 trust credentials"));
  auto t = parse_file(second_file());
  EXPECT_FALSE(t.contains("trusted_devices_v2"));
  EXPECT_EQ(text_of(t, "trusted_devices"), "keep");
}

TEST_F(Second, BrokenFileIsMovedAsideAndReplacedWithoutGrants) {
  write_file(second_file(), "trusted_devices = 'x'\nserial = [\n");
  EXPECT_EQ(Config2::load_raw(second_file()).error(), "Invalid configuration file");
  EXPECT_FALSE(Config2::has_trusted_devices_v2().ok());
  kmr_common::log::ScopedCapture cap;
  Config::set_nat_type(1);
  EXPECT_TRUE(cap.contains("Invalid configuration file; saving settings without trust credentials"));
  EXPECT_EQ(read_file(second_file().string() + ".bad"), "trusted_devices = 'x'\nserial = [\n");
  auto t = parse_file(second_file());
  EXPECT_EQ(t["nat_type"].value_or(0), 1);
  EXPECT_FALSE(t.contains("trusted_devices"));
}

TEST_F(Second, UnreadableFileIsNeverOverwritten) {
  (void)Config2::get();
  std::filesystem::create_directories(second_file());  // reading gives EISDIR: neither missing nor invalid
  kmr_common::log::ScopedCapture cap;
  for (int i = 0; i < 30; ++i) {
    Config::set_nat_type(i + 1);
    clock_.advance(std::chrono::milliseconds(100));
  }
  const std::string line = "Failed to read config2; skipping save: Failed to read configuration file";
  ASSERT_EQ(cap.count(line), 1u);
  EXPECT_EQ(cap.count(line + " (x"), 0u);
  clock_.advance(std::chrono::seconds(30));
  Config::set_nat_type(100);
  EXPECT_EQ(cap.count(line + " (x30)"), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(second_file()));
  EXPECT_EQ(Config::get_nat_type(), 100);  // memory keeps the change
}

TEST_F(Second, SerialNeverReadsBelowThree) {
  for (auto [stored, reported] : {std::pair{0, 3}, {-5, 3}, {3, 3}, {4, 4}, {7, 7}}) {
    Config2 c = Config2::get();
    c.serial = stored;
    Config2::set(c);
    EXPECT_EQ(Config::get_serial(), reported) << stored;
  }
}

TEST_F(Second, UnlockPinCanBeDisabledByTheBuild) {
  write_file(second_file(), "unlock_pin = '4321'\n");
  builtin_settings_map().set("disable-unlock-pin", "Y");
  EXPECT_EQ(Config::get_unlock_pin(), "");
  EXPECT_TRUE(Config::set_unlock_pin("9999").ok());
  builtin_settings_map().clear();
  EXPECT_EQ(Config::get_unlock_pin(), "4321");
}

TEST_F(Second, ProxyLayers) {
  settings_override_map().replace({{"proxy-url", "socks5://fixed:1"}});
  ASSERT_TRUE(Config::set_socks(Socks5Server{"mine:2", "", ""}).ok());
  EXPECT_FALSE(Config2::get().socks.has_value());
  EXPECT_EQ(Config::get_socks(), (Socks5Server{"socks5://fixed:1", "", ""}));
  EXPECT_TRUE(Config::has_proxy());

  settings_override_map().clear();
  EXPECT_FALSE(Config::has_proxy());
  // An empty address, from any layer, is no proxy.
  settings_override_map().replace({{"proxy-url", ""}});
  EXPECT_FALSE(Config::has_proxy());
  settings_override_map().clear();
  settings_default_map().replace({{"proxy-url", "d:3"}, {"proxy-username", "du"}, {"proxy-password", "dp"}});
  EXPECT_EQ(Config::get_socks(), (Socks5Server{"d:3", "du", "dp"}));
  ASSERT_TRUE(Config::set_socks(Socks5Server{"d:3", "du", "dp"}).ok());
  EXPECT_FALSE(std::filesystem::exists(second_file()));  // the default already gives it
  ASSERT_TRUE(Config::set_socks(Socks5Server{"d:3", "du", "other"}).ok());
  EXPECT_EQ(Config2::get().socks->password, "other");

  testing::reset_process_state();
  install_hooks();
  std::filesystem::remove(second_file());
  settings_default_map().replace({{"proxy-url", "d:3"}, {"proxy-username", "du"}});  // no password default
  ASSERT_TRUE(Config::set_socks(Socks5Server{"d:3", "du", ""}).ok());
  EXPECT_TRUE(Config2::get().socks.has_value());
  ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
  EXPECT_FALSE(Config2::get().socks.has_value());
  EXPECT_FALSE(parse_file(second_file()).contains("socks"));
}

}  // namespace
}  // namespace kmr_common::config
