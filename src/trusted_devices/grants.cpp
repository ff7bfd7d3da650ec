#include "trusted_devices/grants.hpp"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "trusted_devices/policy.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;
using json = nlohmann::json;

const kmr_common::log::Logger logger{"vuzadozedid::trusted_devices"};
constexpr std::string_view kForm = "00";

std::string b64(std::span<const uint8_t> b) { return cfg::base64_encode(b); }

std::optional<std::vector<uint8_t>> unb64(const json& j) {
  if (!j.is_string()) return std::nullopt;
  return cfg::base64_decode(j.get_ref<const std::string&>());
}

std::optional<Digest> digest_of(const json& j) {
  auto v = unb64(j);
  if (!v || v->size() != 32) return std::nullopt;
  Digest d{};
  std::copy(v->begin(), v->end(), d.begin());
  return d;
}

json store_to_json(const Store& s) {
  json grants = json::array();
  for (const auto& g : s.grants) {
    grants.push_back({{"id", b64(g.id)},
                      {"peer", g.peer_id},
                      {"hwid", b64(g.hwid)},
                      {"name", g.name},
                      {"platform", g.platform},
                      {"time", g.granted_ms},
                      {"expires_at", g.expires_ms},
                      {"binding",
                       {{"digest", b64(g.binding.digest)},
                        {"nonce", b64(g.binding.nonce)},
                        {"salt", b64(g.binding.salt)}}}});
  }
  json j = {{"generation", b64(s.generation)}, {"grants", std::move(grants)}};
  j["scope"] = s.scope ? json(b64(*s.scope)) : json(nullptr);
  return j;
}

Result<Grant> grant_from(const json& j) {
  const auto bad = make_error("Invalid trusted-device grants");
  if (!j.is_object()) return bad;
  Grant g;
  auto id = digest_of(j.value("id", json()));
  auto hwid = unb64(j.value("hwid", json()));
  const json& b = j.value("binding", json::object());
  if (!b.is_object()) return bad;
  auto digest = unb64(b.value("digest", json()));
  auto nonce = unb64(b.value("nonce", json()));
  auto salt = unb64(b.value("salt", json()));
  const json& peer = j.value("peer", json());
  const json& time = j.value("time", json());
  const json& expires = j.value("expires_at", json());
  if (!id || !hwid || !digest || !nonce || !salt || !peer.is_string() || !time.is_number_unsigned() ||
      !expires.is_number_unsigned()) {
    return bad;
  }
  g.id = *id;
  g.peer_id = peer.get<std::string>();
  g.hwid = std::move(*hwid);
  g.name = j.value("name", std::string());
  g.platform = j.value("platform", std::string());
  g.granted_ms = time.get<uint64_t>();
  g.expires_ms = expires.get<uint64_t>();
  g.binding = cfg::PasswordBinding{std::move(*digest), std::move(*nonce), std::move(*salt)};
  return g;
}

Result<Store> store_from_json(const json& j) {
  const auto bad = make_error("Invalid trusted-device grants");
  if (!j.is_object()) return bad;
  Store s;
  auto gen = digest_of(j.value("generation", json()));
  if (!gen) return bad;
  s.generation = *gen;
  if (const json& scope = j.value("scope", json()); !scope.is_null()) {
    auto d = digest_of(scope);
    if (!d) return bad;
    s.scope = *d;
  }
  const json& grants = j.value("grants", json());
  if (!grants.is_array() || grants.size() > kMaxGrants) return bad;
  for (const auto& g : grants) {
    KMR_TRY_ASSIGN(auto grant, grant_from(g));
    s.grants.push_back(std::move(grant));
  }
  return s;
}

bool same(const std::optional<Digest>& a, const std::optional<Digest>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sodium_memcmp(a->data(), b->data(), a->size()) == 0;
}

class Lock final : public cfg::TrustedDeviceStore::Guard {
 public:
  explicit Lock(std::mutex& m) : l_(m) {}

 private:
  std::unique_lock<std::mutex> l_;
};

std::mutex& store_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

std::optional<Digest> scope_of(const cfg::TrustedDeviceSnapshot& snapshot) {
  if (!snapshot.password_hash) return std::nullopt;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  static constexpr std::string_view kLabel = "veltrano trusted-device scope";
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size());
  crypto_hash_sha256_update(&st, snapshot.password_hash->data(), snapshot.password_hash->size());
  // Lengths first, so that no two (salt, 2fa) pairs share a byte sequence.
  const auto text = [&st](std::string_view t) {
    const uint64_t n = t.size();
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(&n), sizeof n);
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  text(snapshot.salt);
  text(snapshot.two_factor);
  const uint8_t enabled = snapshot.enabled ? 1 : 0;
  crypto_hash_sha256_update(&st, &enabled, 1);
  Digest d{};
  crypto_hash_sha256_final(&st, d.data());
  return d;
}

Result<std::unique_ptr<cfg::TrustedDeviceStore::Guard>> trusted_devices_lock() {
  return cfg::trusted_device_store()->lock();
}

Result<cfg::TrustedDeviceSnapshot> trusted_device_config_snapshot() { return cfg::build_trusted_device_snapshot(); }

