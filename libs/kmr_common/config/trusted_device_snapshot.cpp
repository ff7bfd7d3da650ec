#include "kmr_common/config/trusted_device_snapshot.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/config/permanent_password.hpp"
#include "kmr_common/config/settings_file.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

const kmr_common::log::Logger policy_logger{"vuzadozedid::trusted_devices::policy"};

LogThrottle& invalid_period_gate() {
  static LogThrottle gate{std::chrono::seconds(30)};
  return gate;
}

Fingerprint to_array(const std::vector<uint8_t>& v) {
  Fingerprint out{};
  std::copy_n(v.begin(), std::min(v.size(), out.size()), out.begin());
  return out;
}

Fingerprint hash_with_salt(std::string_view password, std::string_view salt) {
  auto v = Config::hash_password(password, salt);
  Fingerprint out = to_array(v);
  sodium_memzero(v.data(), v.size());
  return out;
}

// A missing file reads as empty; other failures name which step failed.
template <class T, class Reader>
Result<T> read_on_disk(const std::filesystem::path& file, Reader reader) {
  auto r = read_settings_file<T>(file, reader);
  if (r.ok()) return std::move(r).value();
  if (r.error().is_not_found()) return T{};
  if (r.error().is_invalid_content()) return make_error("Read trusted-device authentication settings: " + r.error().text());
  return make_error("Open trusted-device authentication settings: " + r.error().text());
}

}  // namespace

uint32_t expiration_days(std::optional<std::string_view> option) {
  return expiration_days(option, invalid_period_gate(), process_clock().steady_now());
}

uint32_t expiration_days(std::optional<std::string_view> option, LogThrottle& warning_gate,
                         std::chrono::steady_clock::time_point now) {
  if (!option || option->empty()) return kDefaultExpirationDays;
  for (uint32_t d : {0u, 1u, 7u, 30u, 90u}) {
    if (*option == std::to_string(d)) return d;
  }
  // The rejected text is not named: it came from whoever set the option.
  if (auto n = warning_gate.check(now)) {
    KMR_LOG_WARN(policy_logger, "{}",
                 with_occurrence_count("Invalid trusted-device expiration period; using the default of 90 days", *n));
  }
  return kDefaultExpirationDays;
}

uint32_t trusted_devices_expiration(const OptionMap& options) {
  auto it = options.find("trusted-device-expiration-days");
  return expiration_days(it == options.end() ? std::nullopt : std::optional<std::string_view>(it->second));
}

OptionMap effective_options(const OptionMap& options) {
  OptionMap out;
  for (auto& [k, v] : settings_default_map().snapshot()) out[k] = v;
  for (auto& [k, v] : options) out[k] = v;
  for (auto& [k, v] : settings_override_map().snapshot()) out[k] = v;
  return out;
}

std::string write_json_byte_array32(std::span<const uint8_t, 32> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string write_json_optional_byte_array32(const std::optional<Fingerprint>& bytes) {
  return bytes ? write_json_byte_array32(*bytes) : std::string("null");
}

std::pair<std::optional<Fingerprint>, std::string> permanent_password_verifier(const Password& p, bool unseal) {
  std::string password = p.password;
  if (unseal && password.size() > 1 && password.starts_with("00")) {
    auto opened = password_security::decrypt_str_or_original(password, "00");
    if (opened.opened) password.swap(opened.value);
    sodium_memzero(opened.value.data(), opened.value.size());
  }
  std::pair<std::optional<Fingerprint>, std::string> out{std::nullopt, p.salt};
  if (!password.empty()) {
    if (permanent_password::storage_is_usable(password, p.salt)) {
      if (auto h = permanent_password::decode_hash_wrapped(password)) {
        out.first = *h;
      } else {
        out.first = hash_with_salt(password, p.salt);
      }
    }
    sodium_memzero(password.data(), password.size());
    return out;
  }
  auto [preset, preset_salt] = Config::get_preset_password();
  if (preset.empty()) return out;
  if (preset_salt.empty()) {
    out.first = hash_with_salt(preset, p.salt);
  } else if (auto h = permanent_password::decode_hash(preset)) {
    out = {*h, preset_salt};
  }
  sodium_memzero(preset.data(), preset.size());
  return out;
}

Result<TrustedDeviceConfigSnapshot> build_trusted_device_config_snapshot(const Password& p, const OptionMap& options,
                                                                         bool unseal) {
  TrustedDeviceConfigSnapshot s;
  std::tie(s.password_verifier, s.salt) = permanent_password_verifier(p, unseal);
  if (auto it = options.find("2fa"); it != options.end()) s.two_factor = it->second;
  auto sw = options.find("enable-trusted-devices");
  s.enabled = sw == options.end() || sw->second != "N";
  s.expiration_days = trusted_devices_expiration(options);
  std::string text;
  try {
    text = "[" + write_json_optional_byte_array32(s.password_verifier) + "," + nlohmann::json(s.salt).dump() + "," +
           nlohmann::json(s.two_factor).dump() + "," + (s.enabled ? "true" : "false") + "]";
  } catch (const nlohmann::json::exception& e) {
    return make_error(std::string("Write trusted-device settings fingerprint: ") + e.what());
  }
  crypto_hash_sha256(s.fingerprint.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return s;
}

Result<TrustedDeviceConfigSnapshot> trusted_device_config_snapshot() {
  const Config mem = Config::get();
  KMR_TRY_ASSIGN(auto in_memory,
                 build_trusted_device_config_snapshot(Password{mem.password, mem.salt}, Config::get_options(), false));
  KMR_TRY_ASSIGN(Options disk_options, read_on_disk<Options>(Config2::file(), Options::read_toml));
  KMR_TRY_ASSIGN(Password disk_password, read_on_disk<Password>(Config::file(), Password::read_toml));
  auto on_disk = build_trusted_device_config_snapshot(disk_password, effective_options(disk_options.options), true);
  sodium_memzero(disk_password.password.data(), disk_password.password.size());
  if (!on_disk.ok()) return make_error(on_disk.error());
  if (sodium_memcmp(in_memory.fingerprint.data(), on_disk->fingerprint.data(), in_memory.fingerprint.size()) != 0 ||
      in_memory.expiration_days != on_disk->expiration_days) {
    return make_error("Trusted-device authentication settings are out of sync; reconnect after configuration sync");
  }
  return in_memory;
}

}  // namespace kmr_common::config
