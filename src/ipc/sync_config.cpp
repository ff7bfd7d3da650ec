#include "ipc/sync_config.hpp"

#include <sodium.h>

#include <algorithm>
#include <bitset>
#include <cmath>

namespace marivolte::ipc {

using K = IpcDecodeErrorKind;
using BC = BufferedContent;

namespace {

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}
void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
}

constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

int child_depth(const TomlValue::Array& items) {
  int d = 0;
  for (const auto& i : items) d = std::max(d, i.depth());
  return d;
}

}  // namespace

Socks5Server::~Socks5Server() { wipe(password); }
SyncedConfig::~SyncedConfig() {
  wipe(password);
  wipe(key_pair.first);
}
SyncedConfig2::~SyncedConfig2() { wipe(unlock_pin); }

// ------------------------------------------------------------------ TomlValue

kmr_common::Result<TomlValue> TomlValue::real(double v) {
  if (!std::isfinite(v)) return kmr_common::make_error("a float that is not finite cannot be sent");
  return TomlValue(v, 0);
}

kmr_common::Result<TomlValue> TomlValue::array(Array items) {
  int d = child_depth(items) + 1;
  if (d > kMaxTomlValueDepth) return kmr_common::make_error("value nested too deeply");
  return TomlValue(std::move(items), d);
}

kmr_common::Result<TomlValue> TomlValue::table(Table entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  int d = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i && entries[i].first == entries[i - 1].first) return kmr_common::make_error("repeated table key");
    d = std::max(d, entries[i].second.depth());
  }
  if (d + 1 > kMaxTomlValueDepth) return kmr_common::make_error("value nested too deeply");
  return TomlValue(std::move(entries), d + 1);
}

void Codec<TomlValue>::write(JsonWriter& w, const TomlValue& v) {
  switch (v.kind()) {
    case TomlValue::Kind::kString: w.string(v.as_string()); return;
    case TomlValue::Kind::kInteger: w.signed_integer(v.as_integer()); return;
    case TomlValue::Kind::kFloat: w.real64(v.as_float()); return;
    case TomlValue::Kind::kBoolean: w.boolean(v.as_boolean()); return;
    case TomlValue::Kind::kDateTime:
      w.raw('{');
      w.key(kDateTimeKey);
      w.string(v.as_date_time().text);
      w.raw('}');
      return;
    case TomlValue::Kind::kArray: Codec<std::vector<TomlValue>>::write(w, v.as_array()); return;
    case TomlValue::Kind::kTable: {
      // Plain values first, then arrays holding a table, then tables, as TOML needs them.
      auto holds_table = [](const TomlValue& x) {
        if (x.kind() != TomlValue::Kind::kArray) return false;
        const auto& a = x.as_array();
        return std::any_of(a.begin(), a.end(), [](const TomlValue& e) { return e.kind() == TomlValue::Kind::kTable; });
      };
      auto pass_of = [&](const TomlValue& x) {
        if (x.kind() == TomlValue::Kind::kTable) return 2;
        return holds_table(x) ? 1 : 0;
      };
      w.raw('{');
      bool first = true;
      for (int pass = 0; pass < 3; ++pass) {
        for (const auto& [key, value] : v.as_table()) {
          if (pass_of(value) != pass) continue;
          if (!first) w.raw(',');
          first = false;
          w.key(key);
          write(w, value);
        }
      }
      w.raw('}');
      return;
    }
  }
}

