#include "common/custom_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "common/api_url.hpp"
#include "common/option_snapshot.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/testing.hpp"
#include "kmr_common/config/user_default.hpp"
#include "kmr_common/log/log.hpp"
#include "sign_helper.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::common {
namespace {

namespace fs = std::filesystem;
using namespace kmr_common::config;

class CustomClientTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_settings_maps(); }
  std::string signed_text(std::string_view payload) const {
    return base64_encode(signer.sign(payload), Base64Kind::kStandard);
  }
  test::TestSigner signer;
};

TEST_F(CustomClientTest, ScopeListsHaveTheirSizesAndFirstKeys) {
  EXPECT_EQ(display_setting_keys().size(), 30u);
  EXPECT_EQ(local_setting_keys().size(), 50u);
  EXPECT_EQ(main_setting_keys().size(), 64u);
  EXPECT_EQ(builtin_setting_keys().size(), 51u);
  EXPECT_EQ(display_setting_keys()[0], "view_only");
  EXPECT_EQ(local_setting_keys()[1], "lang");
  EXPECT_EQ(main_setting_keys()[0], "access-mode");
  EXPECT_EQ(builtin_setting_keys()[2], "preset-device-group-name");
  for (auto list : {display_setting_keys(), local_setting_keys(), main_setting_keys(), builtin_setting_keys()}) {
    EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), list.size());
  }
}

TEST_F(CustomClientTest, SignedConfigurationAppliesNameAndOptions) {
  read_custom_client(signed_text(R"({"app-name":"Foo",
      "default-settings":{"view-only":"Y","enable-keyboard":1,"theme":"dark"},
      "override-settings":{"my_key":"x","disable-settings":"Y","enable-clipboard":"N"}})"),
                     signer.public_b64());
  EXPECT_EQ(APP_NAME().get(), "Foo");
  EXPECT_TRUE(is_custom_app_name());
  EXPECT_EQ(view_settings_default_map().get_or_empty("view_only"), "Y");
  EXPECT_FALSE(settings_default_map().contains("view-only"));
  EXPECT_FALSE(settings_default_map().contains("enable-keyboard"));
  EXPECT_EQ(local_settings_default_map().get_or_empty("theme"), "dark");
  for (auto* m : {&settings_override_map(), &view_settings_override_map(), &local_settings_override_map(),
                  &builtin_settings_map()}) {
    EXPECT_EQ(m->get_or_empty("my-key"), "x");
    EXPECT_EQ(m->get_or_empty("my_key"), "x");
  }
  EXPECT_EQ(get_builtin_setting("disable-settings"), "Y");
  EXPECT_EQ(settings_override_map().get_or_empty("enable-clipboard"), "N");
  // Spelt as the list spells it, "view_only" is in no lookup: an unlisted key in every map.
  custom_client_config_apply(nlohmann::json{{"view_only", "Z"}}, false);
  EXPECT_EQ(settings_default_map().get_or_empty("view-only"), "Z");
  EXPECT_EQ(view_settings_default_map().get_or_empty("view_only"), "Z");
}

// Every listed key, overridden, reads back through the getter of each scope
// that lists it; the two production readers the issue was seen on included.
TEST_F(CustomClientTest, EveryOverrideReadsBackThroughEachScopesGetter) {
  char tmpl[] = "/tmp/custom-client-home-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  ::marivolte::testing::ScopedEnv env({{"HOME", home.string()}});
  kmr_common::config::testing::reset_process_state();
  struct Scope {
    const char* name;
    std::span<const std::string_view> keys;
    std::function<std::string(std::string_view)> get;
  };
  const Scope scopes[] = {
      // Layered as the display settings read it, before their per-key value checks.
      {"display", display_setting_keys(),
       [](std::string_view k) { return UserDefaultConfig::load().get_layered(k).value_or(""); }},
      {"local", local_setting_keys(), [](std::string_view k) { return LocalConfig::get_option(k); }},
      {"main", main_setting_keys(), [](std::string_view k) { return Config::get_option(k); }},
      {"built-in", builtin_setting_keys(), [](std::string_view k) { return get_builtin_setting(k); }},
  };
  nlohmann::json overrides = nlohmann::json::object();
  auto dashed = [](std::string_view k) {
    std::string d(k);
    std::replace(d.begin(), d.end(), '_', '-');
    return d;
  };
  for (const Scope& sc : scopes) {
    for (std::string_view k : sc.keys) overrides[dashed(k)] = "v:" + dashed(k);
  }
  custom_client_config_apply(overrides, true);
  for (const Scope& sc : scopes) {
    for (std::string_view k : sc.keys) EXPECT_EQ(sc.get(k), "v:" + dashed(k)) << sc.name << " " << k;
  }
  custom_client_config_apply(nlohmann::json{{"allow-insecure-tls-fallback", "Y"}, {"allow-https-21114", "Y"}}, true);
  EXPECT_EQ(OptionSnapshot::take().allow_insecure_tls_fallback, "Y");
  EXPECT_EQ(get_api_server("https://api.example:21114", ""), "https://api.example:21114");
  env.restore();
  fs::remove_all(home);
}

