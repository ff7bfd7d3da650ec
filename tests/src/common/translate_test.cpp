#include "common/translate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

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
  // Keys shown as labels read as words.
  EXPECT_EQ(translate_locale("ScrollAuto", "fr"), "Scroll with the pointer");
  EXPECT_EQ(translate_locale("ScrollEdge", ""), "Scroll at the edges");
  EXPECT_EQ(translate_locale("Updated successfully!", "xx"), "Updated successfully!");
}

// The home window's line for an unreachable ID server says what an address
// looks like and what the other side must do first.
TEST_F(TranslateTest, TheUnreachableIdServerLineSaysHowToDialByAddress) {
  const std::string line = translate_locale("id_server_unreachable_status", "en");
  for (const char* part : {"HOST:PORT", "an IP", "turns on direct IP access"})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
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


// The guard below: identifier-like string literals that our sources hand to the
// lookup. A key found nowhere is shown raw, so each needs an English text.
//
// Covered call forms (a literal bare or wrapped in QStringLiteral and the like):
// - anywhere in the arguments of translate, translateText, translate_locale,
//   translate_sys_locale and toast (ternaries pick between literal keys);
// - the text argument of msgbox(type, title, text, link), msgBox(engine, tag,
//   type, title, text, ...), MessageBoxView{type, title, text},
//   msgboxContent(engine, type, title, text), simpleDialog(engine, type, title,
//   text, ...), showDialog(engine, tag, title, text, ...) and HelpCard{title,
//   text, ...};
// - any literal ending in _tip, -tip or _tooltip, the keys that travel through
//   tables (empty-list messages, whitelist hints, option labels, core answers).
// Keys built at run time ("{" + app + "}-to-update-tip") are not seen.
namespace fs = std::filesystem;

// The top-level arguments of the call whose opening bracket is at `open`;
// string and character literals are skipped whole.
std::vector<std::string> split_args(const std::string& src, size_t open) {
  std::vector<std::string> args(1);
  int depth = 0;
  for (size_t i = open; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '"' || c == '\'') {
      const size_t start = i;
      for (++i; i < src.size() && src[i] != c; ++i)
        if (src[i] == '\\') ++i;
      if (depth > 0) args.back() += src.substr(start, i - start + 1);
      continue;
    }
    if (c == '(' || c == '{' || c == '[') {
      if (depth++ == 0) continue;
    } else if (c == ')' || c == '}' || c == ']') {
      if (--depth == 0) return args;
    } else if (c == ',' && depth == 1) {
      args.emplace_back();
      continue;
    }
    args.back() += c;
  }
  return {};
}

// The identifier-like literals of a text. Matching the key's own characters
// between quotes needs no pairing of quotes, so keys inside raw JSON strings
// are found too.
std::vector<std::string> literals(const std::string& text) {
  static const std::regex re(R"re("([a-z0-9]+(?:[_-](?:[a-z0-9]+|\{[^}"\n]*\}))+)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// Identifier-like keys of one source text, by the forms listed above.
std::set<std::string> keys_in(const std::string& src) {
  struct Form { const char* name; int text_arg; };  // -1: any argument
  static const Form kForms[] = {{"translate", -1}, {"translateText", -1}, {"translate_locale", -1},
                                {"translate_sys_locale", -1}, {"toast", -1}, {"msgbox", 2}, {"msgBox", 4},
                                {"MessageBoxView", 2}, {"msgboxContent", 3}, {"simpleDialog", 3},
                                {"showDialog", 3}, {"HelpCard", 1}};
  std::set<std::string> out;
  for (const Form& f : kForms) {
    if (src.find(f.name) == std::string::npos) continue;
    const std::regex call(std::string(R"((?:^|[^A-Za-z0-9_]))") + f.name + R"(\s*[({])");
    for (std::sregex_iterator it(src.begin(), src.end(), call), end; it != end; ++it) {
      const size_t open = static_cast<size_t>(it->position() + it->length() - 1);
      const auto args = split_args(src, open);
      for (int i = 0; i < static_cast<int>(args.size()); ++i) {
        if (f.text_arg >= 0 && i != f.text_arg) continue;
        for (const auto& l : literals(args[static_cast<size_t>(i)])) out.insert(l);
      }
    }
  }
  // Names that end like a tip but are an object name or an option key.
  static const std::set<std::string> kNotKeys = {"home-tip", "setup-server-tip",
                                                 "disable-change-permanent-password-tip"};
  for (const auto& l : literals(src))
    if ((l.ends_with("_tip") || l.ends_with("-tip") || l.ends_with("_tooltip")) && !kNotKeys.contains(l)) out.insert(l);
  return out;
}

// What the lookup shows for a key that no table holds.
std::string shown_raw(const std::string& key) {
  static const std::regex re(R"(\{([^}\n\r]*)\})");
  std::smatch m;
  if (!std::regex_search(key, m, re)) return finish_translation(key, std::nullopt, key);
  return finish_translation(m.prefix().str() + "{}" + m.suffix().str(), m[1].str(), key);
}

TEST(TranslateKeyScan, FindsTheCoveredCallForms) {
  struct Case { const char* code; std::set<std::string> keys; };
  const Case cases[] = {
      {R"(translate(engine_, QStringLiteral("empty_recent_tip")))", {"empty_recent_tip"}},
      {R"(translate(*e, on ? "password-hidden-tip" : "x_y"))", {"password-hidden-tip", "x_y"}},
      {R"(translate(e, "Plain sentence") + translate_sys_locale("a_b"))", {"a_b"}},
      {R"(translate(e, "rel-mouse-exit-{Cmd+G}-tip"))", {"rel-mouse-exit-{Cmd+G}-tip"}},
      {R"(msgBox(engine, tag, "custom-nocancel-info", "Prompt", "no_audio_x", link, d);)", {"no_audio_x"}},
      {R"(session_->msgbox("error", f("a,b"), "view_camera_x", "");)", {"view_camera_x"}},
      {R"(HelpCard{QStringLiteral("Permissions"), QStringLiteral("config_acc"), QStringLiteral("Configure")})",
       {"config_acc"}},
      {R"(setObjectName("peer-card"); call("session_add_job", {id});)", {}},
      {R"(return "empty_lan_tip"; setObjectName("home-tip");)", {"empty_lan_tip"}},
      {R"(translate(e, "unterminated)", {}},
      {R"x(return R"([["Input source 1","input_source_1_tip"]])";)x", {"input_source_1_tip"}},
      {R"(translate(e, "{" + app + "}-to-update-tip"))", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_in(c.code), c.keys) << c.code;
}

TEST_F(TranslateTest, EveryKeyOurSourcesTranslateHasEnglishText) {
  const fs::path root = VELTRANO_SOURCE_DIR;
  std::set<std::string> missing;
  size_t seen = 0;
  for (const char* dir : {"ui", "host", "src", "libs"}) {
    if (!fs::exists(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      std::ifstream f(e.path(), std::ios::binary);
      const std::string src((std::istreambuf_iterator<char>(f)), {});
      for (const auto& key : keys_in(src)) {
        ++seen;
        if (translate_locale(key, "en") == shown_raw(key))
          missing.insert(key + "  (" + fs::relative(e.path(), root).string() + ")");
      }
    }
  }
  EXPECT_GT(seen, 50u) << "the scan found almost nothing; did the call forms change?";
  std::string list;
  for (const auto& m : missing) list += "  " + m + "\n";
  EXPECT_TRUE(missing.empty()) << "keys shown raw for want of an English text:\n" << list;
}

}  // namespace
}  // namespace marivolte::common
