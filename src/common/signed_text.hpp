// Base64 and Ed25519 signed-message helpers over libsodium.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::common {

enum class Base64Kind { kStandard, kUrlSafe, kUrlSafeNoPadding };
kmr_common::Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Kind kind);
std::string base64_encode(const std::vector<uint8_t>& bytes, Base64Kind kind);

// Opens a combined signed message (64-byte signature, then the payload).
kmr_common::Result<std::vector<uint8_t>> open_signed(const std::vector<uint8_t>& signed_msg,
                                                     const std::vector<uint8_t>& public_key);

}  // namespace marivolte::common
