// Setting, installing and reading the permanent-password storage, and the
// operations that tie it to the trusted-device grants.
#include "kmr_common/config/password_ops.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "kmr_common/config/internal_state.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/sync_json.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger logger{"kmr_common::config"};

constexpr size_t kSaltLength = 32;
constexpr std::string_view kSaltRefused = "Refusing to set salt because permanent password is hashed";

bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The new password is the preset's own (compared in constant time).
bool equals_preset(std::string_view password, const std::string& preset, const std::string& preset_salt) {
  if (preset_salt.empty()) return equal_ct(bytes_of(password), bytes_of(preset));
  auto want = permanent_password::decode_hash(preset);
  if (!want) return false;
  auto got = Config::hash_password(password, preset_salt);
  const bool same = equal_ct(got, *want);
  sodium_memzero(got.data(), got.size());
  return same;
}

// Config::set_salt, saying whether the salt was taken.
Status set_salt_reporting(std::string salt) {
  auto& r = detail::config_record();
  auto w = detail::write_lock(r);
  if (!detail::set_salt_locked(r.rec, std::move(salt))) return make_error(std::string(kSaltRefused));
  return ok_status();
}

class BuiltinStore final : public TrustedDeviceStore {
 public:
  class Lock final : public Guard {
   public:
    explicit Lock(std::mutex& m) : l_(m) {}

   private:
    std::unique_lock<std::mutex> l_;
  };
  Result<std::unique_ptr<Guard>> lock() override { return std::unique_ptr<Guard>(new Lock(mu_)); }
  Result<TrustedDeviceConfigSnapshot> config_snapshot() override { return trusted_device_config_snapshot(); }
  Status seal(const std::optional<Fingerprint>&) override { return ok_status(); }
  // Without the trusted-device layer no grant can be kept: revoking removes them all.
  Status store_save() override { return Config2::store_trusted_devices_v2(Config2{}); }

 private:
  std::mutex mu_;
};

struct StoreSlot {
  std::mutex mu;
  std::shared_ptr<TrustedDeviceStore> store;
};

StoreSlot& store_slot() {
  static auto* s = new StoreSlot;
  return *s;
}

}  // namespace

bool Config::set_permanent_password(std::string_view password) {
  if (is_disable_change_permanent_password()) return false;
  auto& r = detail::config_record();
  auto [preset, preset_salt] = get_preset_password();
  if (!password.empty() && !preset.empty() && equals_preset(password, preset, preset_salt)) {
    auto l = detail::read_lock(r);
    if (r.rec.password.empty()) return true;  // the preset stays in force
  }
  auto w = detail::write_lock(r);
  std::string storage;
  if (!password.empty()) {
    if (r.rec.salt.empty()) r.rec.salt = random_string_from(kSaltLength, kPasswordAlphabet);
    auto hash = hash_password(password, r.rec.salt);
    std::string inner = "00" + base64_encode(hash);
    sodium_memzero(hash.data(), hash.size());
    auto sealed = inner.size() > password_security::kSealMaxLen
                      ? Result<std::vector<uint8_t>>(make_error("too long"))
                      : password_security::symmetric_crypt(bytes_of(inner), password_security::Crypt::seal);
    sodium_memzero(inner.data(), inner.size());
    if (!sealed.ok()) {
      KMR_LOG_ERROR(logger, "Failed to compute permanent password storage; refusing update");
      return false;
    }
    storage = "01" + base64_encode(sealed.value());
  }
  if (storage != r.rec.password) {
    r.rec.password = std::move(storage);
    store(r.rec);
  }
  return true;
}

Status trusted_devices_readable() {
  auto store = trusted_device_store();
  KMR_TRY_ASSIGN(auto guard, store->lock());
  KMR_TRY_ASSIGN(bool has_v2, Config2::has_trusted_devices_v2());
  if (!has_v2) {
    KMR_TRY_ASSIGN(auto loaded, Config2::load_trusted_devices_v2());
    if (loaded.second.empty()) return ok_status();
  }
  guard.reset();
  KMR_TRY(store->config_snapshot());
  return ok_status();
}

