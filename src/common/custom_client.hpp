// The signed custom client configuration: a deployment renames the
// application, presets and fixes option values, and sets built-in settings
// and, with the configuration's other top-level texts, the hard settings
// (the edition "conn-type", a preset permanent password).
//
// The file "custom.txt" in <prefix>/share/veltrano/ of the install the
// running executable belongs to (common/process.hpp install_root_of) holds
// the standard Base64 of an Ed25519 signed JSON object. It is applied once at
// process start (core_main) into the process-wide maps of the configuration
// store, which are never written back. Any failure is logged once and leaves
// everything unchanged. Any thread may read the maps afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace marivolte::common {

// The built-in key that verifies custom client configurations (44 Base64 characters).
extern const std::string_view kCustomClientKey;

// The scope key lists: which map a key of the configuration belongs to.
std::span<const std::string_view> display_setting_keys();
std::span<const std::string_view> local_setting_keys();
std::span<const std::string_view> main_setting_keys();
std::span<const std::string_view> builtin_setting_keys();

// exe: the running executable (/proc/self/exe when not given).
void read_custom_client_file(std::optional<std::filesystem::path> exe = std::nullopt,
                             std::string_view key_b64 = kCustomClientKey);
void read_custom_client(std::string_view text, std::string_view key_b64 = kCustomClientKey);
void custom_client_config_apply(const nlohmann::json& settings, bool override_flag);

std::string get_builtin_setting(std::string_view key);
bool is_custom_app_name();
// SHA-256 of the machine's unique id.
std::array<uint8_t, 32> get_hwid();

}  // namespace marivolte::common
