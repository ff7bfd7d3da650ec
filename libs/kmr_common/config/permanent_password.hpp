// Forms and checks of the permanent-password storage (`Config::password`).
//
// Current form: "01" + base64 of a sealed "00" + base64(SHA-256(password +
// salt)). Legacy forms: "00" + base64 of the sealed clear password, or the
// clear password itself. Pure functions of their texts, except that opening a
// sealed value reads the machine key; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kmr_common::config::permanent_password {

using Hash = std::array<uint8_t, 32>;

// ("01" storage opened to its inner text, true), or (text unchanged, false).
std::pair<std::string, bool> open_current_storage(std::string_view storage);
// "00" + base64 of exactly 32 bytes.
std::optional<Hash> decode_hash(std::string_view text);
std::optional<Hash> decode_hash_wrapped(std::string_view storage);
bool is_hash_storage(std::string_view preset, std::string_view preset_salt);
bool storage_is_usable(std::string_view storage, std::string_view salt);
// Any "01" storage counts as hashed, whether or not it opens.
bool storage_is_hashed(std::string_view storage);

}  // namespace kmr_common::config::permanent_password
