#include "kmr_common/transport/webrtc/signalling.hpp"

#include <nlohmann/json.hpp>

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/password_security.hpp"

#include <array>
#include <set>
#include <vector>

namespace kmr_common::webrtc {

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lines split at LF, a CR before the LF removed; a last non-empty line without LF counts.
std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t lf = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (lf == std::string_view::npos) {
      if (!line.empty()) out.push_back(line);
      break;
    }
    out.push_back(line);
    start = lf + 1;
  }
  return out;
}

// Only white space may follow the one JSON value.
template <class J>
Result<J> parse_json(std::string_view text, typename J::parser_callback_t cb = nullptr) {
  try {
    return J::parse(text, cb, true, false);
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& v, std::string_view name) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return make_error("invalid type for " + std::string(name) + ": expected a text or null");
  return std::optional<std::string>{v.get<std::string>()};
}

}  // namespace

bool is_webrtc_endpoint(std::string_view target) {
  return target.size() > 8 && target.substr(0, 9) == kEndpointPrefix;
}

std::string make_endpoint(std::string_view type, std::string_view sdp, bool relay_only) {
  nlohmann::json j = nlohmann::json::object();  // std::map: keys come out sorted
  j["type"] = std::string(type);
  j["sdp"] = std::string(sdp);
  if (!relay_only) j["ice_policy"] = "all";
  return std::string(kEndpointPrefix) + config::base64_encode(as_bytes(j.dump()));
}

std::string strip_candidate_lines(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size() + 16);
  for (std::string_view line : sdp_lines(sdp)) {
    if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) continue;
    out.append(line);
    out += "\r\n";
  }
  return out;
}

std::string endpoint_from_description(const SessionDescription& d, bool relay_only) {
  return make_endpoint(d.type, strip_candidate_lines(d.sdp), relay_only);
}

Result<std::string> parse_endpoint(std::string_view endpoint) {
  if (!endpoint.starts_with(kEndpointPrefix)) return make_error("Invalid WebRTC endpoint format");
  if (endpoint.size() > kMaxEndpointBytes) {
    return make_error("WebRTC endpoint too large: " + std::to_string(endpoint.size()) + " bytes");
  }
  auto decoded = config::base64_decode(endpoint.substr(kEndpointPrefix.size()));
  if (!decoded) return make_error("Failed to decode Base64 SDP");
  std::string text(decoded->begin(), decoded->end());
  if (!kmr_common::is_valid_utf8(text)) return make_error("Failed to convert decoded bytes to UTF-8");
  return text;
}

Result<SessionDescription> parse_description_json(std::string_view json) {
  KMR_TRY_ASSIGN(nlohmann::json j, parse_json<nlohmann::json>(json));
  if (!j.is_object()) return make_error("session description is not a JSON object");
  auto type = j.find("type");
  auto sdp = j.find("sdp");
  if (type == j.end()) return make_error("missing field `type`");
  if (sdp == j.end()) return make_error("missing field `sdp`");
  if (!type->is_string() || !sdp->is_string()) return make_error("session description members must be texts");
  static const std::set<std::string> kTypes{"offer", "pranswer", "answer", "rollback", "Unspecified"};
  if (!kTypes.contains(type->get<std::string>())) return make_error("unknown session description type");
  return SessionDescription{type->get<std::string>(), sdp->get<std::string>()};
}

bool endpoint_allows_all_ice(std::string_view endpoint) {
  auto json = parse_endpoint(endpoint);
  if (!json) return false;
  auto j = parse_json<nlohmann::json>(*json);
  if (!j || !j->is_object()) return false;
  auto it = j->find("ice_policy");
  return it != j->end() && it->is_string() && it->get<std::string>() == "all";
}

