// The identity record: id life cycle, sealing on store, key pair, whole-record
// replacement and the salt.
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <thread>

#include "config_fixture.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/permanent_password.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/testing.hpp"

namespace kmr_common::config {
namespace {

using Identity = ConfigFixture;
using password_security::decrypt_str_or_original;

std::string opened(const std::string& sealed) {
  auto o = decrypt_str_or_original(sealed, "00");
  return o.opened ? o.value : "<does not open>";
}

TEST_F(Identity, ClearIdIsKeptAndWrittenSealed) {
  write_file(main_file(), "id = '123456789'\nsalt = 's'\n");
  EXPECT_EQ(Config::get_id(), "123456789");
  auto t = parse_file(main_file());
  EXPECT_FALSE(t.contains("id"));
  EXPECT_EQ(opened(t["enc_id"].value_or(std::string())), "123456789");
  EXPECT_EQ(t["salt"].value_or(std::string()), "s");
}

TEST_F(Identity, UnopenableIdIsReplacedFromTheHardwareAddress) {
  set_macs({{0, 0, 0, 0, 0, 0}, {0x02, 0x42, 0x0a, 0x0b, 0x0c, 0x0d}});
  write_file(main_file(), "enc_id = '00" + base64_encode(std::vector<uint8_t>(48, 7)) + "'\n");
  kmr_common::log::ScopedCapture cap;
  EXPECT_EQ(Config::get_id(), std::to_string((0x0a << 24) | (0x0b << 16) | (0x0c << 8) | 0x0d));
  EXPECT_TRUE(cap.contains("ID is invalid, generating new one"));
  EXPECT_TRUE(cap.contains("Generated id 168496141"));
  EXPECT_EQ(opened(parse_file(main_file())["enc_id"].value_or(std::string())), "168496141");
}

TEST_F(Identity, HardwareAddressFormula) {
  struct Case {
    HardwareAddress mac;
    uint32_t id;
  };
  const Case cases[] = {
      {{0xaa, 0xbb, 0x00, 0x00, 0x00, 0x00}, 0},
      {{0x00, 0x00, 0xff, 0x00, 0x00, 0x01}, 0x1F000001},
      {{0x00, 0x00, 0xff, 0xff, 0xff, 0xff}, 536870911},
      {{0x01, 0x02, 0x23, 0x04, 0x05, 0x06}, 0x03040506},
  };
  for (const auto& c : cases) EXPECT_EQ(id_from_hardware_address(c.mac), c.id);
}

// Users who each run a server of their own on one machine get an id each;
// root keeps the machine's hardware-address id. With or without a hardware
// address, the same user gets the same id again.
TEST_F(Identity, EachUserOfAMachineGetsAnIdOfTheirOwn) {
  const auto fresh_id = [&](uint32_t uid) {
    std::filesystem::remove(main_file());
    testing::reset_process_state();
    install_hooks();
    set_uid(uid);
    return Config::get_id();
  };
  for (const bool with_mac : {true, false}) {
    if (!with_mac) set_macs({});
    const std::string root = fresh_id(0);
    if (with_mac) {
      EXPECT_EQ(root, "168496141");
    }
    std::set<std::string> ids{root};
    for (const uint32_t uid : {1000u, 1001u, 65534u}) {
      const std::string id = fresh_id(uid);
      ASSERT_FALSE(id.empty());
      EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
      EXPECT_TRUE(ids.insert(id).second) << uid << " took " << id;
      EXPECT_EQ(fresh_id(uid), id) << uid;
    }
  }
}

// No usable hardware address (a container): the id comes from the machine
// id, the same again for the same machine and another for another machine,
// and is stored like any id; a device is never left without one.
TEST_F(Identity, WithoutAHardwareAddressTheIdComesFromTheMachineId) {
  set_macs({{0, 0, 0, 0, 0, 0}});
  kmr_common::log::ScopedCapture cap;
  const std::string first = Config::get_id();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos) << first;
  EXPECT_TRUE(cap.contains("Generated id " + first + " from the machine id (no hardware address)"));
  EXPECT_EQ(opened(parse_file(main_file())["enc_id"].value_or(std::string())), first);

  auto fresh_id = [&](std::optional<std::string> machine_id) {
    std::filesystem::remove(main_file());
    testing::reset_process_state();
    install_hooks();
    set_machine_id(std::move(machine_id));
    return Config::get_id();
  };
  EXPECT_EQ(fresh_id("0123456789abcdef0123456789abcdef"), first);
  const std::string other = fresh_id("fedcba9876543210fedcba9876543210");
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, first);
  set_macs({});
  // Without a readable machine id the device's key stands in for it.
  EXPECT_FALSE(fresh_id(std::nullopt).empty());
}

