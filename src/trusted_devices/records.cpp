#include "trusted_devices/records.hpp"

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_strict.hpp"
#include "kmr_common/config/trusted_device_snapshot.hpp"

namespace marivolte::trusted_devices {
namespace {

using json = nlohmann::json;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;
namespace cfg = kmr_common::config;

struct Field {
  std::string_view name;
  bool required;
  std::function<Status(const json&)> read;
};

Status expected(std::string_view what) { return make_error("invalid type, expected " + std::string(what)); }

// An object by names, or (when `array_form`) an array of the fields in order.
// An optional field that is null or missing stays absent.
Status read_fields(const json& j, std::string_view record, bool array_form, const std::vector<Field>& fields) {
  const std::string name = "struct " + std::string(record);
  if (j.is_object()) {
    for (const auto& f : fields) {
      auto it = j.find(std::string(f.name));
      if (it == j.end()) {
        if (f.required) return make_error("missing field `" + std::string(f.name) + "`, expected " + name);
        continue;
      }
      if (!f.required && it->is_null()) continue;
      if (auto st = f.read(*it); !st.ok()) return make_error(st.error() + " (field `" + std::string(f.name) + "`)");
    }
    return ok_status();
  }
  if (!array_form || !j.is_array()) return expected(name);
  // Only optional fields may be left off the end; a required one is never
  // taken as absent because a shorter array stops before it.
  bool short_of_required = false;
  for (size_t i = j.size(); i < fields.size(); ++i) short_of_required |= fields[i].required;
  if (short_of_required || j.size() > fields.size()) {
    return make_error("invalid length " + std::to_string(j.size()) + ", expected " + name + " with " +
                      std::to_string(fields.size()) + " elements");
  }
  for (size_t i = 0; i < j.size(); ++i) {
    if (!fields[i].required && j[i].is_null()) continue;
    KMR_TRY(fields[i].read(j[i]));
  }
  return ok_status();
}

Status read_bytes(const json& j, std::vector<uint8_t>& out) {
  if (!j.is_array()) return expected("a byte array");
  out.clear();
  out.reserve(j.size());
  for (const auto& b : j) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return expected("a byte 0-255");
    out.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
  }
  return ok_status();
}

Status read_digest(const json& j, Digest& out) {
  std::vector<uint8_t> v;
  KMR_TRY(read_bytes(j, v));
  if (v.size() != out.size()) return make_error("invalid length " + std::to_string(v.size()) + ", expected 32 bytes");
  std::copy(v.begin(), v.end(), out.begin());
  return ok_status();
}

Status read_opt_digest(const json& j, std::optional<Digest>& out) {
  Digest d{};
  KMR_TRY(read_digest(j, d));
  out = d;
  return ok_status();
}

Status read_i64(const json& j, int64_t& out) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return ok_status();
  }
  if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(j.get<uint64_t>());
    return ok_status();
  }
  return expected("i64");
}

Status read_text(const json& j, std::string& out) {
  if (!j.is_string()) return expected("a string");
  out = j.get<std::string>();
  return ok_status();
}

std::vector<Field> device_info_fields(DeviceInfo& d) {
  return {
      {"time", true, [&d](const json& j) { return read_i64(j, d.time); }},
      {"expires_at", false,
       [&d](const json& j) -> Status {
         int64_t v = 0;
         KMR_TRY(read_i64(j, v));
         d.expires_at = v;
         return ok_status();
       }},
      {"id", true, [&d](const json& j) { return read_text(j, d.id); }},
      {"name", true, [&d](const json& j) { return read_text(j, d.name); }},
      {"platform", true, [&d](const json& j) { return read_text(j, d.platform); }},
  };
}

Status read_device_info(const json& j, DeviceInfo& d) { return read_fields(j, "DeviceInfo", true, device_info_fields(d)); }

Status read_record(const json& j, Record& r) {
  return read_fields(j, "Record", true,
                     {
                         {"verifier", true, [&r](const json& v) { return read_digest(v, r.verifier); }},
                         {"info", true, [&r](const json& v) { return read_device_info(v, r.info); }},
                         {"legacy", false,
                          [&r](const json& v) -> Status {
                            if (!v.is_boolean()) return expected("a boolean");
                            r.legacy = v.get<bool>();
                            return ok_status();
                          }},
                         {"origin", false, [&r](const json& v) { return read_opt_digest(v, r.origin); }},
                     });
}

