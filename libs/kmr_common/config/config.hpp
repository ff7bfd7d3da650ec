// Config: the main identity record (<APP_NAME>.toml), and the static
// operations of the whole store that callers reach through `Config::`.
//
// The record holds the device id (in clear in memory, sealed as `enc_id` in
// the file), the permanent-password storage and salt, the Ed25519 key pair and
// the key confirmations. One process-wide record behind a read-write lock,
// loaded on first use; getters copy under the read lock, setters compare,
// change and store under the write lock and write only when something
// changed. A failed store is logged and memory keeps the change.
//
// The key pair is made lazily by get_key_pair and kept in a process-wide cache
// (lock order: the record's lock before the cache's). Storing a new pair runs
// on an owned worker thread that is joined at exit.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/system_hooks.hpp"

namespace kmr_common::config {

// An Ed25519 key pair: secret key 64 bytes (seed, then public key), public
// key 32 bytes. The secret key is wiped when the value goes away.
struct KeyPair {
  std::vector<uint8_t> secret_key;
  std::vector<uint8_t> public_key;

  KeyPair() = default;
  KeyPair(std::vector<uint8_t> sk, std::vector<uint8_t> pk) : secret_key(std::move(sk)), public_key(std::move(pk)) {}
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(const KeyPair& o);
  KeyPair& operator=(KeyPair&& o) noexcept;
  ~KeyPair();

  bool empty() const { return secret_key.empty() && public_key.empty(); }
  // 64-byte secret key whose seed gives this 32-byte public key. Anything else
  // counts as no pair: signing with it would read past the buffers.
  bool is_valid() const;
  static KeyPair generate();
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// The alphabet of generated passwords and salts: 2-9, a-z without l and o.
inline constexpr std::string_view kPasswordAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";

// n characters drawn uniformly from the alphabet by the secure random source.
std::string random_string_from(size_t n, std::string_view alphabet);

// The id of a hardware address: bytes 2..5 big-endian, top byte masked to 5 bits.
uint32_t id_from_hardware_address(const HardwareAddress& mac);
// The address a user's own device id is made from: root's is the machine's,
// any other user's a hash of it and the uid, so that users who each run a
// server of their own on one machine do not take one id.
HardwareAddress address_for_user(const HardwareAddress& mac, uint32_t uid);

class Config : public ConfigPaths {
 public:
  std::string id;
  std::string enc_id;
  std::string password;
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  // The password storage is wiped when the record goes away (the key pair
  // wipes itself). Declared copies and moves keep moves from being copies.
  Config() = default;
  Config(const Config&) = default;
  Config(Config&&) noexcept = default;
  Config& operator=(const Config&) = default;
  Config& operator=(Config&&) noexcept = default;
  ~Config();

  friend bool operator==(const Config&, const Config&) = default;

  // The record with password, salt, sealed id and secret key masked.
  std::string debug_string() const;

  static std::filesystem::path file() { return file_(""); }

  // ---- stored form
  static Result<Config> read_toml(const toml::table& t);
  static Result<std::string> write_toml(const Config& c);
  // The file's record as stored (defaults when missing or unreadable).
  static Config load();
  // Seals the id (and a legacy clear password) and writes the record; the
  // record's `enc_id` follows what was written. Caller holds the write lock.
  static void store(Config& c);

  // ---- identity
  static std::string get_id();
  // Refuses an id longer than the seal limit (it could not be stored).
  static Status set_id(std::string id);
  static std::optional<std::string> get_auto_id();
  static void update_id();
  static std::string get_auto_password(size_t n) { return random_string_from(n, kPasswordAlphabet); }
  static bool get_key_confirmed();
  static void set_key_confirmed(bool v);
  static bool get_host_key_confirmed(std::string_view host);
  static void set_host_key_confirmed(std::string_view host, bool v);
  static KeyPair get_key_pair();
  static std::optional<std::vector<uint8_t>> get_cached_public_key();
  static std::optional<KeyPair> get_legacy_key_pair();
  static Config get();
  // False also when the record is refused (check_storable).
  static bool set(Config c);
  // Refuses (with an error line) a record whose id or legacy clear password is
  // too long to be sealed: storing it would keep or write an empty value.
  static Status check_storable(const Config& c);

  // ---- permanent password storage and salt
  static std::vector<uint8_t> hash_password(std::string_view password, std::string_view salt);
  static Status validate_permanent_password_storage(Config& c);
  static std::pair<std::string, std::string> get_preset_password();
  static bool has_preset_password_hash();
  // The salt; made and stored first when there is none. The salt returned is
  // always the one the record holds.
  static std::string get_salt();
  static void set_salt(std::string salt);

  // ---- permanent password operations
  // False when changing it is disabled or the storage cannot be made.
  static bool set_permanent_password(std::string_view password);
  // (storage, salt) copies.
  static std::pair<std::string, std::string> get_permanent_password_storage();
  // Installs a storage received from another process; true when it changed.
  static Result<bool> set_permanent_password_storage(std::string storage, std::string salt);
  static bool is_permanent_password_set();
  static bool is_permanent_password_preset();
  static bool has_permanent_password();
  // The salt a password challenge carries (may be empty).
  static std::string get_permanent_password_salt();

  // ---- main options (three layers: override, stored, default)
  static std::string get_option(std::string_view key);
  static std::map<std::string, std::string> get_options();
  static bool get_bool_option(std::string_view key);
  static void set_option(std::string key, std::string value);
  static void set_options(std::map<std::string, std::string> options);
  static void set_options_keeping(std::map<std::string, std::string> options,
                                  const std::vector<std::string>& keep);

  // ---- second record
  static int32_t get_nat_type();
  static void set_nat_type(int32_t v);
  static int32_t get_serial();
  static std::string get_unlock_pin();
  // Refuses a PIN longer than the seal limit.
  static Status set_unlock_pin(std::string pin);
  static std::optional<Socks5Server> get_socks();
  // A proxy with a non-empty address is configured (the rule for every
  // connection and every UDP or relay decision).
  static bool has_proxy();
  // Refuses a proxy password longer than the seal limit.
  static Status set_socks(std::optional<Socks5Server> socks);

  // ---- rendezvous servers
  static std::vector<std::string> get_rendezvous_servers();
  static std::string get_rendezvous_server();
  static void update_latency(std::string_view host, int64_t latency);
  static void reset_online();
  static int64_t get_online_state();
};

// ---- truth values and fixed settings
bool option2bool(std::string_view key, std::string_view value);
bool use_websocket();
bool option_may_be_stored(const LockedSettings& overrides, std::string_view key, const LockedSettings& defaults,
                          std::string_view value);
bool is_register_device_disabled();
bool is_disable_change_permanent_password();
bool is_disable_change_id();
bool is_disable_unlock_pin();
bool is_incoming_only();
bool is_outgoing_only();
bool is_hard_option_on(std::string_view key);

// ---- rendezvous addresses
inline constexpr uint16_t kRendezvousPort = 21116;
inline constexpr std::string_view kDefaultRendezvousServer = "rs.veltrano.com";
// Adds ":21116" to a host without a port; IPv6 literals, bare or bracketed,
// come back as "[addr]:21116". Surrounding white space is dropped.
std::string with_default_rendezvous_port(std::string_view server);

}  // namespace kmr_common::config