TEST_F(Identity, HostNameAsId) {
  builtin_settings_map().set("allow-hostname-as-id", "Y");
  set_host_name("My Mac");
  EXPECT_EQ(Config::get_auto_id(), "My-Mac");
  set_host_name(std::string(200, 'h'));  // could not be sealed: fall back
  kmr_common::log::ScopedCapture cap;
  EXPECT_EQ(Config::get_auto_id(), "168496141");
  EXPECT_TRUE(cap.contains("Failed to get hostname, \""));
}

TEST_F(Identity, UpdateIdGivesTenDigitsStartingWithOne) {
  auto ten_digits_from_one = [](const std::string& id) {
    return id.size() == 10 && id[0] == '1' &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (int i = 0; i < 20; ++i) {
    Config::update_id();
    std::string id = Config::get_id();
    ASSERT_TRUE(ten_digits_from_one(id)) << id;
  }
  EXPECT_EQ(opened(parse_file(main_file())["enc_id"].value_or(std::string())), Config::get_id());
}

TEST_F(Identity, SealedIdKeepsItsBytesAcrossStores) {
  ASSERT_TRUE(Config::set_id("424242").ok());
  std::string first = parse_file(main_file())["enc_id"].value_or(std::string());
  Config::set_key_confirmed(true);
  Config::set_host_key_confirmed("rs", true);
  EXPECT_EQ(parse_file(main_file())["enc_id"].value_or(std::string()), first);
  ASSERT_TRUE(Config::set_id("434343").ok());
  EXPECT_NE(parse_file(main_file())["enc_id"].value_or(std::string()), first);
}

TEST_F(Identity, OverlongIdIsRefused) {
  ASSERT_TRUE(Config::set_id("77").ok());
  kmr_common::log::ScopedCapture cap;
  EXPECT_FALSE(Config::set_id(std::string(129, '1')).ok());
  EXPECT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(Config::get_id(), "77");
}

TEST_F(Identity, KeyConfirmations) {
  Config::set_host_key_confirmed("a", true);
  Config::set_key_confirmed(true);
  EXPECT_TRUE(Config::get_host_key_confirmed("a"));
  Config::set_key_confirmed(false);
  EXPECT_FALSE(Config::get_host_key_confirmed("a"));
  EXPECT_TRUE(Config::get().keys_confirmed.empty());
  ino_t before = inode(main_file());
  Config::set_host_key_confirmed("absent", false);  // nothing to change: no entry, no write
  EXPECT_EQ(inode(main_file()), before);
  EXPECT_TRUE(Config::get().keys_confirmed.empty());
}

TEST_F(Identity, SetWithAnEqualRecordWritesNothing) {
  Config current = Config::get();
  std::filesystem::remove(main_file());
  EXPECT_FALSE(Config::set(current));
  EXPECT_FALSE(std::filesystem::exists(main_file()));
  current.salt = "new salt";
  EXPECT_TRUE(Config::set(current));
  EXPECT_EQ(parse_file(main_file())["salt"].value_or(std::string()), "new salt");
}

TEST_F(Identity, KeyPairIsMadeOnceAndStored) {
  KeyPair p = Config::get_key_pair();
  ASSERT_TRUE(p.is_valid());
  testing::wait_for_background_stores();
  EXPECT_EQ(Config::load().key_pair, p);
  EXPECT_EQ(Config::get().key_pair, p);
  EXPECT_EQ(Config::get_key_pair(), p);
  EXPECT_EQ(Config::get_cached_public_key(), p.public_key);
}

TEST_F(Identity, KeyPairInMemoryStaysWhenTheFileLacksIt) {
  Config c = Config::get();
  const KeyPair mine = KeyPair::generate();
  c.key_pair = mine;
  ASSERT_TRUE(Config::set(c));
  // As after a store that did not reach the file: the file holds no pair.
  Config on_file = Config::load();
  on_file.key_pair = KeyPair();
  ASSERT_TRUE(store_settings_file(main_file(), on_file, Config::write_toml).ok());
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(Config::get_key_pair(), mine);
    testing::wait_for_background_stores();
  }
  EXPECT_EQ(Config::get().key_pair, mine);
}

