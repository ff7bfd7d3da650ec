// User defaults of the view settings, the peer settings record and its store.
#include "kmr_common/config/peer_config.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "config_fixture.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/user_default.hpp"

namespace kmr_common::config {
namespace {

using UserDefaults = ConfigFixture;

TEST_F(UserDefaults, BuiltInsAndRanges) {
  UserDefaultConfig d;
  const std::pair<const char*, const char*> builtins[] = {
      {"view_style", "original"},  {"scroll_style", "scrollauto"},   {"image_quality", "balanced"},
      {"codec-preference", "auto"}, {"keyboard_mode", "map"},         {"enable-file-copy-paste", "Y"},
      {"custom_image_quality", "50"}, {"custom-fps", "30"},           {"trackpad-speed", "100"},
      {"edge-scroll-edge-thickness", "100"}, {"show_my_cursor", ""},
  };
  for (auto [k, v] : builtins) EXPECT_EQ(d.get(k), v) << k;

  struct Case {
    const char* key;
    const char* stored;
    const char* want;
  };
  const Case cases[] = {
      {"scroll_style", "scrollbar", "scrollbar"}, {"scroll_style", "Scrollbar", "scrollauto"},
      {"view_style", "original", "original"},     {"enable-file-copy-paste", "", ""},
      {"enable-file-copy-paste", "N", "N"},       {"custom-fps", "200", "30"},
      {"custom-fps", "5", "5"},                   {"custom-fps", "abc", "30"},
      {"custom-fps", "60.0", "60"},               {"custom-fps", "nan", "30"},
      {"custom_image_quality", "12.5", "12.5"},   {"custom_image_quality", "4096", "50"},
      {"trackpad-speed", "1001", "100"},          {"trackpad-speed", "10", "10"},
      {"trackpad-speed", "12.5", "100"},          {"trackpad-speed", "+20", "20"},
      {"trackpad-speed", " 20", "100"},           {"edge-scroll-edge-thickness", "150", "150"},
      {"edge-scroll-edge-thickness", "19", "100"}, {"zoom-cursor", "Y", "Y"},
  };
  for (const auto& c : cases) {
    d.options = {{c.key, c.stored}};
    EXPECT_EQ(d.get(c.key), c.want) << c.key << "=" << c.stored;
  }
}

TEST_F(UserDefaults, LayersAndSetting) {
  view_settings_override_map().set("view_style", "adaptive");
  view_settings_default_map().set("image_quality", "best");
  UserDefaultConfig d;
  d.options = {{"view_style", "original"}};
  EXPECT_EQ(d.get("view_style"), "adaptive");
  EXPECT_EQ(d.get("image_quality"), "best");

  d.set("view_style", "original");  // overridden: removed, not stored
  EXPECT_EQ(d.options.count("view_style"), 0u);
  EXPECT_TRUE(std::filesystem::exists(UserDefaultConfig::file()));
  std::filesystem::remove(UserDefaultConfig::file());
  d.set("image_quality", "best");  // equals the default and nothing stored: no write
  EXPECT_FALSE(std::filesystem::exists(UserDefaultConfig::file()));
  d.set("custom-fps", "");  // empty: removed and written even when absent
  EXPECT_TRUE(std::filesystem::exists(UserDefaultConfig::file()));
  d.set("custom-fps", "60");
  EXPECT_EQ(UserDefaultConfig::load().get("custom-fps"), "60");
}

TEST_F(UserDefaults, CachedReadFollowsTheFileAfterOneSecond) {
  UserDefaultConfig d;
  d.set("keyboard_mode", "legacy");
  EXPECT_EQ(UserDefaultConfig::read("keyboard_mode"), "legacy");
  d.set("keyboard_mode", "translate");
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(UserDefaultConfig::read("keyboard_mode"), "legacy");  // exactly one second is still fresh
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(UserDefaultConfig::read("keyboard_mode"), "translate");
}

using PeerRecord = ConfigFixture;

Result<PeerConfig> read(std::string_view text) { return PeerConfig::read_toml(toml::parse(text)); }

TEST_F(PeerRecord, EmptyFileTakesTheDefaults) {
  auto c = read("");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->view_style, "original");
  EXPECT_EQ(c->keyboard_mode, "map");
  EXPECT_EQ(c->edge_scroll_edge_thickness, 100);
  EXPECT_EQ(c->trackpad_speed, 100);
  EXPECT_EQ(c->custom_image_quality, std::vector<int32_t>{50});
  EXPECT_TRUE(c->enable_file_copy_paste);
  EXPECT_FALSE(c->show_remote_cursor);
  EXPECT_TRUE(c->options.empty());  // the reader adds no user-default options
}

TEST_F(PeerRecord, MemberRules) {
  struct Case {
    const char* text;
    bool loads;
  };
  const Case cases[] = {
      {"edge_scroll_edge_thickness = 'x'", false}, {"direct_failures = 'x'", true},
      {"trusted_device_v2 = 5", false},           {"trusted_device_v2 = {a = 1}", false},
      {"view_style = 5", true},                   {"trackpad-speed = 4294967296", false},
      {"custom_image_quality = ['x']", false},    {"info = 'x'", false},
      {"info = ['a', 'b', 'c', 'd']", false},     {"transfer = 5", false},
      {"transfer = [['a'], ['b'], ['c']]", false}, {"info = 1979-05-27", true},
      {"a = 1\nb = 'x'", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).ok(), c.loads) << c.text;

  EXPECT_EQ(read("edge_scroll_edge_thickness = 150")->edge_scroll_edge_thickness, 150);
  EXPECT_EQ(read("edge_scroll_edge_thickness = 151")->edge_scroll_edge_thickness, 100);
  EXPECT_EQ(read("trackpad-speed = 1001")->trackpad_speed, 100);
  EXPECT_EQ(read("custom_image_quality = [4095]")->custom_image_quality, std::vector<int32_t>{4095});
  EXPECT_EQ(read("custom_image_quality = [9]")->custom_image_quality, std::vector<int32_t>{50});
  EXPECT_EQ(read("custom_image_quality = [20, 30]")->custom_image_quality, std::vector<int32_t>{50});
  EXPECT_EQ(read("view_style = ''")->view_style, "original");
  EXPECT_FALSE(read("show_remote_cursor = 'Y'")->show_remote_cursor);
  EXPECT_TRUE(read("port_forwards = [[1, 'h', 2], [3, 'h']]")->port_forwards.empty());
  EXPECT_EQ(read("port_forwards = [[1, 'h', 2]]")->port_forwards, (std::vector<PortForward>{{1, "h", 2}}));
  EXPECT_TRUE(read("[options]\na = 'x'\nb = 1")->options.empty());
  EXPECT_TRUE(read("[custom_resolutions]\n0 = {w = 1}")->custom_resolutions.empty());
  EXPECT_EQ(read("[custom_resolutions]\n0 = {w = 1, h = 2, z = 3}")->custom_resolutions.at("0"),
            (Resolution{1, 2}));
  auto info = read("[info]\nusername = 5\nhostname = 'h'\nplatform = 'p'");
  EXPECT_EQ(info->info, (PeerInfoSerde{"", "h", "p"}));
  EXPECT_EQ(read("transfer = [['w']]")->transfer, (TransferSerde{{"w"}, {}}));
}

TEST_F(PeerRecord, SwitchesFollowTheUserDefault) {
  UserDefaultConfig d;
  d.set("view_only", "Y");
  d.set("show_remote_cursor", "y");
  clock_.advance(std::chrono::seconds(2));
  EXPECT_TRUE(read("")->view_only);
  EXPECT_FALSE(read("")->show_remote_cursor);
  EXPECT_FALSE(read("view_only = false")->view_only);
  EXPECT_FALSE(read("view_only = 1")->view_only);
  EXPECT_TRUE(read("View_Only = false")->view_only);  // another key: the default applies
}

TEST_F(PeerRecord, FlattenedToggleTakesEachEntryOnce) {
  toml::table t = toml::parse("view_only = true");
  PeerConfig::FlattenedRest rest{{{"view_only", t.get("view_only")}, {"view_only", t.get("view_only")}}};
  auto r = PeerConfig::read_flattened_toggle(rest, "view_only");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "duplicate field `view_only`");
}

