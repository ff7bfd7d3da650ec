// The controlled side's trusted-device grant store: the set of grants that
// let a controlling device which once passed two-factor authentication log
// in again without the code.
//
// The set lives in the second settings file as "00" + Base64 of the sealed
// compact JSON of `Grants`; the older scheme's list (`trusted_devices`) is
// read and imported, never written. The set belongs to a settings
// fingerprint (`scope`) and a `generation` renewed on every revocation;
// every change and check compares both with what the caller read, in
// constant time, and a record counts only while it is live.
//
// Lifecycle: install() puts the grant store in place as the configuration's
// store (salt changes and synced pairs revoke through it); upkeep() re-binds
// the set at server start. Every operation runs while the caller holds the
// storage lock (`trusted_devices_lock`), on a blocking worker: it reads and
// writes files. Nothing is cached between holdings. Threading: any thread,
// serialised by that lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/password_ops.hpp"
#include "trusted_devices/records.hpp"

namespace marivolte::trusted_devices {

using Guard = kmr_common::config::TrustedDeviceStore::Guard;

// Token grants kept at most; the oldest go first. Legacy records are not counted.
inline constexpr size_t kMaxTokenGrants = 128;
// Expiry of an imported legacy entry without one, from its creation.
inline constexpr int64_t kLegacyLifetimeMs = 7'776'000'000;
// A stored text is read at most this long: far above kMaxTokenGrants records.
inline constexpr size_t kMaxStoreText = 256 * 1024;
inline constexpr std::string_view kRevoked = "Trusted-device authorization was revoked; reconnect and authenticate again";
inline constexpr std::string_view kOutOfSync = "Trusted-device grants are out of sync; restart the host to synchronize";
inline constexpr std::string_view kPoisoned = "Trusted-device storage lock is poisoned";

// A mutex that stays refused once a holder left it by an exception.
class StorageLock {
 public:
  kmr_common::Result<std::unique_ptr<Guard>> take();

 private:
  class Held;
  std::mutex mu_;
  bool poisoned_ = false;  // under mu_
};

// The process's storage lock (the installed configuration store's).
kmr_common::Result<std::unique_ptr<Guard>> trusted_devices_lock();

// ms since the Unix epoch on the process clock; 0 before it.
int64_t now_ms();

// SHA-256 of the compact JSON [hwid bytes, my_id, my_name, my_platform];
// none for an empty hwid.
kmr_common::Result<std::optional<Digest>> device_binding_digest(std::span<const uint8_t> hwid, std::string_view my_id,
                                                                std::string_view my_name, std::string_view my_platform);

// time <= t, an expiry present, and 0 or later than t.
bool record_live(const Record& r, int64_t t);
// SHA-256 of the record's origin, or of its verifier when it has none.
Digest record_id(const Record& r);

// Reads, decodes and imports. An unreadable set is revoked (the value is
// cleared, a throttled warning logged) and the empty set returned.
kmr_common::Result<Grants> trusted_devices_store_load(const Guard& held, int64_t now);
kmr_common::Status trusted_devices_store_save(const Guard& held, const Grants& g);
// New generation, no records, the given scope. Nothing is saved.
kmr_common::Status trusted_devices_store_reset(Grants& g, const std::optional<Digest>& scope);
kmr_common::Status trusted_devices_store_grant(Grants& g, const Digest& scope, const Digest& generation,
                                               const Digest& verifier, DeviceInfo info);
kmr_common::Result<bool> trusted_devices_store_verify(const Grants& g, const Digest& scope, const Digest& generation,
                                                      const std::optional<Digest>& verifier, int64_t now);
kmr_common::Result<std::optional<Record>> trusted_devices_store_find_legacy(const Grants& g, const Digest& scope,
                                                                            const Digest& generation,
                                                                            const Digest& digest, int64_t now);
kmr_common::Status trusted_devices_store_upgrade_legacy(Grants& g, const Digest& scope, const Digest& generation,
                                                        const Digest& digest, const Digest& verifier, int64_t now);
// Drops what is not live at t, sorts by time (stable) and keeps the newest
// kMaxTokenGrants token grants. Whether the record count changed.
bool trusted_devices_store_prune(Grants& g, int64_t t);

// The set prepared for use under `scope`: loaded, initialised when nothing
// is stored anywhere, refused when out of sync, pruned (and saved when that
// removed records).
kmr_common::Result<Grants> trusted_devices_store_open(const Guard& held, const Digest& scope, int64_t now);

// The throttle of the "Revoking unreadable" warning (tests reset it).
kmr_common::config::LogThrottle& unreadable_warning_gate();

// The configuration's store: revocation on salt changes and synced pairs.
std::shared_ptr<kmr_common::config::TrustedDeviceStore> make_grant_store();

// Installs the grant store as the process's store (idempotent).
void install();
// The server's start: the set is re-bound to the current fingerprint and its
// expiries follow the lifetime. Failures are logged at debug.
void upkeep(int64_t now);

}  // namespace marivolte::trusted_devices
