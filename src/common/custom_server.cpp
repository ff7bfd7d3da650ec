#include "common/custom_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "common/json_strict.hpp"
#include "common/signed_text.hpp"
#include "common/text.hpp"

namespace marivolte::common {

// Each deployment builds in its own key; this one belongs to the default build.
const std::string_view kCustomServerKey = "5Qbwsde3unUcJBtrx9ZkvUmwFNoExHzpryHuPUdqlWM=";

namespace {

std::string ascii_lower_copy(std::string_view s) { return ascii_lower(s); }

}  // namespace

kmr_common::Result<CustomServer> parse_custom_server_json(std::string_view text) {
  KMR_TRY_ASSIGN(auto j, parse_strict_value(text));
  CustomServer cs;
  // The declared order, which the array form follows.
  const std::pair<const char*, std::string*> fields[] = {{"key", &cs.key}, {"host", &cs.host}, {"api", &cs.api},
                                                         {"relay", &cs.relay}};
  auto take = [](const nlohmann::json& v, const char* name, std::string* field) -> kmr_common::Status {
    if (!v.is_string()) return kmr_common::make_error(std::string("invalid type of server settings field ") + name);
    *field = v.get<std::string>();
    return kmr_common::ok_status();
  };
  if (j.is_array()) {
    if (j.size() != 4) return kmr_common::make_error("invalid length, expected struct CustomServer with 4 elements");
    for (size_t i = 0; i < 4; ++i) KMR_TRY(take(j[i], fields[i].first, fields[i].second));
    return cs;
  }
  if (!j.is_object()) return kmr_common::make_error("invalid type, expected struct CustomServer");
  for (auto [name, field] : fields) {
    auto it = j.find(name);
    if (it == j.end()) continue;
    KMR_TRY(take(*it, name, field));
  }
  return cs;
}

kmr_common::Result<CustomServer> get_custom_server_from_config_string(std::string_view text,
                                                                      std::string_view key_b64) {
  std::string rev(text.rbegin(), text.rend());
  auto bytes = base64_decode(rev, Base64Kind::kUrlSafeNoPadding);
  if (!bytes) bytes = base64_decode(rev, Base64Kind::kUrlSafe);
  if (!bytes) return kmr_common::make_error(bytes.error());
  const std::string_view as_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto cs = parse_custom_server_json(as_text)) return cs;
  auto key = base64_decode(key_b64, Base64Kind::kStandard);
  if (!key) return kmr_common::make_error("sign:verify failed");
  auto opened = open_signed(*bytes, *key);
  if (!opened) return kmr_common::make_error(opened.error());
  return parse_custom_server_json(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
}

kmr_common::Result<CustomServer> get_custom_server_from_string(std::string_view text_in, std::string_view key_b64) {
  std::string s(text_in);
  {
    const std::string l = ascii_lower_copy(s);
    if (l.ends_with(".exe.exe")) s.resize(s.size() - 8);
    else if (l.ends_with(".exe")) s.resize(s.size() - 4);
  }
  const std::string lower = ascii_lower_copy(s);
  if (auto pos = lower.find("host="); pos != std::string::npos) {
    CustomServer cs;
    for (const auto& item : split(std::string_view(s).substr(pos), ",")) {
      const std::string l = ascii_lower_copy(item);
      if (l.starts_with("host=") && item.size() >= 5) cs.host = item.substr(5);
      else if (l.starts_with("key=") && item.size() >= 4) cs.key = item.substr(4);
      else if (l.starts_with("api=") && item.size() >= 4) cs.api = item.substr(4);
      else if (l.starts_with("relay=") && item.size() >= 6) cs.relay = item.substr(6);
    }
    return cs;
  }
  replace_all(s, "-licensed---", "--");
  replace_all(s, "-licensed--", "--");
  replace_all(s, "-licensed-", "--");
  for (const auto& part : split(s, "--")) {
    if (auto cs = get_custom_server_from_config_string(trim(part), key_b64)) return cs;
    if (part.find('(') != std::string::npos) {
      for (const auto& sub : split(part, "(")) {
        if (auto cs = get_custom_server_from_config_string(trim(sub), key_b64)) return cs;
      }
    }
  }
  return kmr_common::make_error("Failed to parse");
}

std::string custom_server_settings_text(const CustomServer& cs) {
  nlohmann::ordered_json j;
  j["host"] = cs.host;
  j["relay"] = cs.relay;
  j["api"] = cs.api;
  j["key"] = cs.key;
  const std::string json = j.dump();
  std::string b64 = base64_encode(std::vector<uint8_t>(json.begin(), json.end()), Base64Kind::kUrlSafe);
  std::reverse(b64.begin(), b64.end());
  return b64;
}

kmr_common::Result<CustomServer> custom_server_from_settings_text(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      it = it->is_null() ? j.erase(it) : std::next(it);
    }
    return parse_custom_server_json(j.dump());
  }
  std::string s(text);
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return get_custom_server_from_config_string(s);
}

}  // namespace marivolte::common