TEST_F(PeerRecord, DefaultCustomImageQuality) {
  const std::pair<const char*, int32_t> cases[] = {{"75", 75}, {"75.9", 75}, {"-2.5", -2},       {"abc", 50},
                                                   {"", 50},   {" 75", 50},  {"1e12", INT32_MAX}, {"NaN", 0}};
  for (auto [text, want] : cases) EXPECT_EQ(custom_image_quality_from_text(text), want) << text;
  view_settings_override_map().set("custom_image_quality", "62.9");
  EXPECT_EQ(PeerConfig::default_custom_image_quality(), std::vector<int32_t>{62});
}

TEST_F(PeerRecord, WrittenFormReadsBack) {
  PeerConfig c = PeerConfig::default_config();
  c.password = {1, 2, 255};
  c.size = {1, -2, 3, 4};
  c.view_style = "adaptive";
  c.keyboard_mode = "";  // not written: reads back as the user default
  c.port_forwards = {{8080, "host", 80}};
  c.custom_resolutions = {{"0", {1920, 1080}}};
  c.ui_ux = {{"k", "v"}};
  c.info = {"u", "h", "Linux"};
  c.transfer = {{"w1"}, {"r1", "r2"}};
  c.view_only = true;
  auto text = PeerConfig::write_toml(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("keyboard_mode"), std::string::npos);
  EXPECT_EQ(text->find("trusted_device_v2"), std::string::npos);
  auto back = read(text.value());
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << text.value();
  c.keyboard_mode = "map";
  EXPECT_EQ(back.value(), c) << text.value();
}

