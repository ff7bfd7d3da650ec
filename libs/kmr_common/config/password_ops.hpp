// The permanent password coupled to the trusted-device grants: a synced
// configuration pair is applied under the grants' lock, a salt change revokes
// every grant, and a grant's password binding is checked against the current
// configuration. (The temporary password lives in temporary_password.hpp.)
//
// The grant store belongs to the trusted-device layer, which installs its
// implementation at start-up; until then a minimal one serves (a process
// mutex, the checked snapshot, revocation by clearing the stored grants).
// These operations do file work: callers run them on blocking workers. Lock order: the grants' lock before Config's and Config2's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/permanent_password.hpp"
#include "kmr_common/config/trusted_device_snapshot.hpp"

namespace kmr_common::config {

class TrustedDeviceStore {
 public:
  class Guard {
   public:
    virtual ~Guard() = default;
  };
  virtual ~TrustedDeviceStore() = default;
  // The process-wide grants lock, held while the guard lives.
  virtual Result<std::unique_ptr<Guard>> lock() = 0;
  virtual Result<TrustedDeviceConfigSnapshot> config_snapshot() = 0;
  // Revokes every grant: new generation, scope as given. The caller holds lock().
  virtual Status seal(const std::optional<Fingerprint>& scope) = 0;
  // Writes the grant set to the second settings file. The caller holds lock().
  virtual Status store_save() = 0;
};

// nullptr restores the built-in store.
void set_trusted_device_store(std::shared_ptr<TrustedDeviceStore> store);
std::shared_ptr<TrustedDeviceStore> trusted_device_store();

Status apply_synced_config_pair(Config config, Config2 config2);
// Fails with the refusal when Config::set_salt refuses the salt (a hashed
// password with another salt); the grants are revoked all the same.
Status set_salt_revoking_trusted_devices(std::string salt);
// A change that revokes the grants must be able to read them and the
// settings first: the error of the lock, the stored grants or the snapshot
// when any grant is stored, else success.
Status trusted_devices_readable();
// Whether storing `password` would change the permanent password in effect:
// never while changing it is disabled; always while one is stored; with none
// stored, unless it is empty or the built-in preset's own.
bool would_change_permanent_password(std::string_view password);

}  // namespace kmr_common::config
