#include "common/translate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/testing.hpp"

namespace marivolte::common {
namespace {

// The `lang` option is read from the local settings file: each test gets a home of its own.
class TranslateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/translate-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    kmr_common::config::testing::reset_process_state();
  }
  void TearDown() override {
    kmr_common::config::testing::reset_process_state();
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
};

TEST_F(TranslateTest, LanguageForLocale) {
  struct Case { const char* locale; const char* lang; };
  for (const Case& c : {Case{"zh-Hant-HK", "zh-tw"}, Case{"zh-Hans-HK", "zh-cn"}, Case{"zh-SG", "zh-cn"},
                        Case{"zh_TW", "zh-tw"}, Case{"zh-MO", "zh-tw"}, Case{"pt", "pt-br"}, Case{"pt-AO", "pt-pt"},
                        Case{"pt_BR", "pt-br"}, Case{"pt-BR-x", "pt-br"}, Case{"pt-PT", "pt-pt"},
                        Case{"nn-NO", "nb"}, Case{"no", "nb"}, Case{"iw-IL", "he"}, Case{"in_ID", "id"},
                        Case{"kk-KZ", "kz"}, Case{"ka", "ge"}, Case{"en-US", "en"}, Case{"de_DE", "de"},
                        Case{"xx", "xx"}, Case{"", ""}}) {
    EXPECT_EQ(language_for_locale(c.locale), c.lang) << c.locale;
  }
}

TEST_F(TranslateTest, LookupFallsBackToEnglishThenToTheKey) {
  EXPECT_EQ(translate_locale("Updated successfully!", "de-DE"), "Erfolgreich aktualisiert!");
  EXPECT_EQ(translate_locale("Updated successfully!", "pt"), "Atualizado com sucesso!");
  EXPECT_EQ(translate_locale("desk_tip", "de-DE"), "Your desktop can be accessed with this ID and password.");
  EXPECT_EQ(translate_locale("no such key anywhere", "fr"), "no such key anywhere");
  EXPECT_EQ(translate_locale("Updated successfully!", "xx"), "Updated successfully!");
}

TEST_F(TranslateTest, PlaceholderIsLookedUpAsBracesAndPutBack) {
  EXPECT_EQ(translate_locale("Requires at least {5} characters", "de"), "Erfordert mindestens 5 Zeichen");
  EXPECT_EQ(translate_locale("Requires at least {5} characters", "en"), "Requires at least 5 characters");
  EXPECT_EQ(translate_locale("Wait {3} s", "en"), "Wait 3 s");
  // The first braces whose body holds no line break; the rest stays as it is.
  EXPECT_EQ(translate_locale("a {b\nc} {5} {6}", "en"), "a {b\nc} 5 {6}");
  EXPECT_EQ(translate_locale("{ no end", "en"), "{ no end");
  // A key from a peer of a megabyte inside braces is one linear scan.
  const std::string huge = "Requires at least {" + std::string(1 << 20, '7') + "} characters";
  EXPECT_EQ(translate_locale(huge, "en"), "Requires at least " + std::string(1 << 20, '7') + " characters");
}

TEST_F(TranslateTest, LangOptionOverridesTheLocale) {
  kmr_common::config::local_settings_override_map().set("lang", "DE");
  EXPECT_EQ(translate_locale("Updated successfully!", "fr-FR"), "Erfolgreich aktualisiert!");
}

TEST_F(TranslateTest, ApplicationNameReplacesTheProductWord) {
  kmr_common::config::APP_NAME().set("Marivolte");
  EXPECT_EQ(translate_locale("connecting_status", "en"), "Connecting to the Marivolte network...");
  EXPECT_EQ(translate_locale("powered_by_me", "en"), "Powered by Veltrano");
  EXPECT_EQ(finish_translation("Veltrano!", std::nullopt, "upgrade_veltrano_server_pro_x"), "Veltrano!");
  // A name that extends the product word is not expanded twice.
  kmr_common::config::APP_NAME().set("VeltranoPro");
  EXPECT_EQ(finish_translation("Veltrano and VeltranoPro", std::nullopt, "k"), "VeltranoPro and VeltranoPro");
  EXPECT_EQ(finish_translation("x #A-P-P-N-A-M-E# Veltrano", std::nullopt, "k"), "x #A-P-P-N-A-M-E# Veltrano");
}

}  // namespace
}  // namespace marivolte::common
