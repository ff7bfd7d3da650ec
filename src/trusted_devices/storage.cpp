#include "trusted_devices/storage.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "trusted_devices/policy.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;
namespace ps = cfg::password_security;
using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;

const kmr_common::log::Logger logger{"vuzadozedid::trusted_devices::storage"};
constexpr std::string_view kForm = "00";
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

bool eq(const Digest& a, const Digest& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

Digest sha256(std::span<const uint8_t> b) {
  Digest d{};
  crypto_hash_sha256(d.data(), b.data(), b.size());
  return d;
}

int64_t saturating_add(int64_t a, int64_t b) { return a > kMaxTime - b ? kMaxTime : a + b; }

Status check_pair(const Grants& g, const Digest& scope, const Digest& generation) {
  if (!g.scope || !eq(*g.scope, scope) || !eq(g.generation, generation)) return make_error(std::string(kRevoked));
  return ok_status();
}

// The V2 text as a set, or the failure that revokes it.
Result<Grants> decode(std::string_view text) {
  if (text.size() > kMaxStoreText || text.size() < 2 || !text.starts_with(kForm)) {
    return make_error("Invalid encrypted trusted-device grants");
  }
  auto sealed = cfg::base64_decode(text.substr(kForm.size()));
  if (!sealed) return make_error("Invalid encrypted trusted-device grants");
  auto opened = ps::symmetric_crypt(*sealed, ps::Crypt::open);
  if (!opened.ok()) return make_error("Could not decrypt trusted-device grants");
  auto g = read_grants(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  sodium_memzero(opened->data(), opened->size());
  if (!g.ok()) return make_error("Invalid trusted-device grants");
  return std::move(g).value();
}

Status merge_legacy(Grants& g, std::string_view legacy_text, uint32_t days, int64_t now) {
  if (legacy_text.size() > kMaxStoreText) return make_error("Invalid legacy trusted devices");
  auto plain = ps::decrypt_str_or_original(legacy_text, "00");
  if (!plain.opened) return make_error("Could not decrypt legacy trusted devices");
  auto list = read_legacy_devices(plain.value);
  sodium_memzero(plain.value.data(), plain.value.size());
  if (!list.ok()) return make_error("Invalid legacy trusted devices");
  for (const auto& e : *list) {
    KMR_TRY_ASSIGN(auto digest, device_binding_digest(e.hwid, e.info.id, e.info.name, e.info.platform));
    if (!digest) continue;
    const int64_t expiry = e.info.expires_at ? *e.info.expires_at : saturating_add(e.info.time, kLegacyLifetimeMs);
    if (now < e.info.time || (expiry != 0 && now >= expiry)) continue;
    const Digest want = sha256(*digest);
    const bool known = std::any_of(g.records.begin(), g.records.end(), [&](const Record& r) { return eq(record_id(r), want); });
    if (known) continue;
    Record r;
    r.info = e.info;
    r.info.expires_at = expiry;
    r.verifier = *digest;
    r.legacy = true;
    g.records.push_back(std::move(r));
  }
  apply_expiration_to_grants(g, days, now);
  return ok_status();
}

Status save_unheld(const Grants& g) {
  std::string plain = write_grants(g);
  auto sealed = ps::symmetric_crypt(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()),
                                    ps::Crypt::seal);
  sodium_memzero(plain.data(), plain.size());
  if (!sealed.ok()) return make_error("Could not encrypt trusted-device grants");
  return cfg::Config2::set_trusted_devices_v2(std::string(kForm) + cfg::base64_encode(*sealed));
}

}  // namespace