TEST_F(Identity, MalformedKeyPairsCountAsNone) {
  KeyPair good = KeyPair::generate();
  KeyPair other = KeyPair::generate();
  std::vector<uint8_t> short_sk(good.secret_key.begin(), good.secret_key.end() - 1);
  const KeyPair bad[] = {
      KeyPair(short_sk, good.public_key),
      KeyPair(good.secret_key, other.public_key),                          // halves of two pairs
      KeyPair(good.secret_key, std::vector<uint8_t>(good.public_key.begin(), good.public_key.end() - 1)),
      KeyPair(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(32, 0)),
      KeyPair({}, good.public_key),
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(b.is_valid());
    testing::reset_process_state();
    install_hooks();
    Config c;
    c.key_pair = b;
    auto text = Config::write_toml(c).value();
    write_file(main_file(), text);
    EXPECT_FALSE(Config::get_legacy_key_pair().has_value());
    KeyPair made = Config::get_key_pair();
    EXPECT_TRUE(made.is_valid());
    testing::wait_for_background_stores();
    EXPECT_EQ(Config::load().key_pair, made);  // the broken pair was replaced
  }
}

TEST_F(Identity, LegacyKeyPairReadsTheFileOnce) {
  EXPECT_FALSE(Config::get_legacy_key_pair().has_value());
  EXPECT_FALSE(Config::get_cached_public_key().has_value());
  EXPECT_FALSE(std::filesystem::exists(main_file()));  // nothing was made
  KeyPair p = KeyPair::generate();
  Config c;
  c.key_pair = p;
  write_file(main_file(), Config::write_toml(c).value());
  EXPECT_EQ(Config::get_legacy_key_pair(), p);
  std::filesystem::remove(main_file());
  EXPECT_EQ(Config::get_cached_public_key(), p.public_key);
  EXPECT_EQ(Config::get_key_pair(), p);
}

TEST_F(Identity, SetWithAnotherKeyPairEmptiesTheCache) {
  KeyPair made = Config::get_key_pair();
  Config c = Config::get();
  KeyPair synced = KeyPair::generate();
  c.key_pair = synced;
  kmr_common::log::ScopedCapture cap;
  // The worker may store `made` before or after this; either way the record,
  // the file and the next reader end with the synced pair.
  EXPECT_TRUE(Config::set(c));
  testing::wait_for_background_stores();
  // The worker may also have swapped its own pair for the synced one.
  auto cached = Config::get_cached_public_key();
  EXPECT_TRUE(!cached || *cached == synced.public_key);
  EXPECT_TRUE(cap.contains("key pair cache invalidated"));
  EXPECT_EQ(Config::get_key_pair(), synced);
  EXPECT_EQ(Config::get().key_pair, synced);
  EXPECT_NE(made, synced);
}

TEST_F(Identity, UnparsableMainFileIsMovedAside) {
  write_file(main_file(), "enc_id = [\n");
  std::string id = Config::get_id();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(read_file(main_file().string() + ".bad"), "enc_id = [\n");
  EXPECT_EQ(opened(parse_file(main_file())["enc_id"].value_or(std::string())), id);
}

TEST_F(Identity, SecretsStayOutOfTheLog) {
  KeyPair p = KeyPair::generate();
  Config c;
  c.enc_id = password_security::encrypt_str_or_original("99", "00", 128);
  c.password = "hunter2-password";
  c.salt = "salt-value-xyz";
  c.key_pair = p;
  write_file(main_file(), Config::write_toml(c).value());
  kmr_common::log::set_level(kmr_common::log::Level::trace);
  kmr_common::log::ScopedCapture cap;
  EXPECT_EQ(Config::get_id(), "99");
  Config::set_key_confirmed(true);
  std::string sk_hex;
  for (uint8_t b : std::span(p.secret_key).first(8)) sk_hex += fmt::format("{:02x}", b);
  auto all = cap.lines();
  ASSERT_FALSE(all.empty());
  const std::string sealed_pw = parse_file(main_file())["password"].value_or(std::string());
  for (const auto& l : all) {
    for (const std::string& secret : {std::string("hunter2"), std::string("salt-value"), c.enc_id, sk_hex, sealed_pw}) {
      EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
    }
  }
}

TEST_F(Identity, ConcurrentFirstSaltIsTheStoredOne) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = Config::get_salt(); });
  for (auto& t : threads) t.join();
  const std::string stored = parse_file(main_file())["salt"].value_or(std::string());
  EXPECT_EQ(stored.size(), 32u);
  for (const auto& s : got) EXPECT_EQ(s, stored);
  EXPECT_EQ(Config::get_salt(), stored);
}

TEST_F(Identity, RandomStringsUseTheWholeAlphabetEvenly) {
  std::map<char, int> seen;
  const int n = 32 * 400;
  for (char ch : random_string_from(n, kPasswordAlphabet)) ++seen[ch];
  ASSERT_EQ(seen.size(), 32u);
  for (auto& [ch, count] : seen) {
    EXPECT_NE(kPasswordAlphabet.find(ch), std::string_view::npos);
    EXPECT_GT(count, 250) << ch;  // expected 400; far outside chance otherwise
    EXPECT_LT(count, 550) << ch;
  }
}

}  // namespace
}  // namespace kmr_common::config