namespace {

Decoded<TomlValue> toml_from_content(const ValueSource& src, const BC& c) {
  auto unreadable = [&](std::string why) { return src.error(K::kInvalidValue, "trusted_devices_v2: " + why); };
  switch (c.kind()) {
    case JsonKind::kNull: return unreadable("null inside the value");
    case JsonKind::kBool: return TomlValue::boolean(std::get<bool>(c.v));
    case JsonKind::kString: return TomlValue::string(std::get<std::string>(c.v));
    case JsonKind::kNumber: {
      const auto& n = std::get<JsonNumber>(c.v);
      switch (n.kind) {
        case JsonNumber::Kind::kUnsigned:
          if (n.u > static_cast<uint64_t>(INT64_MAX)) return unreadable("integer out of range");
          return TomlValue::integer(static_cast<int64_t>(n.u));
        case JsonNumber::Kind::kSigned: return TomlValue::integer(n.i);
        case JsonNumber::Kind::kReal: {
          if (n.from_integer) {
            if (n.f == 0) return TomlValue::integer(0);  // -0
            return unreadable("integer out of range");
          }
          auto r = TomlValue::real(n.f);
          if (!r.ok()) return unreadable(r.error());
          return std::move(r).value();
        }
      }
      return unreadable("number");
    }
    case JsonKind::kArray: {
      TomlValue::Array items;
      for (const auto& e : std::get<BC::Array>(c.v)) {
        IPC_TRY_ASSIGN(TomlValue item, toml_from_content(src, e));
        items.push_back(std::move(item));
      }
      auto r = TomlValue::array(std::move(items));
      if (!r.ok()) return unreadable(r.error());
      return std::move(r).value();
    }
    case JsonKind::kObject: {
      const auto& o = std::get<BC::Object>(c.v);
      if (!o.empty() && o.front().first == kDateTimeKey) {
        if (o.size() != 1 || o.front().second.kind() != JsonKind::kString) return unreadable("malformed date-time");
        return TomlValue::date_time(std::get<std::string>(o.front().second.v));
      }
      TomlValue::Table entries;
      for (const auto& [k, e] : o) {
        IPC_TRY_ASSIGN(TomlValue item, toml_from_content(src, e));
        entries.push_back({k, std::move(item)});
      }
      auto r = TomlValue::table(std::move(entries));
      if (!r.ok()) return unreadable(r.error());
      return std::move(r).value();
    }
  }
  return unreadable("value");
}

// Member rules: a value of the wrong kind gives the member's default.
std::string text_or_empty(const BC& c) {
  if (auto* s = std::get_if<std::string>(&c.v)) return *s;
  return {};
}

std::optional<int64_t> integer_of(const BC& c) {
  const auto* n = std::get_if<JsonNumber>(&c.v);
  if (!n) return std::nullopt;
  if (n->kind == JsonNumber::Kind::kSigned) return n->i;
  if (n->kind == JsonNumber::Kind::kUnsigned && n->u <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(n->u);
  }
  return std::nullopt;
}

int32_t i32_or_zero(const BC& c) {
  auto v = integer_of(c);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int32_t>(*v);
}

bool bool_or_false(const BC& c) {
  if (auto* b = std::get_if<bool>(&c.v)) return *b;
  return false;
}

std::optional<std::vector<uint8_t>> byte_seq(const BC& c) {
  const auto* a = std::get_if<BC::Array>(&c.v);
  if (!a) return std::nullopt;
  std::vector<uint8_t> out;
  for (const auto& e : *a) {
    auto v = integer_of(e);
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    out.push_back(static_cast<uint8_t>(*v));
  }
  return out;
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> key_pair_or_empty(const BC& c) {
  const auto* a = std::get_if<BC::Array>(&c.v);
  if (!a || a->size() != 2) return {};
  auto sk = byte_seq((*a)[0]);
  auto pk = byte_seq((*a)[1]);
  if (!sk || !pk) return {};
  return {std::move(*sk), std::move(*pk)};
}

template <class V>
std::map<std::string, V> map_or_empty(const BC& c) {
  const auto* o = std::get_if<BC::Object>(&c.v);
  if (!o) return {};
  std::map<std::string, V> out;
  for (const auto& [k, e] : *o) {
    const auto* v = std::get_if<V>(&e.v);
    if (!v) return {};  // one bad entry empties the whole map
    out.insert_or_assign(k, *v);
  }
  return out;
}

Decoded<Socks5Server> socks_from_content(const ValueSource& src, const BC& c) {
  Socks5Server out;
  std::string* members[] = {&out.proxy, &out.username, &out.password};
  constexpr std::array<std::string_view, 3> kKeys{"proxy", "username", "password"};
  if (const auto* o = std::get_if<BC::Object>(&c.v)) {
    std::bitset<3> seen;
    for (const auto& [k, e] : *o) {
      auto idx = find_name(kKeys, k);
      if (!idx) continue;
      if (seen[*idx]) return src.error(K::kDuplicateField, "`" + k + "`");
      seen[*idx] = true;
      *members[*idx] = text_or_empty(e);
    }
    return out;
  }
  if (const auto* a = std::get_if<BC::Array>(&c.v)) {
    if (a->size() > 3) return src.error(K::kInvalidLength, std::to_string(a->size()) + ", expected at most 3");
    for (size_t i = 0; i < a->size(); ++i) *members[i] = text_or_empty((*a)[i]);
    return out;
  }
  return src.invalid_type(c.kind(), "struct Socks5Server");
}

// Applies the members of a record given as an object or as an array of values.
template <size_t N, class Apply>
DecodeStatus read_members(const ValueSource& src, const BC& c, const std::array<std::string_view, N>& keys,
                          std::string_view what, Apply&& apply) {
  if (const auto* o = std::get_if<BC::Object>(&c.v)) {
    std::bitset<N> seen;
    for (const auto& [k, e] : *o) {
      auto idx = find_name(keys, k);
      if (!idx) continue;
      if (seen[*idx]) return src.error(K::kDuplicateField, "`" + k + "`");
      seen[*idx] = true;
      IPC_TRY(apply(*idx, e));
    }
    return {};
  }
  if (const auto* a = std::get_if<BC::Array>(&c.v)) {
    if (a->size() > N) {
      return src.error(K::kInvalidLength, std::to_string(a->size()) + ", expected at most " + std::to_string(N));
    }
    for (size_t i = 0; i < a->size(); ++i) IPC_TRY(apply(i, (*a)[i]));
    return {};
  }
  return src.invalid_type(c.kind(), what);
}

constexpr std::array<std::string_view, 7> kConfigKeys{"id",       "enc_id",        "password",      "salt",
                                                      "key_pair", "key_confirmed", "keys_confirmed"};
constexpr std::array<std::string_view, 8> kConfig2Keys{"rendezvous_server", "nat_type", "serial",
                                                       "unlock_pin",        "trusted_devices",
                                                       "trusted_devices_v2", "socks", "options"};

DecodeStatus config_from_content(const ValueSource& src, const BC& c, SyncedConfig& out) {
  return read_members(src, c, kConfigKeys, "struct Config", [&](size_t i, const BC& e) -> DecodeStatus {
    switch (i) {
      case 0: out.id = text_or_empty(e); break;
      case 1: out.enc_id = text_or_empty(e); break;
      case 2: out.password = text_or_empty(e); break;
      case 3: out.salt = text_or_empty(e); break;
      case 4: out.key_pair = key_pair_or_empty(e); break;
      case 5: out.key_confirmed = bool_or_false(e); break;
      case 6: out.keys_confirmed = map_or_empty<bool>(e); break;
    }
    return {};
  });
}

DecodeStatus config2_from_content(const ValueSource& src, const BC& c, SyncedConfig2& out) {
  return read_members(src, c, kConfig2Keys, "struct Config2", [&](size_t i, const BC& e) -> DecodeStatus {
    switch (i) {
      case 0: out.rendezvous_server = text_or_empty(e); break;
      case 1: out.nat_type = i32_or_zero(e); break;
      case 2: out.serial = i32_or_zero(e); break;
      case 3: out.unlock_pin = text_or_empty(e); break;
      case 4: out.trusted_devices = text_or_empty(e); break;
      case 5:
        if (e.kind() == JsonKind::kNull) {
          out.trusted_devices_v2.reset();
        } else {
          IPC_TRY_ASSIGN(out.trusted_devices_v2, toml_from_content(src, e));
        }
        break;
      case 6:
        if (e.kind() == JsonKind::kNull) {
          out.socks.reset();
        } else {
          IPC_TRY_ASSIGN(out.socks, socks_from_content(src, e));
        }
        break;
      case 7: out.options = map_or_empty<std::string>(e); break;
    }
    return {};
  });
}

void write_bytes(JsonWriter& w, const std::vector<uint8_t>& v) {
  w.raw('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) w.raw(',');
    w.unsigned_integer(v[i]);
  }
  w.raw(']');
}

void write_config(JsonWriter& w, const SyncedConfig& c) {
  w.raw('{');
  if (!c.id.empty()) {
    w.key("id");
    w.string(c.id);
    w.raw(',');
  }
  w.key("enc_id");
  w.string(c.enc_id);
  w.raw(",\"password\":");
  w.string(c.password);
  w.raw(",\"salt\":");
  w.string(c.salt);
  w.raw(",\"key_pair\":[");
  write_bytes(w, c.key_pair.first);
  w.raw(',');
  write_bytes(w, c.key_pair.second);
  w.raw("],\"key_confirmed\":");
  w.boolean(c.key_confirmed);
  w.raw(",\"keys_confirmed\":");
  Codec<std::map<std::string, bool>>::write(w, c.keys_confirmed);
  w.raw('}');
}

void write_config2(JsonWriter& w, const SyncedConfig2& c) {
  w.raw("{\"rendezvous_server\":");
  w.string(c.rendezvous_server);
  w.raw(",\"nat_type\":");
  w.signed_integer(c.nat_type);
  w.raw(",\"serial\":");
  w.signed_integer(c.serial);
  w.raw(",\"unlock_pin\":");
  w.string(c.unlock_pin);
  if (!c.trusted_devices.empty()) {
    w.raw(",\"trusted_devices\":");
    w.string(c.trusted_devices);
  }
  if (c.trusted_devices_v2) {
    w.raw(",\"trusted_devices_v2\":");
    Codec<TomlValue>::write(w, *c.trusted_devices_v2);
  }
  w.raw(",\"socks\":");
  Codec<std::optional<Socks5Server>>::write(w, c.socks);
  w.raw(",\"options\":");
  Codec<std::map<std::string, std::string>>::write(w, c.options);
  w.raw('}');
}

}  // namespace

void Codec<Socks5Server>::write(JsonWriter& w, const Socks5Server& v) {
  w.raw("{\"proxy\":");
  w.string(v.proxy);
  w.raw(",\"username\":");
  w.string(v.username);
  w.raw(",\"password\":");
  w.string(v.password);
  w.raw('}');
}

DecodeStatus Codec<Socks5Server>::read(ValueSource& s, Socks5Server& v) {
  IPC_TRY_ASSIGN(BC c, s.buffer_value());
  IPC_TRY_ASSIGN(v, socks_from_content(s, c));
  return {};
}

void Codec<SyncConfigPair>::write(JsonWriter& w, const SyncConfigPair& v) {
  w.raw('[');
  write_config(w, v.config);
  w.raw(',');
  write_config2(w, v.config2);
  w.raw(']');
}

DecodeStatus Codec<SyncConfigPair>::read(ValueSource& s, SyncConfigPair& v) {
  constexpr std::string_view what = "a pair of Config and Config2";
  IPC_TRY_ASSIGN(JsonKind k, s.peek());
  if (k != JsonKind::kArray) return s.invalid_type(k, what);
  IPC_TRY(s.begin_array());
  IPC_TRY_ASSIGN(bool first, s.next_element());
  if (!first) return invalid_length(s, 0, what);
  IPC_TRY_ASSIGN(BC config, s.buffer_value());
  IPC_TRY(config_from_content(s, config, v.config));
  IPC_TRY_ASSIGN(bool second, s.next_element());
  if (!second) return invalid_length(s, 1, what);
  IPC_TRY_ASSIGN(BC config2, s.buffer_value());
  IPC_TRY(config2_from_content(s, config2, v.config2));
  IPC_TRY_ASSIGN(bool extra, s.next_element());
  if (extra) return s.extra_element(2);
  return {};
}

}  // namespace marivolte::ipc
