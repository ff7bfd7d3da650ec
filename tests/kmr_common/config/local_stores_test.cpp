// Local UI settings, the status store, the LAN peers and the account caches.
#include "kmr_common/config/local_config.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "config_fixture.hpp"
#include "kmr_common/config/ab_cache.hpp"
#include "kmr_common/config/lan_peers.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/status.hpp"

namespace kmr_common::config {
namespace {

using LocalSettings = ConfigFixture;
using StatusStore = ConfigFixture;
using LanPeersStore = ConfigFixture;
using AccountCaches = ConfigFixture;

TEST_F(LocalSettings, ReadingRules) {
  write_file(LocalConfig::file(),
             "remote_id = 5\nkb_layout_type = 'ISO'\nsize = [1, 2, 2147483648, 4]\nfav = ['a', 1]\nzz = 1\n"
             "[options]\na = 'x'\n[ui_ux]\nb = 'y'\nc = 2\n");
  LocalConfig c = LocalConfig::load();
  EXPECT_EQ(c.remote_id, "");
  EXPECT_EQ(c.kb_layout_type, "ISO");
  EXPECT_EQ(c.size, (std::array<int32_t, 4>{}));
  EXPECT_TRUE(c.fav.empty());
  EXPECT_EQ(c.options.at("a"), "x");
  EXPECT_TRUE(c.ui_ux.empty());
  auto text = LocalConfig::write_toml(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("zz"), std::string::npos);
  EXPECT_EQ(LocalConfig::read_toml(toml::parse(text.value())).value(), c);
}

TEST_F(LocalSettings, NoFileNoWriteUntilASetterStores) {
  kmr_common::log::ScopedCapture logs;
  EXPECT_EQ(LocalConfig::get_option("lang"), "");
  EXPECT_EQ(main_get_last_remote_id(), "");
  EXPECT_FALSE(std::filesystem::exists(LocalConfig::file()));
  LocalConfig::set_option("x", "");  // removing an absent key writes nothing
  EXPECT_FALSE(std::filesystem::exists(LocalConfig::file()));
  EXPECT_EQ(logs.count("Failed"), 0u);
}

TEST_F(LocalSettings, OptionLayers) {
  local_settings_override_map().set("o", "over");
  local_settings_default_map().set("d", "def");
  local_settings_default_map().set("lang", "fr");
  LocalConfig::set_option("o", "mine");
  EXPECT_EQ(LocalConfig::get_option("o"), "over");
  EXPECT_FALSE(std::filesystem::exists(LocalConfig::file()));
  LocalConfig::set_option("d", "other");
  EXPECT_EQ(LocalConfig::get_option("d"), "other");
  LocalConfig::set_option("d", "def");  // the default's value: the key leaves the file
  EXPECT_FALSE(LocalConfig::load().options.count("d"));
  EXPECT_EQ(LocalConfig::get_option("d"), "def");

  EXPECT_EQ(LocalConfig::get_option("lang"), "fr");
  LocalConfig::set_option("lang", "default");
  EXPECT_EQ(LocalConfig::load().options.at("lang"), "");
  EXPECT_EQ(LocalConfig::get_option("lang"), "");
  const auto ino = inode(LocalConfig::file());
  LocalConfig::set_option("lang", "default");  // written again, also when unchanged
  EXPECT_NE(inode(LocalConfig::file()), ino);

  set_local_ux_option("d", "def");  // the ui map keeps a default's value
  EXPECT_EQ(LocalConfig::load().ui_ux.at("d"), "def");
  EXPECT_EQ(get_local_ux_option("d"), "def");
}

TEST_F(LocalSettings, WhatIsWrittenWhen) {
  set_local_kb_layout_type("ISO");
  auto ino = inode(LocalConfig::file());
  set_local_kb_layout_type("ISO");
  EXPECT_NE(inode(LocalConfig::file()), ino);
  ino = inode(LocalConfig::file());
  LocalConfig::set_remote_id("");
  EXPECT_EQ(inode(LocalConfig::file()), ino);
  main_store_fav({"a", "b"});
  ino = inode(LocalConfig::file());
  main_store_fav({"a", "b"});
  EXPECT_EQ(inode(LocalConfig::file()), ino);
  main_store_fav({"b", "a"});
  EXPECT_NE(inode(LocalConfig::file()), ino);
  EXPECT_EQ(LocalConfig::get_fav(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(LocalSettings, AStaleProcessDoesNotRevertAnotherOnesKey) {
  LocalConfig::set_option("lang", "de");  // our process loads and holds its copy
  // Another process stores its token meanwhile.
  LocalConfig other = LocalConfig::load();
  other.options["access_token"] = "tok";
  LocalConfig::store(other);
  LocalConfig::set_option("lang", "it");
  const LocalConfig on_file = LocalConfig::load();
  EXPECT_EQ(on_file.options.at("access_token"), "tok");
  EXPECT_EQ(on_file.options.at("lang"), "it");
  EXPECT_EQ(LocalConfig::get_option_from_file("access_token"), "tok");
}

TEST_F(StatusStore, SetWritesOnlyChanges) {
  EXPECT_EQ(kmr_common::config::Status::get("sysinfo_hash"), "");
  kmr_common::config::Status::set("sysinfo_hash", "");
  EXPECT_FALSE(std::filesystem::exists(kmr_common::config::Status::file()));
  kmr_common::config::Status::set("sysinfo_hash", "h1");
  auto ino = inode(kmr_common::config::Status::file());
  kmr_common::config::Status::set("sysinfo_hash", "h1");
  EXPECT_EQ(inode(kmr_common::config::Status::file()), ino);
  kmr_common::config::Status::set("sysinfo_hash", "");
  EXPECT_EQ(parse_file(kmr_common::config::Status::file())["values"]["sysinfo_hash"].value_or(std::string("x")), "");

  // Another process's key survives our next write.
  write_file(kmr_common::config::Status::file(), "[values]\nsysinfo_hash = ''\nsysinfo_ver = 'v9'\n");
  kmr_common::config::Status::set("sysinfo_hash", "h2");
  auto t = parse_file(kmr_common::config::Status::file());
  EXPECT_EQ(t["values"]["sysinfo_ver"].value_or(std::string()), "v9");
  EXPECT_EQ(t["values"]["sysinfo_hash"].value_or(std::string()), "h2");
}

TEST_F(StatusStore, BadValuesStartEmpty) {
  write_file(kmr_common::config::Status::file(), "[values]\na = 'x'\nb = 1\n");
  EXPECT_EQ(kmr_common::config::Status::get("a"), "");
}

TEST_F(LanPeersStore, LoadAndStore) {
  {
    kmr_common::log::ScopedCapture logs;
    EXPECT_TRUE(LanPeers::load().peers.empty());
    EXPECT_EQ(logs.count("Failed to load lan peers: Failed to load configuration file"), 1u);
  }
  DiscoveryPeer a{"1", "u", "h", "Linux", true, {{"10.0.0.2", "aa:bb"}}};
  DiscoveryPeer b{"2", "v", "", "", false, {}};
  LanPeers::store({a, b});
  EXPECT_EQ(LanPeers::load().peers, (std::vector<DiscoveryPeer>{a, b}));
  LanPeers::store({});
  kmr_common::log::ScopedCapture logs;
  EXPECT_TRUE(LanPeers::load().peers.empty());
  EXPECT_EQ(logs.lines().size(), 0u);
}

TEST_F(LanPeersStore, ReadingRules) {
  write_file(LanPeers::file(), "[[peers]]\nid = '1'\nonline = 'yes'\nextra = 3\n[peers.ip_mac]\nx = 'y'\n");
  auto l = LanPeers::load();
  ASSERT_EQ(l.peers.size(), 1u);
  EXPECT_FALSE(l.peers[0].online);
  EXPECT_EQ(l.peers[0].ip_mac.at("x"), "y");

  write_file(LanPeers::file(), "[peers]\nid = '1'\n");
  EXPECT_TRUE(LanPeers::load().peers.empty());
  kmr_common::log::ScopedCapture logs;
  write_file(LanPeers::file(), "[[peers]]\nid = '1'\nid = '2'\n");
  EXPECT_TRUE(LanPeers::load().peers.empty());
  EXPECT_EQ(logs.count("Failed to load lan peers: Bad TOML data"), 1u);
}

constexpr std::string_view kAb =
    R"({"access_token":"t","ab_entries":[{"guid":"g","name":"My address book","peers":[)"
    R"({"id":"1","hash":null,"username":"u","hostname":"h","platform":"p","alias":"a","tags":["x"],"zz":{"q":[1]}}],)"
    R"("tags":5,"tag_colors":"{}"}]})";

TEST_F(AccountCaches, RoundTripAndTolerance) {
  EXPECT_EQ(Ab::load(), Ab{});
  Ab::store(kAb);
  Ab ab = Ab::load();
  EXPECT_EQ(ab.access_token, "t");
  ASSERT_EQ(ab.ab_entries.size(), 1u);
  const AbEntry& e = ab.ab_entries[0];
  EXPECT_TRUE(is_legacy_address_book(e));
  EXPECT_TRUE(e.tags.empty());
  EXPECT_EQ(e.tag_colors, "{}");
  ASSERT_EQ(e.peers.size(), 1u);
  EXPECT_EQ(e.peers[0], (AbPeer{"1", "", "u", "h", "p", "a", {"x"}}));

  Group::store(R"({"access_token":"t","users":[["n","d"]],"peers":[{"id":"1","login_name":"l"}],)"
               R"("device_groups":[{"name":"dg"}]})");
  Group g = Group::load();
  EXPECT_EQ(g.users, (std::vector<GroupUser>{{"n", "d"}}));
  EXPECT_EQ(g.peers[0].login_name, "l");
  EXPECT_EQ(g.device_groups[0].name, "dg");
  EXPECT_EQ(std::filesystem::status(Ab::path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AccountCaches, UnreadableCachesAreRemoved) {
  const char* bad[] = {
      R"({"ab_entries":[{"peers":["x"]}]})",
      R"({"access_token":"a"}{"access_token":"b"})",
      R"({"access_token":"a","access_token":"b"})",
      R"({"access_token":["a"]})",
      R"({"ab_entries":{}})",
  };
  for (const char* text : bad) {
    Ab::store(text);
    ASSERT_TRUE(std::filesystem::exists(Ab::path())) << text;
    EXPECT_EQ(Ab::load(), Ab{}) << text;
    EXPECT_FALSE(std::filesystem::exists(Ab::path())) << text;
  }
}

TEST_F(AccountCaches, AFlippedByteEmptiesTheCache) {
  Ab::store(kAb);
  std::string bytes = read_file(Ab::path());
  bytes[bytes.size() / 2] ^= 0x01;
  write_file(Ab::path(), bytes);
  EXPECT_EQ(Ab::load(), Ab{});
  EXPECT_FALSE(std::filesystem::exists(Ab::path()));
}

TEST_F(AccountCaches, TooLargeIsRefusedAndTheOldCacheStays) {
  Ab::store(kAb);
  const std::string before = read_file(Ab::path());
  std::string noise(kMaxCacheCompressedSize + 1024, '\0');
  randombytes_buf(noise.data(), noise.size());  // does not compress
  kmr_common::log::ScopedCapture logs;
  Ab::store(noise);
  ASSERT_EQ(logs.count("ab data too large, "), 1u);
  EXPECT_EQ(logs.count(" > 67108864"), 1u);
  EXPECT_EQ(read_file(Ab::path()), before);
  Group::store(noise);
  EXPECT_EQ(logs.count("too large"), 1u);
}

TEST_F(AccountCaches, LegacyNames) {
  for (auto [name, legacy] : {std::pair{"My address book", true}, {"Legacy address book", true},
                              {"my address book", false}, {"My address book ", false}}) {
    AbEntry e;
    e.name = name;
    EXPECT_EQ(is_legacy_address_book(e), legacy) << name;
  }
}

}  // namespace
}  // namespace kmr_common::config
