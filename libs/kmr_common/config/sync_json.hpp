// The JSON form of Config and Config2 in the configuration sync (the payload
// of SyncConfig), of Socks5Server in the Socks/SocksWs payloads, and the two
// partial views of the settings files that the trusted-device check reads.
//
// Writing is compact and in member order. Reading is lenient member by member
// (a missing or unreadable member takes its default, and the pair records its
// name, so that a receiver that must not accept defaults can refuse) and
// strict about shape:
// a record member given twice, a record of the wrong kind, a pair that is not
// two records, or an unreadable `socks` / `trusted_devices_v2` fail the whole
// payload. The payload carries the secret key and the password storage: it is
// never logged. Pure functions; any thread.
#pragma once

#include <toml++/toml.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/json_tree.hpp"

namespace kmr_common::config {

struct SyncPair : std::pair<Config, Config2> {
  using std::pair<Config, Config2>::pair;
  // Members the reader did not find in a readable form and filled with their
  // defaults, in member order; empty for a pair built in memory. Equality
  // compares the records only.
  std::vector<std::string> defaulted;
};

// Appends `"c":` and the payload (null, or the pair). Refuses a
// `trusted_devices_v2` holding a float that is not finite: JSON has no form
// for it, and the receiver could not read the message.
Status serialize_ipc_sync_config(const std::optional<SyncPair>& pair, std::string& out);

// The pair alone, as the array of the two records; a refusal leaves `out` as it was.
Status sync_pair_write_json(const SyncPair& pair, std::string& out);

// The payload read from the JSON text of the content value, or from the
// value already parsed; both give the same result.
Result<std::optional<SyncPair>> deserialize_ipc_sync_config(std::string_view text);
Result<std::optional<SyncPair>> deserialize_ipc_sync_config(const json::Node& value);

// A Socks5Server from a JSON value other than null.
Result<Socks5Server> socks5_server_read_json(const json::Node& value);
void socks5_server_write_json(const Socks5Server& s, std::string& out);

// The JSON form of a TOML value, and back.
Status toml_value_write_json(const toml::node& v, std::string& out);
Result<TomlValue> toml_value_read_json(const json::Node& value);

// `password` and `salt` of the main settings file.
struct Password {
  std::string password;
  std::string salt;
  static Result<Password> read_toml(const toml::table& t);
};

// `options` of the second settings file.
struct Options {
  std::map<std::string, std::string> options;
  static Result<Options> read_toml(const toml::table& t);
};

}  // namespace kmr_common::config

namespace kmr_common::config {

// A whole SyncConfig message, {"t":"SyncConfig","c":...}; the reader takes the
// two members in either order. (The IPC layer has its own message codec; these
// serve the store's own round trips.)
Result<std::string> sync_config_message(const std::optional<SyncPair>& pair);
Result<std::optional<SyncPair>> read_sync_config_message(std::string_view text);

}  // namespace kmr_common::config
