// The settings UI's management of the trusted devices, carried over the
// server's IPC socket: List (a JSON text of the live grants), Clear, Remove
// and Renew (by record id).
//
// A record id is the SHA-256 of the record's anchor (its origin, else its
// verifier): the UI can name a grant without holding anything a login would
// accept, and a legacy device and its upgrade share one id. Every operation runs
// under the grant store lock and does file work: the IPC handler runs it on
// its blocking path. Threading: any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "ipc/data.hpp"
#include "kmr_common/base/result.hpp"
#include "trusted_devices/storage.hpp"

namespace marivolte::trusted_devices {

inline constexpr std::string_view kSelectAtLeastOne = "Select at least one trusted device";
inline constexpr std::string_view kRenewNeedsTwoFactor =
    "Trusted devices require two-factor authentication to be enabled";
inline constexpr std::string_view kNeverExpire = "Trusted devices are configured to never expire";
inline constexpr std::string_view kExpiredOrRevoked = "Trusted device expired or was revoked; refresh the list";

// {"devices":[{"expires_at","id","name","platform","record_id","time"}, ...]}
// in stored order, live grants only, each record id once.
std::string trusted_device_list_text(const Grants& g, int64_t now);

kmr_common::Result<ipc::TrustedDeviceManagementOutcome> manage(const ipc::TrustedDeviceManagementOp& op,
                                                               int64_t now);

}  // namespace marivolte::trusted_devices