std::string candidate_to_json(const CandidateInit& c) {
  nlohmann::ordered_json j;
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdp_mid ? nlohmann::ordered_json(*c.sdp_mid) : nlohmann::ordered_json(nullptr);
  j["sdpMLineIndex"] =
      c.sdp_mline_index ? nlohmann::ordered_json(*c.sdp_mline_index) : nlohmann::ordered_json(nullptr);
  j["usernameFragment"] =
      c.username_fragment ? nlohmann::ordered_json(*c.username_fragment) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

Result<CandidateInit> parse_candidate_json(std::string_view json) {
  if (json.size() > kMaxCandidateJsonBytes) {
    return make_error("WebRTC ICE candidate too large: " + std::to_string(json.size()) + " bytes");
  }
  // The DOM keeps the last of two equal keys; a peer's duplicate is an error.
  std::set<std::string> seen;
  std::string duplicate;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && depth == 1) {
      auto k = parsed.get<std::string>();
      if (!seen.insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  KMR_TRY_ASSIGN(nlohmann::json j, parse_json<nlohmann::json>(json, cb));
  if (!duplicate.empty()) return make_error("duplicate field `" + duplicate + "`");
  nlohmann::json cand, mid, index, ufrag;
  if (j.is_array()) {
    if (j.size() != 4) return make_error("invalid length " + std::to_string(j.size()) + ", expected 4 elements");
    cand = j[0], mid = j[1], index = j[2], ufrag = j[3];
  } else if (j.is_object()) {
    if (!j.contains("candidate")) return make_error("missing field `candidate`");
    cand = j["candidate"];
    if (j.contains("sdpMid")) mid = j["sdpMid"];
    if (j.contains("sdpMLineIndex")) index = j["sdpMLineIndex"];
    if (j.contains("usernameFragment")) ufrag = j["usernameFragment"];
  } else {
    return make_error("ICE candidate is neither a JSON object nor an array");
  }
  if (!cand.is_string()) return make_error("invalid type for candidate: expected a text");
  CandidateInit c;
  c.candidate = cand.get<std::string>();
  KMR_TRY_ASSIGN(c.sdp_mid, optional_text(mid, "sdpMid"));
  KMR_TRY_ASSIGN(c.username_fragment, optional_text(ufrag, "usernameFragment"));
  if (!index.is_null()) {
    if (!index.is_number_unsigned() || index.get<uint64_t>() > 65535) {
      return make_error("invalid value for sdpMLineIndex: expected an integer 0 to 65535");
    }
    c.sdp_mline_index = static_cast<uint16_t>(index.get<uint64_t>());
  }
  return c;
}

Result<std::string> sdp_fingerprint(std::string_view sdp) {
  bool in_media = false;
  bool application = false;
  bool session_seen = false;  // the first session-level fingerprint decides
  bool media_seen = false;    // likewise per media section
  for (std::string_view line : sdp_lines(sdp)) {
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return make_error("SDP parse error: malformed line");
    }
    if (line[0] == 'm') {
      in_media = true;
      media_seen = false;
      std::string_view media = line.substr(2, line.find(' ') == std::string_view::npos ? std::string_view::npos
                                                                                       : line.find(' ') - 2);
      application = media == "application";
      continue;
    }
    if (!line.starts_with("a=fingerprint")) continue;
    std::string_view rest = line.substr(std::string_view("a=fingerprint").size());
    if (!rest.empty() && rest.front() != ':') continue;  // another attribute that shares the prefix
    std::string_view value = rest.empty() ? rest : rest.substr(1);
    if (!in_media) {
      if (session_seen) continue;
      session_seen = true;
      if (!value.empty()) return std::string(value);
    } else if (application && !media_seen) {
      media_seen = true;
      if (!value.empty()) return std::string(value);
    }
  }
  return make_error("SDP fingerprint attribute not found");
}

std::string sdp_ice_ufrag(std::string_view sdp) {
  for (std::string_view line : sdp_lines(sdp)) {
    if (line.starts_with("a=ice-ufrag:")) return std::string(line.substr(12));
  }
  return {};
}

}  // namespace kmr_common::webrtc
