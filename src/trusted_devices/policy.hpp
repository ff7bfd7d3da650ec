// Keeps the trusted-device grants consistent with the settings they were
// issued under when new main options are stored: a change of the two-factor
// setup or of the trusted-device switch revokes every grant (new generation,
// scope of the new settings); a change of the grant lifetime only shortens
// expiries (or makes them never expire), and only while the grants are in
// sync with the current settings.
//
// Callers: the server's IPC handler when the UI stores options, and the web
// API heartbeat when the API server pushes them. The blocking functions do
// file work under the grant store lock and store the options inside that
// holding, so a login check sees either the old settings with the old grants
// or the new ones with the new grants. Threading: any thread; blocking ones
// on a blocking worker.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "base/fs/blocking_pool.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "trusted_devices/storage.hpp"
#include "trusted_devices/settings.hpp"

namespace marivolte::trusted_devices {

// Milliseconds since the Unix epoch on `clock`; 0 before it.
int64_t wall_ms(const kmr_common::config::Clock& clock);

// now + `days` days, saturating at the largest signed 64-bit time.
int64_t expiry_after_days(int64_t now, uint32_t days);

// Grants stored in any form: a V2 text, or an older list not yet taken over.
kmr_common::Result<bool> any_grants_stored();

// Prunes at `now`, then caps every present expiry at now + `days` (never
// lengthening one), or with `days` 0 makes every grant never expire. True
// when anything changed.
bool apply_expiration_to_grants(Grants& g, uint32_t days, int64_t now);

// Stores `options` as the main options (the current "reg_recovery" is kept)
// under the policy above. Blocking. On an error before the options are
// stored nothing is stored.
kmr_common::Status trusted_devices_policy_check(const OptionMap& options, int64_t now);

// The same, after making sure an authentication change can read the grants
// and the settings at all (else the change is refused with that error).
// Blocking.
kmr_common::Status apply_options_blocking(const OptionMap& options, int64_t now);

// Stores the permanent password. When that changes the password in effect
// (the same password stored again counts), every grant is revoked first and
// bound to the new settings after. Whether the password was taken, or an
// error (then nothing was stored). Blocking.
kmr_common::Result<bool> change_permanent_password(const std::string& password);

// apply_options_blocking on `pool`, awaited. `clock` must outlive the call.
boost::asio::awaitable<kmr_common::Status> apply_options(OptionMap options, ::base::fs::BlockingPool& pool,
                                                         const kmr_common::config::Clock& clock);

}  // namespace marivolte::trusted_devices
