// Whose settings the root daemon's copy holds. A user's server may pull the
// copy, or push over it, only when the copy is that user's own (a push of
// theirs, or the install that copied their files): one user never receives
// what another pushed or installed. The owner is kept in a small file beside
// root's settings, written before the pair it stands for, so a crash between
// the two never leaves another user's pair under a shareable owner.
//
// A record of root ("0") or of nobody (the uid every unmapped user of a user
// namespace shows as) shares with no user: root's own device is not a
// user's to take. A copy without a record holds what root wrote, unless it
// holds a key pair or a password: such a copy may have come from a user
// before owners were kept, and is shared with no user until root writes it
// again.
//
// The callers serialise a check and the write that follows under lock().
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/config.hpp"

namespace marivolte::ipc::copy_owner {

std::filesystem::path record_path();
// The record beside the settings files in `folder`.
std::filesystem::path record_in(const std::filesystem::path& folder);
// The recorded owner; nothing without a readable record.
std::optional<uint32_t> read();
std::optional<uint32_t> read(const std::filesystem::path& record);
kmr_common::Status write(uint32_t uid);
kmr_common::Status write(uint32_t uid, const std::filesystem::path& record);
// The uid of nobody; the copy is never shared with it.
inline constexpr uint32_t kNobody = 65534;

// Whether the (non-root) `uid` may pull or push the copy `held`, given the
// record `owner`; the error says why not.
kmr_common::Status may_share(uint32_t uid, std::optional<uint32_t> owner, const kmr_common::config::Config& held);

std::unique_lock<std::mutex> lock();

// The uuid that names this device at the rendezvous servers: the machine,
// the user whose settings hold the device, and the device's secret key. A
// user's own settings (or the copy it owns) give a uuid of its own, so one
// local user who writes another's id into its settings cannot register it,
// and none can work out another's uuid from what every user may read. Root's
// settings give root's, or the owner's when the copy came from a user (root's
// server and that user's then register one device alike: the copy holds that
// user's key pair).
std::string registration_uuid();
// The uuid of the settings of `owner` holding `keys`: 32 hex digits of a
// digest of the machine's uuid and the uid keyed with the secret key's seed;
// empty without a machine uuid or a secret key.
std::string registration_uuid_of(uint32_t owner, const kmr_common::config::KeyPair& keys);

}  // namespace marivolte::ipc::copy_owner