class StorageLock::Held final : public Guard {
 public:
  explicit Held(StorageLock& owner) : owner_(owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
  ~Held() override {
    // Left by an exception: whatever the holder changed may be half done.
    if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
  }

 private:
  StorageLock& owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

Result<std::unique_ptr<Guard>> StorageLock::take() {
  auto held = std::make_unique<Held>(*this);
  if (poisoned_) return make_error(std::string(kPoisoned));
  return std::unique_ptr<Guard>(std::move(held));
}

Result<std::unique_ptr<Guard>> trusted_devices_lock() { return cfg::trusted_device_store()->lock(); }

int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      cfg::process_clock().system_now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

Result<std::optional<Digest>> device_binding_digest(std::span<const uint8_t> hwid, std::string_view my_id,
                                                    std::string_view my_name, std::string_view my_platform) {
  if (hwid.empty()) return std::optional<Digest>();
  std::string text = "[[";
  for (size_t i = 0; i < hwid.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(hwid[i]);
  }
  text += ']';
  try {
    for (std::string_view s : {my_id, my_name, my_platform}) text += "," + nlohmann::json(std::string(s)).dump();
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("Write trusted-device binding: ") + e.what());
  }
  text += ']';
  return std::optional<Digest>(sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

bool record_live(const Record& r, int64_t t) {
  return r.info.time <= t && r.info.expires_at && (*r.info.expires_at == 0 || *r.info.expires_at > t);
}

Digest record_id(const Record& r) { return sha256(r.origin ? *r.origin : r.verifier); }

cfg::LogThrottle& unreadable_warning_gate() {
  static cfg::LogThrottle gate{std::chrono::seconds(30)};
  return gate;
}

Result<Grants> trusted_devices_store_load(const Guard&, int64_t now) {
  KMR_TRY_ASSIGN(auto texts, cfg::Config2::load_trusted_devices_v2());
  const auto& [v2, legacy] = texts;
  Grants g;
  if (!v2.empty()) {
    auto read = decode(v2);
    if (!read.ok()) {
      if (auto n = unreadable_warning_gate().check()) {
        KMR_LOG_WARN(logger, "{}", cfg::with_occurrence_count("Revoking unreadable trusted-device grants: " + read.error(), *n));
      }
      KMR_TRY(cfg::Config2::set_trusted_devices_v2(""));
      return Grants{};
    }
    g = std::move(read).value();
  }
  if (legacy.empty()) return g;
  KMR_TRY_ASSIGN(auto snapshot, cfg::trusted_device_config_snapshot());
  if (v2.empty()) {
    KMR_TRY(trusted_devices_store_reset(g, snapshot.fingerprint));
    KMR_TRY(merge_legacy(g, legacy, snapshot.expiration_days, now));
  } else if (g.scope && eq(*g.scope, snapshot.fingerprint)) {
    KMR_TRY(merge_legacy(g, legacy, snapshot.expiration_days, now));
  }
  KMR_TRY(save_unheld(g));
  return g;
}

Status trusted_devices_store_save(const Guard&, const Grants& g) { return save_unheld(g); }

Status trusted_devices_store_reset(Grants& g, const std::optional<Digest>& scope) {
  if (sodium_init() < 0) return make_error("Could not initialize secure random generation");
  randombytes_buf(g.generation.data(), g.generation.size());
  g.records.clear();
  g.scope = scope;
  return ok_status();
}

Status trusted_devices_store_grant(Grants& g, const Digest& scope, const Digest& generation, const Digest& verifier,
                                   DeviceInfo info) {
  KMR_TRY(check_pair(g, scope, generation));
  if (!info.id.empty()) std::erase_if(g.records, [&](const Record& r) { return r.info.id == info.id; });
  const int64_t at = info.time;
  g.records.push_back(Record{verifier, std::move(info), false, std::nullopt});
  trusted_devices_store_prune(g, at);
  return ok_status();
}

Result<bool> trusted_devices_store_verify(const Grants& g, const Digest& scope, const Digest& generation,
                                          const std::optional<Digest>& verifier, int64_t now) {
  KMR_TRY(check_pair(g, scope, generation));
  if (!verifier) return false;
  bool found = false;
  for (const auto& r : g.records) {
    // Every record is compared, so the time taken tells nothing of a match.
    if (eq(r.verifier, *verifier) && !r.legacy && record_live(r, now)) found = true;
  }
  return found;
}

Result<std::optional<Record>> trusted_devices_store_find_legacy(const Grants& g, const Digest& scope,
                                                                const Digest& generation, const Digest& digest,
                                                                int64_t now) {
  KMR_TRY(check_pair(g, scope, generation));
  for (const auto& r : g.records) {
    if (!record_live(r, now)) continue;
    if ((r.legacy && eq(r.verifier, digest)) || (r.origin && eq(*r.origin, digest))) return std::optional<Record>(r);
  }
  return std::optional<Record>();
}

Status trusted_devices_store_upgrade_legacy(Grants& g, const Digest& scope, const Digest& generation,
                                            const Digest& digest, const Digest& verifier, int64_t now) {
  KMR_TRY_ASSIGN(auto found, trusted_devices_store_find_legacy(g, scope, generation, digest, now));
  if (!found) return make_error("Legacy trusted device expired or was revoked");
  DeviceInfo info = found->info;
  info.time = now;
  g.records.push_back(Record{verifier, std::move(info), false, digest});
  trusted_devices_store_prune(g, now);
  return ok_status();
}

bool trusted_devices_store_prune(Grants& g, int64_t t) {
  const size_t before = g.records.size();
  std::erase_if(g.records, [t](const Record& r) { return !record_live(r, t); });
  std::stable_sort(g.records.begin(), g.records.end(),
                   [](const Record& a, const Record& b) { return a.info.time < b.info.time; });
  size_t tokens = std::count_if(g.records.begin(), g.records.end(), [](const Record& r) { return !r.legacy; });
  for (auto it = g.records.begin(); tokens > kMaxTokenGrants && it != g.records.end();) {
    if (it->legacy) {
      ++it;
      continue;
    }
    it = g.records.erase(it);
    --tokens;
  }
  return g.records.size() != before;
}

Result<Grants> trusted_devices_store_open(const Guard& held, const Digest& scope, int64_t now) {
  KMR_TRY_ASSIGN(Grants g, trusted_devices_store_load(held, now));
  KMR_TRY_ASSIGN(bool has_v2, cfg::Config2::has_trusted_devices_v2());
  bool initialised = false;
  if (!has_v2) {
    KMR_TRY_ASSIGN(auto texts, cfg::Config2::load_trusted_devices_v2());
    if (texts.second.empty()) {
      KMR_TRY(trusted_devices_store_reset(g, scope));
      KMR_TRY(save_unheld(g));
      initialised = true;
    }
  }
  if (!initialised && (!g.scope || !eq(*g.scope, scope))) return make_error(std::string(kOutOfSync));
  if (trusted_devices_store_prune(g, now)) KMR_TRY(save_unheld(g));
  return g;
}

namespace {
// Private to this file: the library reaches it only through the interface it is installed as.
class GrantStore final : public cfg::TrustedDeviceStore {
 public:
  Result<std::unique_ptr<Guard>> lock() override { return lock_.take(); }
  Result<cfg::TrustedDeviceConfigSnapshot> config_snapshot() override { return cfg::trusted_device_config_snapshot(); }
  Status seal(const std::optional<cfg::Fingerprint>& scope) override { return trusted_devices_store_reset(pending_, scope); }
  Status store_save() override { return save_unheld(pending_); }

 private:
  StorageLock lock_;
  Grants pending_;
};
}  // namespace

std::shared_ptr<cfg::TrustedDeviceStore> make_grant_store() { return std::make_shared<GrantStore>(); }

void upkeep(int64_t now) {
  std::error_code ec;
  if (!std::filesystem::exists(cfg::Config2::file(), ec)) return;
  auto run = [now]() -> Status {
    KMR_TRY_ASSIGN(auto guard, trusted_devices_lock());
    KMR_TRY_ASSIGN(bool grants, any_grants_stored());
    if (!grants) return ok_status();
    KMR_TRY_ASSIGN(auto snapshot, cfg::trusted_device_config_snapshot());
    KMR_TRY_ASSIGN(Grants g, trusted_devices_store_load(*guard, now));
    bool changed = false;
    if (!g.scope || !eq(*g.scope, snapshot.fingerprint)) {
      KMR_TRY(trusted_devices_store_reset(g, snapshot.fingerprint));
      changed = true;
    }
    // A lifetime shortened while the server was down still caps the grants.
    changed |= apply_expiration_to_grants(g, snapshot.expiration_days, now);
    if (changed) KMR_TRY(save_unheld(g));
    return ok_status();
  };
  if (auto st = run(); !st.ok()) KMR_LOG_DEBUG(logger, "Trusted-device upkeep: {}", st.error());
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { cfg::set_trusted_device_store(make_grant_store()); });
}

}  // namespace marivolte::trusted_devices