TEST_F(CustomClientTest, EveryFailureIsLoggedAndChangesNothing) {
  test::TestSigner other;
  struct Case { std::string text; std::string key; const char* log; };
  const std::string good_payload = R"({"app-name":"Bar"})";
  for (const Case& c : {Case{base64_encode(other.sign(good_payload), Base64Kind::kStandard), signer.public_b64(),
                             "Failed to dec custom client config"},
                        Case{"%%%", signer.public_b64(), "Failed to decode custom client config"},
                        Case{signed_text(good_payload), "AAAA", "Failed to parse public key of custom client"},
                        Case{signed_text("[1,2]"), signer.public_b64(), "Failed to parse custom client config"}}) {
    kmr_common::log::ScopedCapture cap;
    read_custom_client(c.text, c.key);
    EXPECT_TRUE(cap.contains(c.log)) << c.log;
    EXPECT_EQ(APP_NAME().get(), "Veltrano");
    EXPECT_FALSE(is_custom_app_name());
  }
}

TEST_F(CustomClientTest, FileBesideTheExecutable) {
  char tmpl[] = "/tmp/custom-client-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "veltrano");
  {
    kmr_common::log::ScopedCapture cap;
    read_custom_client_file(root / "bin" / "veltrano", signer.public_b64());  // no file: silent
    EXPECT_TRUE(cap.lines().empty());
  }
  std::ofstream(root / "share" / "veltrano" / "custom.txt") << "\n  " << signed_text(R"({"app-name":"Baz"})") << "\n";
  read_custom_client_file(root / "bin" / "veltrano", signer.public_b64());
  EXPECT_EQ(APP_NAME().get(), "Baz");
  fs::remove_all(root);
}

// The top-level texts are the build's fixed settings; the edition reads the
// same through the hard and the built-in settings, wherever the configuration
// put it, the top-level value first.
TEST_F(CustomClientTest, TopLevelTextsAreTheHardSettingsAndTheEditionReadsAlikeBothWays) {
  struct Case {
    const char* payload;
    std::string edition;
    bool incoming, outgoing;
  };
  const Case cases[] = {
      {R"({"conn-type":"incoming"})", "incoming", true, false},
      {R"({"override-settings":{"conn-type":"outgoing"}})", "outgoing", false, true},
      {R"({"default-settings":{"conn-type":"incoming"}})", "incoming", true, false},
      {R"({"conn-type":"outgoing","override-settings":{"conn-type":"incoming"}})", "outgoing", false, true},
      {R"({"conn-type":"Incoming"})", "Incoming", false, false},
      {R"({"app-name":"Foo"})", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    reset_settings_maps();
    read_custom_client(signed_text(c.payload), signer.public_b64());
    EXPECT_EQ(hard_settings_map().get_or_empty("conn-type"), c.edition);
    EXPECT_EQ(get_builtin_setting("conn-type"), c.edition);
    EXPECT_EQ(is_incoming_only(), c.incoming);
    EXPECT_EQ(is_outgoing_only(), c.outgoing);
  }
  reset_settings_maps();
  read_custom_client(signed_text(R"({"app-name":"Foo","password":"pre-set 1","salt":"","disable-ab":"Y",
      "disable-settings":1,"default-settings":{"theme":"dark"},"override-settings":{"lang":"de"}})"),
                     signer.public_b64());
  EXPECT_EQ(hard_settings_map().snapshot(),
            (SettingsMap{{"disable-ab", "Y"}, {"password", "pre-set 1"}, {"salt", ""}}));
  EXPECT_EQ(Config::get_preset_password(), (std::pair<std::string, std::string>{"pre-set 1", ""}));
  EXPECT_TRUE(is_hard_option_on("disable-ab"));
}

}  // namespace
}  // namespace marivolte::common