using PeerStore = ConfigFixture;

TEST_F(PeerStore, FileNames) {
  EXPECT_EQ(PeerConfig::path("123456789").filename(), "123456789.toml");
  EXPECT_EQ(PeerConfig::path("192.168.1.5").filename(), "192.168.1.5.toml");
  EXPECT_EQ(PeerConfig::path("10.0.0.5:21118").filename(), "base64_MTAuMC4wLjU6MjExMTg=.toml");
  // Bytes whose standard base64 holds "/" get the URL-safe alphabet.
  const std::string id = "?>?";  // standard base64: "Pz4/"
  auto stem = peer_file_stem(id);
  ASSERT_TRUE(stem.has_value());
  EXPECT_EQ(*stem, "base64_Pz4_");
  EXPECT_EQ(peer_id_from_stem("base64_Pz4_"), id);
  EXPECT_EQ(peer_id_from_stem("base64_Pz4/"), id);  // written by an older version
  EXPECT_EQ(peer_id_from_stem("base64_!!"), "");
  EXPECT_FALSE(peer_file_stem(std::string("a\0b", 3)).has_value());
  EXPECT_FALSE(peer_file_stem(std::string(203, 'a')).has_value());
  EXPECT_TRUE(peer_file_stem(std::string(202, 'a')).has_value());
  EXPECT_TRUE(PeerConfig::path(std::string(203, 'a')).empty());
}

// An id is either refused up front or stored, listed and reported; never
// accepted and then failing at the file system's 255-byte name limit (the
// temporary name of a store is longer than the final one).
TEST_F(PeerStore, EveryAcceptedIdIsStoredAndListed) {
  auto colon_id = [](size_t n) { return "1:" + std::string(n - 2, '9'); };
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(202, 'a'), true}, {std::string(203, 'a'), false}, {colon_id(144), true},
      {colon_id(145), false},        {colon_id(180), false},         {colon_id(200), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    PeerConfig p = PeerConfig::load(c.id);
    p.info.platform = "Linux";
    EXPECT_EQ(PeerConfig::store(p, c.id).ok(), c.accepted);
    EXPECT_EQ(main_get_new_stored_peers(), c.accepted ? std::vector<std::string>{c.id} : std::vector<std::string>{});
    auto listed = PeerConfig::peers(std::vector<std::string>{c.id});
    ASSERT_EQ(listed.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(listed[0].config.info.platform, "Linux");
    }
  }
  EXPECT_EQ(PeerConfig::peers_files(std::nullopt).size(), 2u);
}

