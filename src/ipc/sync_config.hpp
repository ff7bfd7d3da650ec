// The settings records as the configuration sync carries them (SyncConfig),
// and the proxy record of Socks / SocksWs.
//
// These are the wire forms only: the channel code copies the configuration
// store's Config / Config2 into them before sending and applies them after
// reading. Reading is lenient member by member (a missing or unreadable member
// takes its default), strict about the shape (a repeated member, an unreadable
// `socks` or `trusted_devices_v2`, a record of the wrong kind fail the message).
//
// The records hold secrets (the stored password, the secret key, the unlock
// PIN, the proxy password); they are wiped when a record is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/codec.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

// Nesting levels a TomlValue may use: with the message object, the pair array
// and the Config2 object around it, the deepest still fits the reader's budget.
inline constexpr int kMaxTomlValueDepth = kMaxNesting - 1 - 3;

// A TOML value (`trusted_devices_v2`) in its JSON form. Floats are finite and
// nesting is bounded when the value is made, so every value can be sent.
class TomlValue {
 public:
  struct DateTime {
    std::string text;  // the TOML text of the date-time
    friend bool operator==(const DateTime&, const DateTime&) = default;
  };
  struct Entry;  // key and value; defined below, as the value is recursive
  using Array = std::vector<TomlValue>;
  using Table = std::vector<Entry>;  // keys unique, ascending byte order
  enum class Kind : uint8_t { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kTable };

  TomlValue();
  static TomlValue string(std::string s);
  static TomlValue integer(int64_t v);
  static TomlValue boolean(bool v);
  static TomlValue date_time(std::string text);
  static kmr_common::Result<TomlValue> real(double v);
  static kmr_common::Result<TomlValue> array(Array items);
  // Sorts the entries by key; a repeated key is refused.
  static kmr_common::Result<TomlValue> table(Table entries);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  int64_t as_integer() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  bool as_boolean() const { return std::get<bool>(v_); }
  const DateTime& as_date_time() const { return std::get<DateTime>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Table& as_table() const { return std::get<Table>(v_); }
  int depth() const { return depth_; }

  friend bool operator==(const TomlValue&, const TomlValue&) = default;

 private:
  using Storage = std::variant<std::string, int64_t, double, bool, DateTime, Array, Table>;
  template <class T>
  TomlValue(T v, int depth) : v_(std::move(v)), depth_(depth) {}
  Storage v_;
  int depth_ = 0;
};

struct TomlValue::Entry {
  std::string first;
  TomlValue second;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Defined once Entry is complete (the storage's destructor needs it).
inline TomlValue::TomlValue() = default;
inline TomlValue TomlValue::string(std::string s) { return TomlValue(std::move(s), 0); }
inline TomlValue TomlValue::integer(int64_t v) { return TomlValue(v, 0); }
inline TomlValue TomlValue::boolean(bool v) { return TomlValue(v, 0); }
inline TomlValue TomlValue::date_time(std::string text) { return TomlValue(DateTime{std::move(text)}, 1); }

struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;
  ~Socks5Server();
  friend bool operator==(const Socks5Server&, const Socks5Server&) = default;
};

struct SyncedConfig {
  std::string id;  // left out of the JSON when empty
  std::string enc_id;
  std::string password;  // the stored form of the permanent password
  std::string salt;
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> key_pair;  // secret key, public key
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;
  ~SyncedConfig();
  friend bool operator==(const SyncedConfig&, const SyncedConfig&) = default;
};

struct SyncedConfig2 {
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  std::string unlock_pin;
  std::string trusted_devices;                    // left out when empty
  std::optional<TomlValue> trusted_devices_v2;    // left out when absent
  std::optional<Socks5Server> socks;              // null when absent
  std::map<std::string, std::string> options;
  ~SyncedConfig2();
  friend bool operator==(const SyncedConfig2&, const SyncedConfig2&) = default;
};

struct SyncConfigPair {
  SyncedConfig config;
  SyncedConfig2 config2;
  friend bool operator==(const SyncConfigPair&, const SyncConfigPair&) = default;
};

template <>
struct Codec<TomlValue> {
  static void write(JsonWriter& w, const TomlValue& v);
};
template <>
struct Codec<Socks5Server> {
  static void write(JsonWriter& w, const Socks5Server& v);
  static DecodeStatus read(ValueSource& s, Socks5Server& v);
};
template <>
struct Codec<SyncConfigPair> {
  static void write(JsonWriter& w, const SyncConfigPair& v);
  static DecodeStatus read(ValueSource& s, SyncConfigPair& v);
};

}  // namespace marivolte::ipc
