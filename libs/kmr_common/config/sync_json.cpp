#include "kmr_common/config/sync_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <sstream>

namespace kmr_common::config {
namespace {

using json::Node;

void write_bytes(const std::vector<uint8_t>& b, std::string& out) {
  out += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(b[i]);
  }
  out += ']';
}

void write_member(std::string_view key, bool& first, std::string& out) {
  if (!first) out += ',';
  first = false;
  out += json::quote(key);
  out += ':';
}

void write_config(const Config& c, std::string& out) {
  bool first = true;
  out += '{';
  if (!c.id.empty()) {
    write_member("id", first, out);
    out += json::quote(c.id);
  }
  write_member("enc_id", first, out);
  out += json::quote(c.enc_id);
  write_member("password", first, out);
  out += json::quote(c.password);
  write_member("salt", first, out);
  out += json::quote(c.salt);
  write_member("key_pair", first, out);
  out += '[';
  write_bytes(c.key_pair.secret_key, out);
  out += ',';
  write_bytes(c.key_pair.public_key, out);
  out += ']';
  write_member("key_confirmed", first, out);
  out += c.key_confirmed ? "true" : "false";
  write_member("keys_confirmed", first, out);
  out += '{';
  bool f = true;
  for (const auto& [k, v] : c.keys_confirmed) {
    write_member(k, f, out);
    out += v ? "true" : "false";
  }
  out += "}}";
}

Status write_config2(const Config2& c, std::string& out) {
  bool first = true;
  out += '{';
  write_member("rendezvous_server", first, out);
  out += json::quote(c.rendezvous_server);
  write_member("nat_type", first, out);
  out += std::to_string(c.nat_type);
  write_member("serial", first, out);
  out += std::to_string(c.serial);
  write_member("unlock_pin", first, out);
  out += json::quote(c.unlock_pin);
  if (!c.trusted_devices.empty()) {
    write_member("trusted_devices", first, out);
    out += json::quote(c.trusted_devices);
  }
  if (c.trusted_devices_v2) {
    write_member("trusted_devices_v2", first, out);
    KMR_TRY(toml_value_write_json(c.trusted_devices_v2->node(), out));
  }
  write_member("socks", first, out);
  if (c.socks) {
    socks5_server_write_json(*c.socks, out);
  } else {
    out += "null";
  }
  write_member("options", first, out);
  out += '{';
  bool f = true;
  for (const auto& [k, v] : c.options) {
    write_member(k, f, out);
    out += json::quote(v);
  }
  out += "}}";
  return ok_status();
}

std::string date_time_text(const toml::node& n) {
  std::ostringstream s;
  if (auto* d = n.as_date()) s << d->get();
  if (auto* t = n.as_time()) s << t->get();
  if (auto* dt = n.as_date_time()) s << dt->get();
  return s.str();
}

bool holds_table(const toml::array& a) {
  for (const auto& e : a) {
    if (e.is_table()) return true;
  }
  return false;
}

// ---- member readers: each gives the member's value, or nothing when it
// cannot be read (the caller keeps the default and records the name).

std::optional<std::string> read_text(const Node& n) {
  if (!n.is_string()) return std::nullopt;
  return n.str();
}

std::optional<int32_t> read_i32(const Node& n) {
  int64_t v = 0;
  if (!n.integer_in(INT32_MIN, INT32_MAX, v)) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<bool> read_bool(const Node& n) {
  if (!n.is_bool()) return std::nullopt;
  return std::get<bool>(n.v);
}

std::optional<std::vector<uint8_t>> read_byte_array(const Node& n) {
  if (!n.is_array()) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(n.arr().size());
  for (const auto& e : n.arr()) {
    int64_t b = 0;
    if (!e.integer_in(0, 255, b)) return std::nullopt;
    out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

std::optional<KeyPair> read_key_pair(const Node& n) {
  if (!n.is_array() || n.arr().size() != 2) return std::nullopt;
  auto sk = read_byte_array(n.arr()[0]);
  auto pk = read_byte_array(n.arr()[1]);
  if (!sk || !pk) return std::nullopt;
  return KeyPair(std::move(*sk), std::move(*pk));
}

// Later entries of a repeated name replace earlier ones; one value of another
// kind makes the whole map unreadable.
std::optional<std::map<std::string, bool>> read_bool_map(const Node& n) {
  if (!n.is_object()) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [k, v] : n.obj()) {
    if (!v.is_bool()) return std::nullopt;
    out.insert_or_assign(k, std::get<bool>(v.v));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> read_string_map(const Node& n) {
  if (!n.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : n.obj()) {
    if (!v.is_string()) return std::nullopt;
    out.insert_or_assign(k, v.str());
  }
  return out;
}

// Stores a readable value; tells whether there was one.
template <class T>
bool take(std::optional<T> v, T& to) {
  if (!v) return false;
  to = std::move(*v);
  return true;
}

// Walks a record given as an object or as an array of member values in order.
// `apply(index, value)` reads one member and may fail the whole record.
template <size_t N, class Apply>
Status read_record(const Node& n, const std::array<std::string_view, N>& keys, Apply&& apply) {
  if (n.is_array()) {
    if (n.arr().size() > N) return make_error("invalid length " + std::to_string(n.arr().size()) +
                                              ", expected a record of " + std::to_string(N) + " members");
    for (size_t i = 0; i < n.arr().size(); ++i) KMR_TRY(apply(i, n.arr()[i]));
    return ok_status();
  }
  if (!n.is_object()) return make_error("invalid type: expected a record as an object or an array");
  std::array<bool, N> seen{};
  for (const auto& [k, v] : n.obj()) {
    for (size_t i = 0; i < N; ++i) {
      if (k != keys[i]) continue;
      if (seen[i]) return make_error("duplicate field `" + std::string(k) + "`");
      seen[i] = true;
      KMR_TRY(apply(i, v));
      break;
    }
  }
  return ok_status();
}

constexpr std::array<std::string_view, 7> kConfigKeys{"id",       "enc_id",        "password",      "salt",
                                                      "key_pair", "key_confirmed", "keys_confirmed"};
constexpr std::array<std::string_view, 8> kConfig2Keys{
    "rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "trusted_devices_v2", "socks",
    "options"};
constexpr std::array<std::string_view, 3> kSocksKeys{"proxy", "username", "password"};

template <size_t N>
void note_defaulted(const std::array<std::string_view, N>& keys, const std::array<bool, N>& read,
                    std::vector<std::string>& out) {
  for (size_t i = 0; i < N; ++i) {
    if (!read[i]) out.emplace_back(keys[i]);
  }
}

Result<Config> read_config(const Node& n, std::vector<std::string>& defaulted) {
  Config c;
  std::array<bool, kConfigKeys.size()> read{};
  KMR_TRY(read_record(n, kConfigKeys, [&](size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: read[i] = take(read_text(v), c.id); break;
      case 1: read[i] = take(read_text(v), c.enc_id); break;
      case 2: read[i] = take(read_text(v), c.password); break;
      case 3: read[i] = take(read_text(v), c.salt); break;
      case 4: read[i] = take(read_key_pair(v), c.key_pair); break;
      case 5: read[i] = take(read_bool(v), c.key_confirmed); break;
      default: read[i] = take(read_bool_map(v), c.keys_confirmed); break;
    }
    return ok_status();
  }));
  note_defaulted(kConfigKeys, read, defaulted);
  return c;
}

Result<Config2> read_config2(const Node& n, std::vector<std::string>& defaulted) {
  Config2 c;
  std::array<bool, kConfig2Keys.size()> read{};
  KMR_TRY(read_record(n, kConfig2Keys, [&](size_t i, const Node& v) -> Status {
    read[i] = true;  // null and a value are both readable; anything else fails the payload
    switch (i) {
      case 0: read[i] = take(read_text(v), c.rendezvous_server); break;
      case 1: read[i] = take(read_i32(v), c.nat_type); break;
      case 2: read[i] = take(read_i32(v), c.serial); break;
      case 3: read[i] = take(read_text(v), c.unlock_pin); break;
      case 4: read[i] = take(read_text(v), c.trusted_devices); break;
      case 5:
        if (v.is_null()) {
          c.trusted_devices_v2.reset();
        } else {
          KMR_TRY_ASSIGN(c.trusted_devices_v2, toml_value_read_json(v));
        }
        break;
      case 6:
        if (v.is_null()) {
          c.socks.reset();
        } else {
          KMR_TRY_ASSIGN(c.socks, socks5_server_read_json(v));
        }
        break;
      default: read[i] = take(read_string_map(v), c.options); break;
    }
    return ok_status();
  }));
  note_defaulted(kConfig2Keys, read, defaulted);
  return c;
}

// Where a converted value goes: the end of an array, or a key of a table.
struct Target {
  toml::array* arr = nullptr;
  toml::table* tab = nullptr;
  std::string key;
  template <class T>
  void put(T&& v) {
    if (arr) {
      arr->push_back(std::forward<T>(v));
    } else {
      tab->insert_or_assign(key, std::forward<T>(v));
    }
  }
};

// The TOML value of a JSON value; a JSON null anywhere cannot be read.
Status toml_from_json(const Node& n, Target& to) {
  if (n.is_string()) {
    to.put(n.str());
  } else if (n.is_bool()) {
    to.put(std::get<bool>(n.v));
  } else if (const auto* i = std::get_if<int64_t>(&n.v)) {
    to.put(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&n.v)) {
    if (*u > static_cast<uint64_t>(INT64_MAX)) return make_error("u64 value was too large");
    to.put(static_cast<int64_t>(*u));
  } else if (std::holds_alternative<json::BigInteger>(n.v)) {
    return make_error("u64 value was too large");
  } else if (const auto* d = std::get_if<double>(&n.v)) {
    to.put(*d);
  } else if (n.is_array()) {
    toml::array a;
    Target inner{&a, nullptr, {}};
    for (const auto& e : n.arr()) KMR_TRY(toml_from_json(e, inner));
    to.put(std::move(a));
  } else if (n.is_object()) {
    const auto& o = n.obj();
    if (!o.empty() && o.front().first == "$__toml_private_datetime") {
      if (!o.front().second.is_string()) return make_error("invalid type: expected a date-time text");
      toml::table doc;
      try {
        doc = toml::parse("v = " + o.front().second.str());
      } catch (const toml::parse_error&) {
        return make_error("invalid date-time");
      }
      const toml::node* v = doc.get("v");
      if (auto* date = v ? v->as_date() : nullptr) {
        to.put(date->get());
      } else if (auto* t = v ? v->as_time() : nullptr) {
        to.put(t->get());
      } else if (auto* dt = v ? v->as_date_time() : nullptr) {
        to.put(dt->get());
      } else {
        return make_error("invalid date-time");
      }
      return ok_status();
    }
    toml::table t;
    for (const auto& [k, v] : o) {
      if (t.contains(k)) return make_error("duplicate key `" + k + "`");
      Target inner{nullptr, &t, k};
      KMR_TRY(toml_from_json(v, inner));
    }
    to.put(std::move(t));
  } else {
    return make_error("invalid type: null");
  }
  return ok_status();
}

}  // namespace

Status toml_value_write_json(const toml::node& v, std::string& out) {
  if (auto* s = v.as_string()) {
    out += json::quote(s->get());
  } else if (auto* i = v.as_integer()) {
    out += std::to_string(i->get());
  } else if (auto* f = v.as_floating_point()) {
    const double d = f->get();
    if (!std::isfinite(d)) return make_error("A trusted-device value holds a float that is not finite");
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string text(buf, r.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    out += text;
  } else if (auto* b = v.as_boolean()) {
    out += b->get() ? "true" : "false";
  } else if (v.is_date() || v.is_time() || v.is_date_time()) {
    out += "{\"$__toml_private_datetime\":" + json::quote(date_time_text(v)) + "}";
  } else if (auto* a = v.as_array()) {
    out += '[';
    for (size_t k = 0; k < a->size(); ++k) {
      if (k) out += ',';
      KMR_TRY(toml_value_write_json(*a->get(k), out));
    }
    out += ']';
  } else if (auto* t = v.as_table()) {
    // Plain entries, then arrays holding tables, then tables (as TOML lays them out).
    out += '{';
    bool first = true;
    for (int pass = 0; pass < 3; ++pass) {
      for (const auto& [k, e] : *t) {
        const int kind = e.is_table() ? 2 : (e.is_array() && holds_table(*e.as_array())) ? 1 : 0;
        if (kind != pass) continue;
        write_member(k.str(), first, out);
        KMR_TRY(toml_value_write_json(e, out));
      }
    }
    out += '}';
  }
  return ok_status();
}

Result<TomlValue> toml_value_read_json(const json::Node& value) {
  toml::table box;
  Target to{nullptr, &box, "v"};
  KMR_TRY(toml_from_json(value, to));
  return TomlValue(*box.get("v"));
}

void socks5_server_write_json(const Socks5Server& s, std::string& out) {
  out += "{\"proxy\":" + json::quote(s.proxy) + ",\"username\":" + json::quote(s.username) +
         ",\"password\":" + json::quote(s.password) + "}";
}

Result<Socks5Server> socks5_server_read_json(const json::Node& value) {
  if (!value.is_object() && !value.is_array()) return make_error("invalid type: expected a proxy record");
  Socks5Server s;
  KMR_TRY(read_record(value, kSocksKeys, [&](size_t i, const Node& v) -> Status {
    (i == 0 ? s.proxy : i == 1 ? s.username : s.password) = read_text(v).value_or(std::string());
    return ok_status();
  }));
  return s;
}

Status serialize_ipc_sync_config(const std::optional<SyncPair>& pair, std::string& out) {
  if (!pair) {
    out += "\"c\":null";
    return ok_status();
  }
  // Built aside so that a refusal leaves `out` as it was.
  std::string c = "\"c\":";
  KMR_TRY(sync_pair_write_json(*pair, c));
  out += c;
  return ok_status();
}

Status sync_pair_write_json(const SyncPair& pair, std::string& out) {
  std::string c = "[";
  write_config(pair.first, c);
  c += ',';
  KMR_TRY(write_config2(pair.second, c));
  c += ']';
  out += c;
  return ok_status();
}

Result<std::optional<SyncPair>> deserialize_ipc_sync_config(const json::Node& value) {
  if (value.is_null()) return std::optional<SyncPair>();
  if (!value.is_array()) return make_error("invalid type: expected null or an array of two records");
  const auto& a = value.arr();
  if (a.size() != 2) return make_error("invalid length " + std::to_string(a.size()) + ", expected two records");
  std::vector<std::string> defaulted;
  KMR_TRY_ASSIGN(Config c, read_config(a[0], defaulted));
  KMR_TRY_ASSIGN(Config2 c2, read_config2(a[1], defaulted));
  SyncPair pair(std::move(c), std::move(c2));
  pair.defaulted = std::move(defaulted);
  return std::optional<SyncPair>(std::move(pair));
}

Result<std::optional<SyncPair>> deserialize_ipc_sync_config(std::string_view text) {
  KMR_TRY_ASSIGN(json::Node n, json::parse(text));
  return deserialize_ipc_sync_config(n);
}

Result<Password> Password::read_toml(const toml::table& t) {
  Password p;
  for (auto [key, field] : {std::pair{"password", &p.password}, std::pair{"salt", &p.salt}}) {
    const toml::node* n = t.get(key);
    if (!n) continue;
    if (!n->is_string()) return make_error(std::string("invalid type for `") + key + "`: expected a string");
    *field = n->as_string()->get();
  }
  return p;
}

Result<Options> Options::read_toml(const toml::table& t) {
  Options o;
  const toml::node* n = t.get("options");
  if (!n) return o;
  if (!n->is_table()) return make_error("invalid type for `options`: expected a table");
  for (const auto& [k, v] : *n->as_table()) {
    if (!v.is_string()) return make_error("invalid type for `options." + std::string(k.str()) + "`");
    o.options.emplace(std::string(k.str()), v.as_string()->get());
  }
  return o;
}

}  // namespace kmr_common::config

namespace kmr_common::config {

Result<std::string> sync_config_message(const std::optional<SyncPair>& pair) {
  std::string out = "{\"t\":\"SyncConfig\",";
  KMR_TRY(serialize_ipc_sync_config(pair, out));
  out += '}';
  return out;
}

Result<std::optional<SyncPair>> read_sync_config_message(std::string_view text) {
  KMR_TRY_ASSIGN(json::Node n, json::parse(text));
  if (!n.is_object()) return make_error("invalid type: expected a message object");
  const json::Node* tag = nullptr;
  const json::Node* content = nullptr;
  for (const auto& [k, v] : n.obj()) {
    const json::Node** slot = k == "t" ? &tag : k == "c" ? &content : nullptr;
    if (!slot) continue;
    if (*slot) return make_error("duplicate field `" + k + "`");
    *slot = &v;
  }
  if (!tag || !tag->is_string() || tag->str() != "SyncConfig") return make_error("not a SyncConfig message");
  if (!content) return std::optional<SyncPair>();
  return deserialize_ipc_sync_config(*content);
}

}  // namespace kmr_common::config
