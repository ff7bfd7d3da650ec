// Main options: three layers, what gets stored, truth values, fixed settings.
#include <gtest/gtest.h>

#include "config_fixture.hpp"

namespace kmr_common::config {
namespace {

class Options : public ConfigFixture {
 protected:
  // True when the second file was written since the last call.
  bool written() {
    ino_t now = inode(second_file());
    bool changed = now != last_;
    last_ = now;
    return changed;
  }
  std::map<std::string, std::string> stored() { return Config2::get().options; }
  ino_t last_ = 0;
};

TEST_F(Options, LookupTakesTheFirstLayerThatHoldsTheKey) {
  settings_override_map().replace({{"o", ""}, {"both", "override"}});
  settings_default_map().replace({{"o", "default"}, {"d", "default"}, {"both", "default"}});
  Config2 c;
  c.options = {{"o", "stored"}, {"s", ""}, {"both", "stored"}};
  Config2::set(c);
  struct Case {
    const char* key;
    const char* value;
  };
  for (auto [key, value] : {Case{"o", ""}, {"s", ""}, {"d", "default"}, {"both", "override"}, {"none", ""}}) {
    EXPECT_EQ(Config::get_option(key), value) << key;
  }
  auto merged = Config::get_options();
  EXPECT_EQ(merged.size(), 4u);
  for (const auto& [k, v] : merged) EXPECT_EQ(Config::get_option(k), v) << k;
}

TEST_F(Options, OnlyValuesTheLayersDoNotGiveAreStored) {
  settings_default_map().replace({{"enable-audio", "Y"}, {"theme", "dark"}});
  settings_override_map().replace({{"fixed", "1"}});

  Config::set_option("enable-audio", "Y");  // equals its default, never stored
  EXPECT_FALSE(written());
  Config::set_option("enable-audio", "N");
  EXPECT_TRUE(written());
  Config::set_option("enable-audio", "N");  // the same value twice: one write
  EXPECT_FALSE(written());
  Config::set_option("enable-audio", "Y");  // back to the default: removed
  EXPECT_TRUE(written());
  EXPECT_EQ(stored().count("enable-audio"), 0u);

  Config2 c = Config2::get();
  c.options["fixed"] = "old";
  Config2::set(c);
  written();
  Config::set_option("fixed", "2");  // overridden: the earlier stored value goes
  EXPECT_TRUE(written());
  EXPECT_EQ(stored().count("fixed"), 0u);
  Config::set_option("fixed", "3");
  EXPECT_FALSE(written());

  Config::set_option("theme", "");  // empty with a default: nothing stored, the default shows
  EXPECT_FALSE(written());
  EXPECT_EQ(Config::get_option("theme"), "dark");
  Config::set_option("plain", "v");
  Config::set_option("plain", "");
  EXPECT_EQ(stored().count("plain"), 0u);
}

TEST_F(Options, WholeMaps) {
  settings_default_map().replace({{"a", "1"}});
  settings_override_map().replace({{"b", "x"}});
  Config::set_options({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"c", "3"}}));
  written();
  Config::set_options({{"a", "1"}, {"c", "3"}});
  EXPECT_FALSE(written());

  Config::set_option("reg_recovery", "kept");
  Config::set_options_keeping({{"reg_recovery", "other"}, {"d", "4"}}, {"reg_recovery"});
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"d", "4"}, {"reg_recovery", "kept"}}));
  Config::set_options_keeping({{"d", "4"}}, {"reg_recovery"});
  EXPECT_EQ(stored().at("reg_recovery"), "kept");
  Config::set_option("reg_recovery", "");
  Config::set_options_keeping({{"reg_recovery", "sneaked"}}, {"reg_recovery"});
  EXPECT_EQ(stored().count("reg_recovery"), 0u);
}

TEST(OptionTruth, Table) {
  struct Case {
    const char* key;
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {"enable-keyboard", "", true},       {"enable-keyboard", "N", false},   {"enable-keyboard", "n", true},
      {"allow-websocket", "", false},      {"allow-websocket", "Y", true},    {"allow-websocket", "y", false},
      {"direct-server", "", false},        {"direct-server", "Y", true},      {"force-always-relay", "yes", false},
      {"stop-service", "Y", true},         {"other", "yes", true},            {"other", "N", false},
      {"other", "", true},                 {"other", "false", true},          {"direct-server-x", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(option2bool(c.key, c.value), c.on) << c.key << "=" << c.value;
}

TEST_F(Options, FixedSettingReaders) {
  EXPECT_FALSE(is_register_device_disabled());
  builtin_settings_map().set("register-device", "Y");
  EXPECT_FALSE(is_register_device_disabled());
  builtin_settings_map().set("register-device", "N");
  EXPECT_TRUE(is_register_device_disabled());
  builtin_settings_map().set("disable-change-id", "y");
  EXPECT_FALSE(is_disable_change_id());
  hard_settings_map().replace({{"conn-type", "incoming"}, {"disable-ab", "Y"}});
  EXPECT_TRUE(is_incoming_only());
  EXPECT_FALSE(is_outgoing_only());
  EXPECT_TRUE(is_hard_option_on("disable-ab"));
  EXPECT_FALSE(is_hard_option_on("disable-account"));
  settings_override_map().replace({{"allow-websocket", "Y"}});
  EXPECT_TRUE(use_websocket());
  EXPECT_TRUE(Config::get_bool_option("allow-websocket"));
  EXPECT_TRUE(Config::get_bool_option("enable-anything"));
}

}  // namespace
}  // namespace kmr_common::config