// A secret that sealing would write as the empty text refuses the store; the
// file keeps what it had.
TEST_F(PeerStore, SecretsOverTheSealLimitAreRefused) {
  PeerConfig kept = PeerConfig::load("p3");
  kept.password = {'o', 'k'};
  kept.options["os-password"] = "fine";
  ASSERT_TRUE(PeerConfig::store(kept, "p3").ok());
  (void)main_get_new_stored_peers();
  const std::string before = read_file(PeerConfig::path("p3"));
  struct Case {
    const char* name;
    std::function<void(PeerConfig&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"password", [](PeerConfig& c) { c.password.assign(129, 'p'); }, "The peer password is longer than 128 bytes"},
      {"os-password", [](PeerConfig& c) { c.options["os-password"] = std::string(129, 'p'); },
       "The os-password is longer than 128 characters"},
      {"rdp_password", [](PeerConfig& c) { c.options["rdp_password"] = std::string(129, 'p'); },
       "The rdp_password is longer than 128 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kmr_common::log::ScopedCapture logs;
    PeerConfig changed = kept;
    c.change(changed);
    auto st = PeerConfig::store(changed, "p3");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(logs.count(std::string("Refusing to store peer config: ") + c.error), 1u);
    EXPECT_EQ(read_file(PeerConfig::path("p3")), before);
    EXPECT_TRUE(main_get_new_stored_peers().empty());
  }
  // At the limit (multi-byte characters count once) the secret is kept.
  PeerConfig at_limit = kept;
  at_limit.password.assign(128, 'p');
  std::string long_text;
  for (int i = 0; i < 128; ++i) long_text += "\xc3\xa9";
  at_limit.options["os-password"] = long_text;
  ASSERT_TRUE(PeerConfig::store(at_limit, "p3").ok());
  PeerConfig back = PeerConfig::load("p3");
  EXPECT_EQ(back.password, at_limit.password);
  EXPECT_EQ(back.options.at("os-password"), long_text);
}

TEST_F(PeerStore, StoreLoadAndList) {
  PeerConfig c = PeerConfig::load("10.0.0.5:21118");
  c.info.platform = "Linux";
  ASSERT_TRUE(PeerConfig::store(c, "10.0.0.5:21118").ok());
  EXPECT_TRUE(std::filesystem::exists(folder() / "peers" / "base64_MTAuMC4wLjU6MjExMTg=.toml"));
  EXPECT_TRUE(PeerConfig::exists("10.0.0.5:21118"));
  auto listed = PeerConfig::peers(std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "10.0.0.5:21118");
  EXPECT_EQ(main_get_new_stored_peers(), std::vector<std::string>{"10.0.0.5:21118"});
  EXPECT_TRUE(main_get_new_stored_peers().empty());
  EXPECT_TRUE(PeerConfig::peers(std::vector<std::string>{}).empty());

  EXPECT_FALSE(PeerConfig::store(c, std::string(203, 'x')).ok());  // refused, nothing written
  EXPECT_TRUE(main_get_new_stored_peers().empty());
  PeerConfig::remove("10.0.0.5:21118");
  PeerConfig::remove("never-stored");
  EXPECT_FALSE(PeerConfig::exists("10.0.0.5:21118"));
}

TEST_F(PeerStore, OlderStandardAlphabetFileStaysInUse) {
  const std::string id = "aa>a";  // standard base64 "YWE+YQ==", URL-safe "YWE-YQ=="
  write_file(folder() / "peers" / "base64_YWE+YQ==.toml", "[info]\nplatform = 'Mac OS'\n");
  auto listed = PeerConfig::peers(std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].config.info.platform, "Mac OS");
  EXPECT_TRUE(PeerConfig::exists(id));
  PeerConfig::remove(id);
  EXPECT_FALSE(PeerConfig::exists(id));
}

TEST_F(PeerStore, ListingSkipsButNeverDeletes) {
  const auto peers = folder() / "peers";
  write_file(peers / "a.toml", "[info]\nplatform = ''\n");
  write_file(peers / "b.toml", "[info]\nplatform = 'Linux'\n");
  write_file(peers / "c.txt", "");
  write_file(peers / "base64_!!.toml", "[info]\nplatform = 'Linux'\n");
  std::filesystem::create_directories(peers / "d.toml");
  auto files = PeerConfig::peers_files(std::nullopt);
  EXPECT_EQ(files.size(), 3u);
  auto listed = PeerConfig::peers(std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "b");
  EXPECT_TRUE(std::filesystem::exists(peers / "a.toml"));
  EXPECT_TRUE(std::filesystem::exists(peers / "base64_!!.toml"));
}

