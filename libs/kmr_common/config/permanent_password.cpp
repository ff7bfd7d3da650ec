#include "kmr_common/config/permanent_password.hpp"

#include <sodium.h>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/text_util.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};
const kmr_common::log::Logger pp_logger{"kmr_common::config::permanent_password"};

constexpr size_t kSaltLength = 32;

bool starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

}  // namespace

bool detail::set_salt_locked(Config& rec, std::string salt) {
  salt = utf8_lossy(salt);  // stored in clear: bytes that are not UTF-8 would block every store
  if (salt == rec.salt) return true;
  if (rec.password.empty() || !permanent_password::storage_is_hashed(rec.password)) {
    rec.salt = std::move(salt);
    Config::store(rec);
    return true;
  }
  if (!rec.salt.empty()) {
    // The stored hash was made with the current salt; another would lock the password out.
    KMR_LOG_ERROR(logger, "Refusing to set salt because permanent password is hashed");
    return false;
  }
  KMR_LOG_WARN(logger, "Salt is empty but permanent password is hashed and salt is empty");
  rec.salt = std::move(salt);
  Config::store(rec);
  return true;
}

namespace permanent_password {

std::pair<std::string, bool> open_current_storage(std::string_view storage) {
  if (storage.size() > 2 && starts_with(storage, "01")) {
    if (auto body = base64_decode(storage.substr(2))) {
      if (auto plain = password_security::symmetric_crypt(*body, password_security::Crypt::open); plain.ok()) {
        return {utf8_lossy(plain.value()), true};
      }
    }
  }
  return {std::string(storage), false};
}

std::optional<Hash> decode_hash(std::string_view text) {
  if (!starts_with(text, "00")) return std::nullopt;
  auto bytes = base64_decode(text.substr(2));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Hash h;
  std::copy(bytes->begin(), bytes->end(), h.begin());
  return h;
}

std::optional<Hash> decode_hash_wrapped(std::string_view storage) {
  if (!starts_with(storage, "01")) return std::nullopt;
  auto [inner, opened] = open_current_storage(storage);
  if (!opened) return std::nullopt;
  return decode_hash(inner);
}

bool is_hash_storage(std::string_view preset, std::string_view preset_salt) {
  if (preset.empty()) return false;
  if (preset_salt.empty()) return true;
  return decode_hash(preset).has_value();
}

bool storage_is_usable(std::string_view storage, std::string_view salt) {
  if (storage.empty()) return false;
  if (decode_hash_wrapped(storage)) return !salt.empty();
  if (storage.size() >= 2 && starts_with(storage, "01") && open_current_storage(storage).second) {
    KMR_LOG_ERROR(pp_logger, "Permanent password storage looks current but cannot be decoded as a hash");
    return false;
  }
  auto o = password_security::decrypt_str_or_original(storage, "00");
  if (storage.size() == 1 || !starts_with(storage, "00") || o.opened || o.store_again) return true;
  KMR_LOG_ERROR(pp_logger, "Permanent password storage looks encrypted but cannot be decrypted");
  return false;
}

bool storage_is_hashed(std::string_view storage) {
  if (decode_hash_wrapped(storage)) return true;
  if (storage.size() >= 2 && starts_with(storage, "01")) return true;
  auto o = password_security::decrypt_str_or_original(storage, "00");
  return !(o.opened || o.store_again);
}

}  // namespace permanent_password

std::vector<uint8_t> Config::hash_password(std::string_view password, std::string_view salt) {
  detail::init_sodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(password.data()), password.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
  std::vector<uint8_t> out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Status Config::validate_permanent_password_storage(Config& c) {
  const std::string& storage = c.password;
  if (storage.empty()) return ok_status();
  if (storage.size() == 1 || !starts_with(storage, "00")) {
    auto [inner, opened] = permanent_password::open_current_storage(storage);
    if (!opened) return ok_status();  // a legacy password in clear
    if (c.salt.empty()) return make_error("Permanent password hash storage requires a non-empty salt");
    if (permanent_password::decode_hash(inner)) return ok_status();
    return make_error("Invalid permanent password encrypted hash storage");
  }
  auto o = password_security::decrypt_str_or_original(storage, "00");
  if (o.opened) {
    c.password = std::move(o.value);  // legacy sealed: the clear password in memory
    return ok_status();
  }
  if (o.store_again) return ok_status();
  return make_error("Invalid permanent password encrypted hash storage");
}

std::pair<std::string, std::string> Config::get_preset_password() {
  return hard_settings_map().read([](const SettingsMap& m) {
    auto value = [&](std::string_view k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
    return std::pair{value("password"), value("salt")};
  });
}

bool Config::has_preset_password_hash() {
  auto [preset, salt] = get_preset_password();
  return permanent_password::is_hash_storage(preset, salt);
}

std::string Config::get_salt() {
  auto& r = detail::config_record();
  {
    auto l = detail::read_lock(r);
    if (!r.rec.salt.empty()) return r.rec.salt;
  }
  std::string fresh = random_string_from(kSaltLength, kPasswordAlphabet);
  auto w = detail::write_lock(r);
  // Only if still empty: a salt that another caller stored first wins, and
  // every caller gets the salt the record really holds.
  if (r.rec.salt.empty()) detail::set_salt_locked(r.rec, std::move(fresh));
  return r.rec.salt;
}

void Config::set_salt(std::string salt) {
  auto& r = detail::config_record();
  auto w = detail::write_lock(r);
  detail::set_salt_locked(r.rec, std::move(salt));
}

}  // namespace kmr_common::config
