#include "kmr_common/config/config.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/permanent_password.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/config/toml_emitter.hpp"
#include "kmr_common/config/toml_read.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};

constexpr int kAutoIdAttempts = 3;

LogThrottle& read_failure_gate() {
  static auto* gate = new LogThrottle{std::chrono::seconds(30)};
  return *gate;
}

using detail::config_record;
using detail::read_lock;
using detail::write_lock;

}  // namespace

// ---- helpers

std::string random_string_from(size_t n, std::string_view alphabet) {
  detail::init_sodium();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t v;
    randombytes_buf(&v, sizeof v);
    out += alphabet[v % alphabet.size()];
  }
  return out;
}

uint32_t id_from_hardware_address(const HardwareAddress& mac) {
  return (static_cast<uint32_t>(mac[2] & 0x1F) << 24) | (static_cast<uint32_t>(mac[3]) << 16) |
         (static_cast<uint32_t>(mac[4]) << 8) | mac[5];
}

HardwareAddress address_for_user(const HardwareAddress& mac, uint32_t uid) {
  if (uid == 0) return mac;
  detail::init_sodium();
  std::array<uint8_t, 10> in{};
  std::copy(mac.begin(), mac.end(), in.begin());
  for (size_t i = 0; i < 4; ++i) in[6 + i] = static_cast<uint8_t>(uid >> (8 * i));
  std::array<uint8_t, crypto_generichash_BYTES_MIN> digest{};
  crypto_generichash(digest.data(), digest.size(), in.data(), in.size(), nullptr, 0);
  HardwareAddress out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

namespace detail {

std::string seal_for_store(std::string_view plain, std::string_view previous, std::string_view what) {
  if (utf8_length(plain) > password_security::kSealMaxLen) {
    // Sealing would give the empty text and lose the secret; keep what the file has.
    KMR_LOG_ERROR(logger, "{} is longer than {} characters and cannot be sealed; keeping the stored value", what,
                  password_security::kSealMaxLen);
    return std::string(previous);
  }
  return reuse_or_encrypt_str(plain, previous);
}

}  // namespace detail

// ---- stored form

Config::~Config() {
  if (!password.empty()) sodium_memzero(password.data(), password.size());
}

std::string Config::debug_string() const {
  std::string confirmed;
  for (const auto& [host, v] : keys_confirmed) {
    if (!confirmed.empty()) confirmed += ", ";
    confirmed += fmt::format("\"{}\": {}", host, v);
  }
  const std::string pk = kmr_common::Bytes(std::span<const uint8_t>(key_pair.public_key)).hex();
  return fmt::format(
      "Config {{ id: \"{}\", enc_id: {}, password: {}, salt: {}, key_pair: (<{} bytes masked>, {}), "
      "key_confirmed: {}, keys_confirmed: {{{}}} }}",
      id, enc_id.empty() ? "\"\"" : "<sealed>", password.empty() ? "\"\"" : "<masked>",
      salt.empty() ? "\"\"" : "<masked>", key_pair.secret_key.size(), pk, key_confirmed, confirmed);
}

Result<Config> Config::read_toml(const toml::table& t) {
  Config c;
  c.id = toml_read::text(t.get("id"));
  c.enc_id = toml_read::text(t.get("enc_id"));
  c.password = toml_read::text(t.get("password"));
  c.salt = toml_read::text(t.get("salt"));
  auto [sk, pk] = toml_read::byte_pair(t.get("key_pair"));
  c.key_pair = KeyPair(std::move(sk), std::move(pk));
  c.key_confirmed = toml_read::boolean(t.get("key_confirmed"));
  c.keys_confirmed = toml_read::bool_map(t.get("keys_confirmed"));
  return c;
}

Result<std::string> Config::write_toml(const Config& c) {
  TomlEmitter e;
  if (!c.id.empty()) e.text("id", c.id);
  e.text("enc_id", c.enc_id)
      .text("password", c.password)
      .text("salt", c.salt)
      .byte_arrays("key_pair", {c.key_pair.secret_key, c.key_pair.public_key})
      .boolean("key_confirmed", c.key_confirmed)
      .bool_table("keys_confirmed", c.keys_confirmed);
  return e.finish();
}

Config Config::load() {
  Config c = load_settings_file<Config>(file(), read_toml);
  if (logger.enabled(kmr_common::log::Level::trace)) KMR_LOG_TRACE(logger, "{}", c.debug_string());
  return c;
}

void Config::store(Config& c) {
  Config copy = c;
  if (auto st = validate_permanent_password_storage(copy); !st.ok()) {
    KMR_LOG_ERROR(logger, "Clearing invalid permanent password storage before storing config: {}", st.error());
    copy.password.clear();
    copy.salt.clear();
  }
  const auto path = file();
  auto on_file = read_settings_file<Config>(path, read_toml);
  std::string previous_password;
  if (on_file.ok()) {
    previous_password = on_file.value().password;
  } else if (!may_store_over_unread(path, on_file.error(), "", read_failure_gate())) {
    return;
  }
  if (!copy.password.empty() && !permanent_password::decode_hash_wrapped(copy.password)) {
    copy.password = detail::seal_for_store(copy.password, previous_password, "The permanent password");
  }
  copy.enc_id = detail::seal_for_store(copy.id, copy.enc_id, "The device id");
  copy.id.clear();
  // The next store then finds the id already sealed and keeps its bytes.
  c.enc_id = copy.enc_id;
  auto st = store_settings_file(path, copy, write_toml);
  if (!st.ok()) log_store_failure("", st.error());
}

void detail::reset_config_gate() { read_failure_gate().reset(); }

Config detail::initialise_config() {
  Config c = Config::load();
  if (auto st = Config::validate_permanent_password_storage(c); !st.ok()) {
    KMR_LOG_ERROR(logger, "Failed to validate or decrypt permanent password storage: {}", st.error());
  }
  auto opened = password_security::decrypt_str_or_original(c.enc_id, "00");
  if (opened.opened) {
    c.id = std::move(opened.value);
    if (opened.store_again) Config::store(c);
    return c;
  }
  if (c.enc_id.empty() && !c.id.empty() && !password_security::decrypt_str_or_original(c.id, "00").opened) {
    Config::store(c);  // an older file with the id in clear: write it sealed
    return c;
  }
  KMR_LOG_WARN(logger, "ID is invalid, generating new one");
  for (int i = 0; i < kAutoIdAttempts; ++i) {
    if (auto id = Config::get_auto_id()) {
      c.id = std::move(*id);
      Config::store(c);
      return c;
    }
    KMR_LOG_ERROR(logger, "Failed to generate new id");
  }
  return c;
}

// ---- identity

std::string Config::get_id() {
  auto& r = config_record();
  {
    auto l = read_lock(r);
    if (!r.rec.id.empty()) return r.rec.id;
  }
  auto id = get_auto_id();
  if (!id || !set_id(*id).ok()) return {};
  return *id;
}

Status Config::set_id(std::string id) {
  if (utf8_length(id) > password_security::kSealMaxLen) {
    KMR_LOG_ERROR(logger, "Refusing an id of more than {} characters", password_security::kSealMaxLen);
    return make_error("The id is longer than 128 characters");
  }
  auto& r = config_record();
  auto w = write_lock(r);
  if (r.rec.id != id) {
    r.rec.id = std::move(id);
    store(r.rec);
  }
  return ok_status();
}

std::optional<std::string> Config::get_auto_id() {
  auto hooks = system_hooks();
  if (builtin_settings_map().has_value("allow-hostname-as-id", "Y")) {
    auto host = hooks.host_name();
    std::string why;
    if (!host.ok()) {
      why = host.error();
    } else if (host.value().size() > 255 || !is_valid_utf8(host.value())) {
      why = "host name is not valid UTF-8 of at most 255 bytes";
    } else if (utf8_length(host.value()) > password_security::kSealMaxLen) {
      why = "host name is too long to be stored as id";
    } else {
      return replace_all(host.value(), " ", "-");
    }
    KMR_LOG_WARN(logger, "Failed to get hostname, \"{}\", fallback to auto id", why);
  }
  auto macs = hooks.hardware_addresses();
  if (macs.ok()) {
    for (const auto& mac : macs.value()) {
      bool all_zero = true;
      for (uint8_t b : mac) all_zero = all_zero && b == 0;
      if (all_zero) continue;
      std::string id = std::to_string(id_from_hardware_address(address_for_user(mac, hooks.effective_uid())));
      KMR_LOG_INFO(logger, "Generated id {}", id);
      return id;
    }
  }
  // No usable hardware address (a container, a machine with loopback only):
  // six bytes of a hash of the machine id stand in, so the id stays stable.
  const std::vector<uint8_t> uid = get_machine_uid();
  if (uid.empty()) return std::nullopt;
  detail::init_sodium();
  std::array<uint8_t, crypto_generichash_BYTES_MIN> digest{};
  crypto_generichash(digest.data(), digest.size(), uid.data(), uid.size(), nullptr, 0);
  HardwareAddress stand_in{};
  std::copy_n(digest.begin(), stand_in.size(), stand_in.begin());
  const uint32_t n = id_from_hardware_address(address_for_user(stand_in, hooks.effective_uid()));
  if (n == 0) return std::nullopt;
  std::string id = std::to_string(n);
  KMR_LOG_INFO(logger, "Generated id {} from the machine id (no hardware address)", id);
  return id;
}

void Config::update_id() {
  detail::init_sodium();
  std::string old = get_id();
  // Uniform in [1000000000, 1999999999] by rejection (Lemire).
  uint64_t product;
  do {
    uint32_t r = randombytes_random();
    product = static_cast<uint64_t>(r) * 1000000000ULL;
  } while (static_cast<uint32_t>(product) > 3999999999U);
  std::string fresh = std::to_string((product >> 32) + 1000000000ULL);
  (void)set_id(fresh);
  KMR_LOG_INFO(logger, "id updated from {} to {}", old, fresh);
}

bool Config::get_key_confirmed() {
  auto& r = config_record();
  auto l = read_lock(r);
  return r.rec.key_confirmed;
}

void Config::set_key_confirmed(bool v) {
  auto& r = config_record();
  auto w = write_lock(r);
  if (r.rec.key_confirmed == v) return;
  r.rec.key_confirmed = v;
  if (!v) r.rec.keys_confirmed.clear();
  store(r.rec);
}

bool Config::get_host_key_confirmed(std::string_view host) {
  auto& r = config_record();
  auto l = read_lock(r);
  auto it = r.rec.keys_confirmed.find(std::string(host));
  return it != r.rec.keys_confirmed.end() && it->second;
}

void Config::set_host_key_confirmed(std::string_view host, bool v) {
  const std::string key = utf8_lossy(host);
  if (get_host_key_confirmed(key) == v) return;
  auto& r = config_record();
  auto w = write_lock(r);
  r.rec.keys_confirmed.insert_or_assign(key, v);
  store(r.rec);
}

Config Config::get() {
  auto& r = config_record();
  auto l = read_lock(r);
  return r.rec;
}

Status Config::check_storable(const Config& c) {
  auto refuse = [](std::string_view what) {
    KMR_LOG_ERROR(logger, "Refusing {} of more than {} characters", what, password_security::kSealMaxLen);
    return make_error("The " + std::string(what) + " is longer than 128 characters");
  };
  if (utf8_length(c.id) > password_security::kSealMaxLen) return refuse("id");
  if (c.password.empty()) return ok_status();
  Config copy = c;  // the validation opens a legacy sealed password in place
  if (!validate_permanent_password_storage(copy).ok() || copy.password.empty() ||
      permanent_password::decode_hash_wrapped(copy.password)) {
    return ok_status();
  }
  if (utf8_length(copy.password) > password_security::kSealMaxLen) return refuse("permanent password");
  return ok_status();
}

bool Config::set(Config c) {
  if (!check_storable(c).ok()) return false;
  auto& r = config_record();
  KeyPair pair;
  {
    auto w = write_lock(r);
    if (r.rec == c) return false;
    r.rec = std::move(c);
    store(r.rec);
    pair = r.rec.key_pair;
  }
  auto& cache = detail::key_pair_cache();
  std::lock_guard g(cache.mu);
  if (cache.pair && *cache.pair != pair) {
    cache.pair.reset();
    KMR_LOG_INFO(logger, "key pair cache invalidated");
  }
  return true;
}

}  // namespace kmr_common::config