TEST_F(PeerStore, BatchesOfAHundred) {
  for (int i = 0; i < 250; ++i) {
    write_file(folder() / "peers" / (std::to_string(1000 + i) + ".toml"), "[info]\nplatform = 'Linux'\n");
  }
  auto listing = PeerConfig::peers_files(std::nullopt);
  ASSERT_EQ(listing.size(), 250u);
  auto [first, next] = PeerConfig::batch_peers(listing, 0, std::nullopt);
  EXPECT_EQ(first.size(), 100u);
  EXPECT_EQ(next, 100u);
  auto [last, end] = PeerConfig::batch_peers(listing, 200, std::nullopt);
  EXPECT_EQ(last.size(), 50u);
  EXPECT_EQ(end, 250u);
  EXPECT_EQ(PeerConfig::batch_peers(listing, 250, std::nullopt).second, 0u);
  EXPECT_EQ(PeerConfig::batch_peers(listing, 10, 5).second, 10u);
}

TEST_F(PeerStore, SecretsAreSealedOnDiskAndPlainInMemory) {
  write_file(PeerConfig::path("p1"), "password = [104, 105]\n[options]\nos-password = 'clear'\n");
  PeerConfig c = PeerConfig::load("p1");
  EXPECT_EQ(c.password, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(c.options.at("os-password"), "clear");
  auto raw = PeerConfig::load_raw(PeerConfig::path("p1"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->options.at("os-password").substr(0, 2), "00");
  EXPECT_TRUE(password_security::looks_sealed(raw->password));
}

TEST_F(PeerStore, CredentialSurvivesOrdinaryStores) {
  ASSERT_TRUE(peer_trusted_device_store("p2", "cred", {"u", "h", "Linux"}).ok());
  EXPECT_EQ(peer_trusted_device_load("p2").value(), "cred");
  PeerConfig c = PeerConfig::load("p2");
  EXPECT_TRUE(c.trusted_device_v2.empty());
  c.trusted_device_v2 = "forged";
  c.view_style = "adaptive";
  ASSERT_TRUE(PeerConfig::store(c, "p2").ok());
  EXPECT_EQ(peer_trusted_device_load("p2").value(), "cred");
  EXPECT_EQ(PeerConfig::load("p2").view_style, "adaptive");
  EXPECT_EQ(PeerConfig::load("p2").info.platform, "Linux");

  write_file(PeerConfig::path("p2"), "not toml [");
  EXPECT_EQ(peer_trusted_device_load("p2").error(), "Invalid configuration file");
  kmr_common::log::ScopedCapture logs;
  EXPECT_TRUE(PeerConfig::store(c, "p2").ok());
  EXPECT_TRUE(PeerConfig::store(c, "p2").ok());
  EXPECT_EQ(logs.count("Invalid configuration file; saving settings without trust credentials"), 1u);
  EXPECT_EQ(peer_trusted_device_load("p2").value(), "");
}

// One gate for the text, whichever store logs it: the second site's line in
// the same 30 seconds is held back and counted into the next one.
TEST_F(PeerStore, InvalidFileWarningIsOneGateWithTheSecondRecord) {
  const std::string line = "Invalid configuration file; saving settings without trust credentials";
  kmr_common::log::ScopedCapture logs;
  auto both_stores = [&](int nat_type) {
    write_file(second_file(), "not toml [");
    write_file(PeerConfig::path("p4"), "not toml [");
    Config::set_nat_type(nat_type);
    EXPECT_TRUE(PeerConfig::store(PeerConfig::default_config(), "p4").ok());
  };
  both_stores(1);
  EXPECT_EQ(logs.count(line), 1u);
  clock_.advance(std::chrono::seconds(30));
  both_stores(2);
  EXPECT_EQ(logs.count(line), 2u);
  EXPECT_EQ(logs.count(line + " (x2)"), 1u);
}

TEST_F(PeerStore, PeerSyncJsonIsCompact) {
  const std::string j = main_get_peer_sync("nobody");
  EXPECT_EQ(j.find_first_of(" \n"), std::string::npos) << j;
  auto parsed = nlohmann::ordered_json::parse(j);
  EXPECT_EQ(parsed.begin().key(), "password");
  EXPECT_EQ(parsed["options"].size(), 6u);
  EXPECT_EQ(parsed["options"]["codec-preference"], "auto");
  EXPECT_EQ(parsed["info"].dump(), R"({"username":"","hostname":"","platform":""})");
  EXPECT_EQ(parsed["transfer"].dump(), R"({"write_jobs":[],"read_jobs":[]})");
  EXPECT_FALSE(parsed.contains("trusted_device_v2"));
}

}  // namespace
}  // namespace kmr_common::config