Result<json> parse(std::string_view text) {
  auto j = common::parse_strict_value(text);
  if (!j.ok()) return make_error(j.error());
  return std::move(j).value();
}

// Peer-given texts may hold bytes that are not UTF-8; they are replaced.
std::string text(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bytes(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

std::string write_device_info(const DeviceInfo& d) {
  return "{\"time\":" + std::to_string(d.time) +
         ",\"expires_at\":" + (d.expires_at ? std::to_string(*d.expires_at) : std::string("null")) +
         ",\"id\":" + text(d.id) + ",\"name\":" + text(d.name) + ",\"platform\":" + text(d.platform) + "}";
}

}  // namespace

std::string write_grants(const Grants& g) {
  std::string out = "{\"scope\":" + cfg::write_json_optional_byte_array32(g.scope) +
                    ",\"generation\":" + cfg::write_json_byte_array32(g.generation) + ",\"records\":[";
  for (size_t i = 0; i < g.records.size(); ++i) {
    const Record& r = g.records[i];
    if (i) out += ',';
    out += "{\"verifier\":" + cfg::write_json_byte_array32(r.verifier) + ",\"info\":" + write_device_info(r.info) +
           ",\"legacy\":" + (r.legacy ? "true" : "false");
    if (r.origin) out += ",\"origin\":" + cfg::write_json_byte_array32(*r.origin);
    out += '}';
  }
  return out + "]}";
}

Result<Grants> read_grants(std::string_view text_in) {
  KMR_TRY_ASSIGN(json j, parse(text_in));
  Grants g;
  KMR_TRY(read_fields(j, "Grants", true,
                      {
                          {"scope", false, [&g](const json& v) { return read_opt_digest(v, g.scope); }},
                          {"generation", true, [&g](const json& v) { return read_digest(v, g.generation); }},
                          {"records", true,
                           [&g](const json& v) -> Status {
                             if (!v.is_array()) return expected("a sequence");
                             for (const auto& e : v) {
                               Record r;
                               if (auto st = read_record(e, r); !st.ok()) return st;
                               g.records.push_back(std::move(r));
                             }
                             return ok_status();
                           }},
                      }));
  return g;
}

Result<std::vector<LegacyDevice>> read_legacy_devices(std::string_view text_in) {
  KMR_TRY_ASSIGN(json j, parse(text_in));
  if (!j.is_array()) return make_error("invalid type, expected a sequence of struct LegacyDevice");
  std::vector<LegacyDevice> out;
  for (const auto& e : j) {
    LegacyDevice d;
    if (!e.is_object()) return make_error("invalid type, expected struct LegacyDevice");
    auto fields = device_info_fields(d.info);
    fields.insert(fields.begin(), Field{"hwid", true, [&d](const json& v) { return read_bytes(v, d.hwid); }});
    KMR_TRY(read_fields(e, "LegacyDevice", false, fields));
    out.push_back(std::move(d));
  }
  return out;
}

std::string write_saved_token(const SavedToken& t) {
  return "{\"issuer\":{\"namespace\":" + text(t.issuer.ns) +
         ",\"public_key\":" + cfg::write_json_optional_byte_array32(t.issuer.public_key) +
         "},\"ciphertext\":" + bytes(t.ciphertext) + "}";
}

Result<SavedToken> read_saved_token(std::string_view text_in) {
  KMR_TRY_ASSIGN(json j, parse(text_in));
  SavedToken t;
  auto read_issuer = [&t](const json& v) {
    return read_fields(v, "Issuer", true,
                       {
                           {"namespace", true, [&t](const json& x) { return read_text(x, t.issuer.ns); }},
                           {"public_key", false, [&t](const json& x) { return read_opt_digest(x, t.issuer.public_key); }},
                       });
  };
  KMR_TRY(read_fields(j, "SavedToken", true,
                      {
                          {"issuer", true, read_issuer},
                          {"ciphertext", true, [&t](const json& v) { return read_bytes(v, t.ciphertext); }},
                      }));
  return t;
}

}  // namespace marivolte::trusted_devices