bool would_change_permanent_password(std::string_view password) {
  if (is_disable_change_permanent_password()) return false;
  if (!Config::get_permanent_password_storage().first.empty()) return true;
  if (password.empty()) return false;
  auto [preset, preset_salt] = Config::get_preset_password();
  return preset.empty() || !permanent_password::is_hash_storage(preset, preset_salt) ||
         !equals_preset(password, preset, preset_salt);
}

std::pair<std::string, std::string> Config::get_permanent_password_storage() {
  auto& r = detail::config_record();
  auto l = detail::read_lock(r);
  return {r.rec.password, r.rec.salt};
}

Result<bool> Config::set_permanent_password_storage(std::string storage, std::string salt) {
  auto& r = detail::config_record();
  auto w = detail::write_lock(r);
  auto& rec = r.rec;
  if (!storage.empty()) {
    if (salt.empty()) return make_error("Refusing to persist permanent password storage without salt");
    if (!permanent_password::decode_hash_wrapped(storage)) {
      KMR_LOG_ERROR(logger, "Rejecting non-current permanent password storage sync payload");
      return make_error("Invalid permanent password storage sync payload");
    }
    if (storage == rec.password && salt == rec.salt) return false;
    rec.password = std::move(storage);
    rec.salt = std::move(salt);
    store(rec);
    return true;
  }
  if (!rec.password.empty()) {
    rec.password.clear();
    if (!salt.empty()) rec.salt = std::move(salt);
    store(rec);
    return true;
  }
  if (!salt.empty() && salt != rec.salt) {
    rec.salt = std::move(salt);
    store(rec);
    return true;
  }
  return false;
}

bool Config::is_permanent_password_set() {
  auto [storage, salt] = get_permanent_password_storage();
  if (!storage.empty()) return permanent_password::storage_is_usable(storage, salt);
  return has_preset_password_hash();
}

bool Config::is_permanent_password_preset() {
  if (!get_permanent_password_storage().first.empty()) return false;
  return has_preset_password_hash();
}

bool Config::has_permanent_password() {
  auto [storage, salt] = get_permanent_password_storage();
  return permanent_password::storage_is_usable(storage, salt);
}

std::string Config::get_permanent_password_salt() {
  auto [storage, salt] = get_permanent_password_storage();
  if (!storage.empty()) return permanent_password::storage_is_usable(storage, salt) ? get_salt() : std::string();
  auto [preset, preset_salt] = get_preset_password();
  if (preset_salt.empty()) return get_salt();
  if (permanent_password::decode_hash(preset)) return preset_salt;
  return {};
}

void set_trusted_device_store(std::shared_ptr<TrustedDeviceStore> store) {
  auto& s = store_slot();
  std::lock_guard g(s.mu);
  s.store = std::move(store);
}

std::shared_ptr<TrustedDeviceStore> trusted_device_store() {
  auto& s = store_slot();
  std::lock_guard g(s.mu);
  if (!s.store) s.store = std::make_shared<BuiltinStore>();
  return s.store;
}

Status apply_synced_config_pair(Config config, Config2 config2) {
  KMR_TRY(Config::check_storable(config));  // before anything is applied
  auto store = trusted_device_store();
  KMR_TRY_ASSIGN(auto guard, store->lock());
  Config::set(std::move(config));
  Config2::set(config2);
  KMR_TRY(store->config_snapshot());
  return Config2::store_trusted_devices_v2(config2);
}

Status set_salt_revoking_trusted_devices(std::string salt) {
  if (salt == Config::get_permanent_password_storage().second) {
    Config::set_salt(std::move(salt));
    return ok_status();
  }
  auto store = trusted_device_store();
  KMR_TRY_ASSIGN(auto guard, store->lock());
  KMR_TRY_ASSIGN(bool has_v2, Config2::has_trusted_devices_v2());
  if (!has_v2) {
    KMR_TRY_ASSIGN(auto texts, Config2::load_trusted_devices_v2());
    if (texts.second.empty()) return set_salt_reporting(std::move(salt));
  }
  KMR_TRY(store->seal(std::nullopt));
  KMR_TRY(store->store_save());
  Status salt_set = set_salt_reporting(std::move(salt));
  KMR_TRY_ASSIGN(auto snapshot, store->config_snapshot());
  KMR_TRY(store->seal(snapshot.fingerprint));
  KMR_TRY(store->store_save());
  return salt_set;
}

}  // namespace kmr_common::config
