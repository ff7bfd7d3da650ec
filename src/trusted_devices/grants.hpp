// The trusted-device grant store of the controlled side: the grants that let
// a controlling device which once passed two-factor authentication log in
// again without the code.
//
// The store lives sealed in the second settings file (the V2 grants text:
// "00" + base64 of the sealed JSON). It is bound to a scope, a digest of the
// permanent-password hash and salt, the two-factor setup and the trusted-device
// switch in force when it was last reset, so that grants made under other
// authentication settings never count. Each grant keeps only the
// SHA-256 of its token, the peer id and hardware id it was issued to, its
// validity window and a password binding.
//
// Lifecycle: install() puts GrantStore in place as the configuration's store
// (salt changes and synced pairs then revoke through it). Every operation
// runs under trusted_devices_lock() on a blocking worker: it reads and writes
// files. Threading: any thread, serialised by that lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/password_ops.hpp"

namespace marivolte::trusted_devices {

using Digest = std::array<uint8_t, 32>;

// A token is this many random bytes; anything else is refused before a lookup.
inline constexpr size_t kTokenSize = 32;
// Grants kept at most; the oldest go first. A few devices per user is the norm.
inline constexpr size_t kMaxGrants = 64;
// The sealed store text read at most; far above kMaxGrants grants.
inline constexpr size_t kMaxStoreText = 256 * 1024;

struct Grant {
  Digest id{};  // SHA-256 of the token
  std::string peer_id;
  std::vector<uint8_t> hwid;
  std::string name;
  std::string platform;
  uint64_t granted_ms = 0;
  uint64_t expires_ms = 0;  // 0: never
  kmr_common::config::PasswordBinding binding;
};

struct Store {
  std::vector<Grant> grants;
  Digest generation{};
  std::optional<Digest> scope;
};

// The scope of a configuration snapshot; none without a usable permanent password.
std::optional<Digest> scope_of(const kmr_common::config::TrustedDeviceSnapshot& snapshot);

// The store lock (the configuration's store lock, so both layers share it).
kmr_common::Result<std::unique_ptr<kmr_common::config::TrustedDeviceStore::Guard>> trusted_devices_lock();
kmr_common::Result<kmr_common::config::TrustedDeviceSnapshot> trusted_device_config_snapshot();
// Removes every grant, draws a new generation and sets the scope.
kmr_common::Status trusted_devices_seal(Store& store, const std::optional<Digest>& scope);
// Reads the store from the second settings file; an empty text is an empty store.
kmr_common::Result<Store> trusted_devices_store_load();
kmr_common::Status trusted_devices_store_save(const Store& store);
// Drops the grants not valid at `now_ms`, keeps the rest by grant time; true when it changed.
// Granted by `now_ms` and not yet expired.
bool grant_in_force(const Grant& g, uint64_t now_ms);
bool prune_trusted_devices(Store& store, uint64_t now_ms);
// Loads the store for `scope` and prunes it. A store bound to another scope
// (the password or salt changed since) is revoked and rebound first.
kmr_common::Result<Store> trusted_devices_store_open(const std::optional<Digest>& scope, uint64_t now_ms);

// The configuration's store: revocation on salt changes and synced pairs.
class GrantStore final : public kmr_common::config::TrustedDeviceStore {
 public:
  kmr_common::Result<std::unique_ptr<Guard>> lock() override;
  kmr_common::Result<kmr_common::config::TrustedDeviceSnapshot> config_snapshot() override;
  kmr_common::Status seal(const std::optional<kmr_common::config::TrustedDeviceSnapshot>& scope) override;
  kmr_common::Status store_save() override;

 private:
  Store pending_;
};

// Installs GrantStore as the process's store (idempotent).
void install();
// The server's start: a store of grants is rebound to the current scope and
// pruned. Failures are logged at debug; nothing to do without grants.
void upkeep(uint64_t now_ms);

}  // namespace marivolte::trusted_devices
