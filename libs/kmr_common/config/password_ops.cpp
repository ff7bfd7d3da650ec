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
  Result<TrustedDeviceSnapshot> config_snapshot() override { return build_trusted_device_snapshot(); }
  Status seal(const std::optional<TrustedDeviceSnapshot>&) override { return ok_status(); }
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

Result<TrustedDeviceSnapshot> build_trusted_device_snapshot() {
  const Config mem = Config::get();
  auto main = read_settings_file<Password>(Config::file(), Password::read_toml);
  if (!main.ok() && !main.error().is_not_found()) {
    return make_error("Read trusted-device authentication settings: " + main.error().text());
  }
  auto second = read_settings_file<Options>(Config2::file(), Options::read_toml);
  if (!second.ok() && !second.error().is_not_found()) {
    return make_error("Read trusted-device authentication settings: " + second.error().text());
  }
  // A store that did not reach the files (a failed write, a skipped save)
  // leaves memory ahead of them; a grant scoped now would not match either.
  const Password on_file = main.ok() ? main.value() : Password{};
  bool password_in_sync = on_file.password == mem.password;
  if (!password_in_sync && !mem.password.empty()) {
    // The file keeps a legacy password sealed; memory holds it opened.
    auto opened = password_security::decrypt_str_or_original(on_file.password, "00");
    password_in_sync = opened.opened && equal_ct(bytes_of(opened.value), bytes_of(mem.password));
    sodium_memzero(opened.value.data(), opened.value.size());
  }
  const bool options_in_sync = (second.ok() ? second.value().options : std::map<std::string, std::string>{}) ==
                               Config2::get().options;
  if (!password_in_sync || on_file.salt != mem.salt || !options_in_sync) {
    return make_error("Trusted-device authentication settings are out of sync; reconnect after configuration sync");
  }
  TrustedDeviceSnapshot snap;
  snap.salt = mem.salt;
  snap.two_factor = Config::get_option("2fa");
  snap.enabled = Config::get_option("enable-trusted-devices") != "N";
  if (!mem.password.empty()) {
    if (!permanent_password::storage_is_usable(mem.password, mem.salt)) return snap;
    if (auto h = permanent_password::decode_hash_wrapped(mem.password)) {
      snap.password_hash = *h;
    } else {
      auto plain = password_security::decrypt_str_or_original(mem.password, "00");
      auto v = Config::hash_password(plain.value, mem.salt);
      sodium_memzero(plain.value.data(), plain.value.size());
      permanent_password::Hash h2{};
      std::copy_n(v.begin(), std::min(v.size(), h2.size()), h2.begin());
      sodium_memzero(v.data(), v.size());
      snap.password_hash = h2;
    }
    return snap;
  }
  auto [preset, preset_salt] = Config::get_preset_password();
  if (!permanent_password::is_hash_storage(preset, preset_salt)) return snap;
  if (preset_salt.empty()) {
    auto v = Config::hash_password(preset, mem.salt);
    permanent_password::Hash h{};
    std::copy_n(v.begin(), std::min(v.size(), h.size()), h.begin());
    snap.password_hash = h;
  } else {
    snap.password_hash = permanent_password::decode_hash(preset);
    snap.salt = preset_salt;
  }
  return snap;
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
  KMR_TRY(store->seal(snapshot));
  KMR_TRY(store->store_save());
  return salt_set;
}

Status check_trusted_password_binding(const TrustedDeviceSnapshot& snapshot, const PasswordBinding& binding) {
  if (!snapshot.password_hash) return make_error("Permanent password is unavailable for trusted devices");
  const auto& h = *snapshot.password_hash;
  bool ok = equal_ct(binding.salt, bytes_of(snapshot.salt));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h.data(), h.size());
  crypto_hash_sha256_update(&st, binding.nonce.data(), binding.nonce.size());
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&st, digest.data());
  ok = equal_ct(binding.digest, digest) && ok;
  if (ok) return ok_status();
  return make_error("Trusted-device password configuration changed; reconnect and authenticate again");
}

}  // namespace kmr_common::config
