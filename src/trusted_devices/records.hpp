// The trusted-device records and their JSON forms: the host's grant set
// (`Grants`, `Record`, `DeviceInfo`), the older scheme's list it imports
// (`LegacyDevice`) and the controlling side's saved credential (`SavedToken`,
// `Issuer`).
//
// Written compact with keys in declared order, byte strings as arrays of
// decimal numbers. Readers take an object (keys in any order, unknown keys
// skipped, a repeated key refused) or, except `LegacyDevice`, an array of the
// fields in order; nothing may follow the value. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::trusted_devices {

using Digest = std::array<uint8_t, 32>;

struct DeviceInfo {
  int64_t time = 0;                   // creation, ms since the Unix epoch
  std::optional<int64_t> expires_at;  // 0: never; absent: never live
  std::string id;
  std::string name;
  std::string platform;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Record {
  Digest verifier{};  // SHA-256 of the token, or a legacy device's binding digest
  DeviceInfo info;
  bool legacy = false;
  std::optional<Digest> origin;  // the legacy digest an upgraded record came from
  friend bool operator==(const Record&, const Record&) = default;
};

struct Grants {
  std::optional<Digest> scope;  // the settings fingerprint the grants belong to
  Digest generation{};          // renewed on every revocation
  std::vector<Record> records;
  friend bool operator==(const Grants&, const Grants&) = default;
};

struct LegacyDevice {
  std::vector<uint8_t> hwid;
  DeviceInfo info;
};

struct Issuer {
  std::string ns;  // "namespace"
  std::optional<Digest> public_key;
  friend bool operator==(const Issuer&, const Issuer&) = default;
};

struct SavedToken {
  Issuer issuer;
  std::vector<uint8_t> ciphertext;  // the token, sealed with the machine key
};

std::string write_grants(const Grants& g);
kmr_common::Result<Grants> read_grants(std::string_view text);
kmr_common::Result<std::vector<LegacyDevice>> read_legacy_devices(std::string_view text);
std::string write_saved_token(const SavedToken& t);
kmr_common::Result<SavedToken> read_saved_token(std::string_view text);

}  // namespace marivolte::trusted_devices