Status trusted_devices_seal(Store& store, const std::optional<Digest>& scope) {
  if (sodium_init() < 0) return make_error("Could not initialize secure random generation");
  store.grants.clear();
  randombytes_buf(store.generation.data(), store.generation.size());
  store.scope = scope;
  return kmr_common::ok_status();
}

Result<Store> trusted_devices_store_load() {
  KMR_TRY_ASSIGN(auto texts, cfg::Config2::load_trusted_devices_v2());
  const std::string& text = texts.first;
  if (text.empty()) return Store();
  if (text.size() > kMaxStoreText || text.substr(0, kForm.size()) != kForm) {
    return make_error("Invalid encrypted trusted-device grants");
  }
  auto sealed = cfg::base64_decode(std::string_view(text).substr(kForm.size()));
  if (!sealed) return make_error("Invalid encrypted trusted-device grants");
  auto opened = cfg::password_security::symmetric_crypt(*sealed, cfg::password_security::Crypt::open);
  if (!opened.ok()) return make_error("Could not decrypt trusted-device grants");
  auto j = json::parse(opened->begin(), opened->end(), nullptr, false);
  sodium_memzero(opened->data(), opened->size());
  if (j.is_discarded()) return make_error("Invalid trusted-device grants");
  return store_from_json(j);
}

Status trusted_devices_store_save(const Store& store) {
  std::string plain = store_to_json(store).dump();
  auto sealed = cfg::password_security::symmetric_crypt(
      std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), cfg::password_security::Crypt::seal);
  sodium_memzero(plain.data(), plain.size());
  if (!sealed.ok()) return make_error("Could not encrypt trusted-device grants");
  return cfg::Config2::set_trusted_devices_v2(std::string(kForm) + b64(*sealed));
}

bool grant_in_force(const Grant& g, uint64_t now_ms) {
  return g.granted_ms <= now_ms && (g.expires_ms == 0 || g.expires_ms > now_ms);
}

bool prune_trusted_devices(Store& store, uint64_t now_ms) {
  const size_t before = store.grants.size();
  std::erase_if(store.grants, [now_ms](const Grant& g) { return !grant_in_force(g, now_ms); });
  const bool sorted = std::is_sorted(store.grants.begin(), store.grants.end(),
                                     [](const Grant& a, const Grant& b) { return a.granted_ms < b.granted_ms; });
  if (!sorted) {
    std::stable_sort(store.grants.begin(), store.grants.end(),
                     [](const Grant& a, const Grant& b) { return a.granted_ms < b.granted_ms; });
  }
  return before != store.grants.size() || !sorted;
}

Result<Store> trusted_devices_store_open(const std::optional<Digest>& scope, uint64_t now_ms) {
  auto loaded = trusted_devices_store_load();
  Store store;
  bool save = false;
  if (loaded.ok()) {
    store = std::move(loaded).value();
  } else if (loaded.error() != "Could not decrypt trusted-device grants" &&
             loaded.error() != "Invalid trusted-device grants" &&
             loaded.error() != "Invalid encrypted trusted-device grants") {
    return make_error(loaded.error());
  }
  // Grants that do not read, or that belong to another password or salt,
  // never count again: the store starts over bound to the current scope.
  if (!loaded.ok() || !same(store.scope, scope) || store.generation == Digest{}) {
    KMR_TRY(trusted_devices_seal(store, scope));
    save = true;
  }
  save |= prune_trusted_devices(store, now_ms);
  if (save) KMR_TRY(trusted_devices_store_save(store));
  return store;
}

Result<std::unique_ptr<cfg::TrustedDeviceStore::Guard>> GrantStore::lock() {
  return std::unique_ptr<Guard>(new Lock(store_mutex()));
}

Result<cfg::TrustedDeviceSnapshot> GrantStore::config_snapshot() { return trusted_device_config_snapshot(); }

Status GrantStore::seal(const std::optional<cfg::TrustedDeviceSnapshot>& scope) {
  return trusted_devices_seal(pending_, scope ? scope_of(*scope) : std::nullopt);
}

Status GrantStore::store_save() { return trusted_devices_store_save(pending_); }

void upkeep(uint64_t now_ms) {
  std::error_code ec;
  if (!std::filesystem::exists(cfg::Config2::file(), ec)) return;
  auto run = [now_ms]() -> Status {
    KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
    KMR_TRY_ASSIGN(bool has_v2, cfg::Config2::has_trusted_devices_v2());
    if (!has_v2) return kmr_common::ok_status();
    KMR_TRY_ASSIGN(auto snapshot, trusted_device_config_snapshot());
    KMR_TRY_ASSIGN(Store store, trusted_devices_store_open(scope_of(snapshot), now_ms));
    // A lifetime shortened while the server was down still caps the grants.
    const uint32_t days = trusted_devices_expiration(cfg::Config::get_options());
    if (apply_expiration_to_grants(store, days, now_ms)) KMR_TRY(trusted_devices_store_save(store));
    return kmr_common::ok_status();
  };
  if (auto st = run(); !st.ok()) KMR_LOG_DEBUG(logger, "{}, trusted-device upkeep, {}:{}:1", st.error(), __FILE__, __LINE__);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { cfg::set_trusted_device_store(std::make_shared<GrantStore>()); });
}

}  // namespace marivolte::trusted_devices
