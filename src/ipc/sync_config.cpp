#include "ipc/sync_config.hpp"

#include <algorithm>

namespace marivolte::ipc {

namespace cfg = kmr_common::config;
namespace json = kmr_common::config::json;
using K = IpcDecodeErrorKind;

namespace {

// The store's tree of a value the IPC reader has buffered: the store reads -0
// as the integer 0, as its own JSON reader does. Depth is bounded by the
// reader's nesting budget.
json::Node node_of(json::Node n) {
  if (const auto* big = std::get_if<json::BigInteger>(&n.v); big && big->text == "-0") return json::Node{int64_t{0}};
  if (auto* a = std::get_if<json::Array>(&n.v)) {
    for (auto& e : *a) e = node_of(std::move(e));
  } else if (auto* o = std::get_if<json::Object>(&n.v)) {
    for (auto& m : o->members) m.second = node_of(std::move(m.second));
  }
  return n;
}

// The decode error for a refusal of the store's reader. Its record readers
// say what was wrong in the first words; everything else they refuse is an
// unreadable `trusted_devices_v2`.
IpcDecodeError store_refusal(const ValueSource& s, const std::string& why) {
  K kind = K::kInvalidValue;
  if (why.starts_with("invalid length")) kind = K::kInvalidLength;
  else if (why.starts_with("duplicate field")) kind = K::kDuplicateField;
  else if (why.starts_with("invalid type: expected a record") || why.starts_with("invalid type: expected a proxy"))
    kind = K::kInvalidType;
  return s.error(kind, why);
}

// Levels of JSON containers the value takes: a date-time is an object of its own.
int json_depth(const toml::node& n) {
  if (n.is_date() || n.is_time() || n.is_date_time()) return 1;
  int d = 0;
  if (const auto* a = n.as_array()) {
    for (const auto& e : *a) d = std::max(d, json_depth(e));
    return d + 1;
  }
  if (const auto* t = n.as_table()) {
    for (const auto& [k, e] : *t) d = std::max(d, json_depth(e));
    return d + 1;
  }
  return 0;
}

}  // namespace

void Codec<Socks5Server>::write(JsonWriter& w, const Socks5Server& v) {
  std::string text;
  cfg::socks5_server_write_json(v, text);
  w.raw(text);
}

DecodeStatus Codec<Socks5Server>::read(ValueSource& s, Socks5Server& v) {
  IPC_TRY_ASSIGN(JsonValue c, s.buffer_value());
  if (!c.is_object() && !c.is_array()) return s.invalid_type(json_kind(c), "struct Socks5Server");
  auto r = cfg::socks5_server_read_json(node_of(std::move(c)));
  if (!r.ok()) return store_refusal(s, r.error());
  v = std::move(r).value();
  return {};
}

void Codec<SyncConfigPair>::write(JsonWriter& w, const SyncConfigPair& v) {
  // A value this deep could be written but not read back on the other side.
  if (const auto& td = v.second.trusted_devices_v2; td && json_depth(td->node()) > kMaxTomlValueDepth) {
    w.fail("A trusted-device value is nested too deeply to be sent");
    w.null();
    return;
  }
  std::string text;
  if (auto st = cfg::sync_pair_write_json(v, text); !st.ok()) {
    w.fail(st.error());
    w.null();
    return;
  }
  w.raw(text);
}

DecodeStatus Codec<SyncConfigPair>::read(ValueSource& s, SyncConfigPair& v) {
  constexpr std::string_view what = "a pair of Config and Config2";
  IPC_TRY_ASSIGN(JsonKind k, s.peek());
  if (k != JsonKind::kArray) return s.invalid_type(k, what);
  IPC_TRY(s.begin_array());
  IPC_TRY_ASSIGN(bool first, s.next_element());
  if (!first) return invalid_length(s, 0, what);
  IPC_TRY_ASSIGN(JsonValue config, s.buffer_value());
  IPC_TRY_ASSIGN(bool second, s.next_element());
  if (!second) return invalid_length(s, 1, what);
  IPC_TRY_ASSIGN(JsonValue config2, s.buffer_value());
  IPC_TRY_ASSIGN(bool extra, s.next_element());
  if (extra) return s.extra_element(2);
  json::Array records;
  records.push_back(node_of(std::move(config)));
  records.push_back(node_of(std::move(config2)));
  auto r = cfg::deserialize_ipc_sync_config(json::Node{std::move(records)});
  if (!r.ok()) return store_refusal(s, r.error());
  v = std::move(**r);
  return {};
}

}  // namespace marivolte::ipc
