// Program versions as dotted numbers, and the thresholds that gate behaviour.
//
// A version text is compared by its part before the first "-", split at ".";
// each part is read as a decimal number (a part that is not one counts as 0)
// and missing parts count as 0, so "1.2" equals "1.2.0" and "1.10" > "1.9".
#pragma once

#include <cstdint>
#include <string_view>

namespace marivolte::protocol {

// The protocol version every record that carries one sends (a login, the
// peer description, the rendezvous records): peers gate behaviour on it, so
// it moves with the protocol, not with the edition's own version
// (kmr_common::kBuildVersion).
inline constexpr std::string_view kProgramVersion = "1.5.5";

// Thresholds named after what they gate.
inline constexpr std::string_view kVersionKeyboardModes = "1.2.0";      // map/translate/auto, "No Password Access"
inline constexpr std::string_view kVersionPerDisplayRequests = "1.2.4"; // refresh_video_display, change_display_resolution
inline constexpr std::string_view kVersionMultiClipboards = "1.3.0";
inline constexpr std::string_view kVersionMultiClipboardsAndroid = "1.3.3";
inline constexpr std::string_view kVersionFileClipboard = "1.3.8";
inline constexpr std::string_view kVersionFileClipboardMac = "1.3.9";
inline constexpr std::string_view kVersionFileDigest = "1.1.10";
inline constexpr std::string_view kVersionFileResume = "1.4.2";

// A single comparable number: four parts of up to four digits each (larger
// parts saturate at 9999, parts after the fourth are ignored).
int64_t version_number(std::string_view version);

// <0, 0, >0 as a is older than, equal to or newer than b.
int compare_versions(std::string_view a, std::string_view b);
inline bool version_at_least(std::string_view v, std::string_view threshold) {
  return compare_versions(v, threshold) >= 0;
}
inline bool version_below(std::string_view v, std::string_view threshold) { return compare_versions(v, threshold) < 0; }

}  // namespace marivolte::protocol
