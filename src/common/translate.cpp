#include "common/translate.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/settings_maps.hpp"

namespace marivolte::common {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;
using Pair = std::pair<std::string_view, std::string_view>;

// Identifier-like keys need an English entry; English sentences stand for themselves.
constexpr Pair kEn[] = {
    {"desk_tip", "Your desktop can be accessed with this ID and password."},
    {"connecting_status", "Connecting to the Veltrano network..."},
    {"not_ready_status", "Not ready. Please check your connection"},
    {"one-way-file-transfer-tip", "One-way file transfer is enabled on the controlled side."},
    {"powered_by_me", "Powered by Veltrano"},
};
constexpr Pair kDe[] = {
    {"Updated successfully!", "Erfolgreich aktualisiert!"},
    {"Requires at least {} characters", "Erfordert mindestens {} Zeichen"},
    {"connecting_status", "Verbindung zum Veltrano-Netzwerk wird hergestellt..."},
};
constexpr Pair kFr[] = {
    {"Updated successfully!", "Mis à jour avec succès !"},
    {"Requires at least {} characters", "Nécessite au moins {} caractères"},
};
constexpr Pair kPtBr[] = {
    {"Updated successfully!", "Atualizado com sucesso!"},
};
constexpr Pair kZhCn[] = {
    {"Updated successfully!", "更新成功！"},
};
constexpr Pair kZhTw[] = {
    {"Updated successfully!", "更新成功！"},
};

template <size_t N>
Table make_table(const Pair (&pairs)[N]) {
  Table t;
  for (const auto& [k, v] : pairs) t.emplace(std::string(k), std::string(v));
  return t;
}

const Table& en_table() {
  static const Table t = make_table(kEn);
  return t;
}

constexpr std::array<std::string_view, 51> kTwoLetter = {
    "ar", "az", "be", "bg", "br", "ca", "cs", "da", "de", "el", "eo", "es", "et", "eu", "fa", "fi", "fr",
    "ge", "gl", "gu", "he", "hi", "hr", "hu", "id", "it", "ja", "ko", "kz", "lt", "lv", "ml", "nb", "nl",
    "pl", "pt", "ro", "ru", "sc", "sk", "sl", "sq", "sr", "sv", "ta", "th", "tr", "uk", "ur", "vi", "en"};

// The table of a language; languages without entries here share the empty one
// and fall back to English per key.
const Table& table_for(std::string_view lang) {
  static const Table de = make_table(kDe), fr = make_table(kFr), pt_br = make_table(kPtBr),
                     zh_cn = make_table(kZhCn), zh_tw = make_table(kZhTw), empty;
  if (lang == "pt" || lang == "br" || lang == "pt-br") return pt_br;
  if (lang == "de") return de;
  if (lang == "fr") return fr;
  if (lang == "zh-cn") return zh_cn;
  if (lang == "zh-tw") return zh_tw;
  if (lang == "pt-pt") return empty;
  if (lang.size() == 2 && std::find(kTwoLetter.begin(), kTwoLetter.end(), lang) != kTwoLetter.end()) return empty;
  return en_table();
}

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }


std::string lang_option() { return kmr_common::config::LocalConfig::get_option("lang"); }

constexpr std::string_view kBase = "Veltrano";
constexpr std::string_view kMarker = "#A-P-P-N-A-M-E#";

// The first "{...}" whose body holds no line break (what an ECMAScript
// "\{(.*?)\}" finds), scanned by hand: keys may come from a peer and a
// backtracking matcher recurses once per character.
std::optional<std::pair<size_t, size_t>> find_placeholder(std::string_view key) {
  size_t open = key.find('{');
  while (open != std::string_view::npos) {
    const size_t end = key.find_first_of("}\n\r", open + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (key[end] == '}') return std::pair{open, end};
    open = key.find('{', end);
  }
  return std::nullopt;
}

}  // namespace

std::string language_for_locale(std::string_view locale_in) {
  const std::string locale = utf8_lower(locale_in);
  if (locale.starts_with("zh")) {
    std::string lang = contains(locale, "tw") ? "zh-tw" : "zh-cn";
    if (!contains(locale, "hans") && (contains(locale, "hk") || contains(locale, "mo") || contains(locale, "hant")))
      lang = "zh-tw";
    return lang;
  }
  if (locale.starts_with("pt")) {
    if (locale == "pt") return "pt-br";
    if (locale.size() == 3 || locale.size() == 4) return "pt-pt";
    if (locale.starts_with("pt-br") || locale.starts_with("pt_br")) return "pt-br";
    return "pt-pt";
  }
  std::string lang = locale.substr(0, locale.find('-'));
  lang = lang.substr(0, lang.find('_'));
  if (lang.size() == 2) {
    if (lang == "kk") return "kz";
    if (lang == "ka") return "ge";
    if (lang == "iw") return "he";
    if (lang == "in") return "id";
    if (lang == "no" || lang == "nn") return "nb";
  }
  return lang;
}

std::string finish_translation(std::string text, const std::optional<std::string>& value, std::string_view key) {
  if (value) replace_all(text, "{}", *value);
  const std::string app = kmr_common::config::APP_NAME().get();
  if (app == kBase) return text;
  if (!contains(text, kBase)) return text;
  if (key.starts_with("upgrade_veltrano_server_pro") || key == "powered_by_me") return text;
  if (!contains(app, kBase)) {
    replace_all(text, kBase, app);
    return text;
  }
  // A name that extends the base name must not be expanded twice.
  if (contains(text, kMarker)) return text;
  replace_all(text, app, kMarker);
  replace_all(text, kBase, app);
  replace_all(text, kMarker, app);
  return text;
}

std::string translate_locale(std::string_view key, std::string_view locale) {
  std::string lang = utf8_lower(lang_option());
  if (lang.empty()) lang = language_for_locale(locale);
  const Table& table = table_for(lang);

  std::optional<std::string> value;
  std::string lookup(key);
  if (auto p = find_placeholder(key)) {
    value = std::string(key.substr(p->first + 1, p->second - p->first - 1));
    lookup = std::string(key.substr(0, p->first)) + "{}" + std::string(key.substr(p->second + 1));
  }
  std::string text;
  if (auto it = table.find(lookup); it != table.end() && !it->second.empty()) {
    text = it->second;
  } else if (auto e = en_table().find(lookup); e != en_table().end() && !e->second.empty()) {
    text = e->second;
  } else {
    text = lookup;
  }
  return finish_translation(std::move(text), value, key);
}

std::string system_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string s(v);
    s = s.substr(0, s.find('.'));
    if (s == "C" || s == "POSIX") return {};
    return s;
  }
  return {};
}

std::string translate_sys_locale(std::string_view key) { return translate_locale(key, system_locale()); }

}  // namespace marivolte::common
