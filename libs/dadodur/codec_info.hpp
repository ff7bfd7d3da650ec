// Descriptions of the codecs the hardware layer offers (CodecInfo), the rule
// that picks one per coded format, and the JSON form in which the hardware
// check hands its result between processes and keeps it in the cache file.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace dadodur {

// Coded format of the layer; the number is the stored value.
enum class DataFormat : uint8_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };
std::string_view data_format_name(DataFormat f);
std::optional<DataFormat> data_format_from_name(std::string_view name);
// Whether an FFmpeg encoder or decoder name is of H.264 / H.265.
bool is_h264_name(std::string_view name);
bool is_hevc_name(std::string_view name);
// The format an encoder name encodes (libx264 -> H264, h264_vaapi -> H264, ...).
std::optional<DataFormat> format_from_encoder_name(std::string_view name);

// FFmpeg's AVHWDeviceType values 0..11 with their constant names.
inline constexpr int kHwDeviceNone = 0;
inline constexpr int kHwDeviceVaapi = 3;
inline constexpr int kHwDeviceVideoToolbox = 6;
inline constexpr int kHwDeviceCount = 12;
std::string_view hwdevice_name(int device);  // "AV_HWDEVICE_TYPE_NONE", ...; "" outside the table
std::optional<int> hwdevice_from_name(std::string_view name);

struct CodecInfo {
  std::string name;                    // FFmpeg codec name
  std::optional<std::string> mc_name;  // never written to JSON
  DataFormat format = DataFormat::H264;
  int32_t priority = 0;  // lower is preferred
  int hwdevice = kHwDeviceNone;

  friend bool operator==(const CodecInfo&, const CodecInfo&) = default;

  // Lowest priority per format; between equals the first one listed.
  static struct CodecInfos prioritized(std::vector<CodecInfo> infos);
  // FFmpeg's software h264 and hevc decoders.
  static struct CodecInfos soft();
};

struct CodecInfos {
  std::optional<CodecInfo> h264;
  std::optional<CodecInfo> h265;
  std::optional<CodecInfo> vp8;
  std::optional<CodecInfo> vp9;
  std::optional<CodecInfo> av1;
  const std::optional<CodecInfo>& of(DataFormat f) const;
};

// CodecInfo { name: "h264", mc_name: None, format: H264, priority: 3, hwdevice: AV_HWDEVICE_TYPE_NONE }
std::string codec_info_text(const CodecInfo& c);

// The cached result of the hardware codec check.
struct DaDodurConfig {
  uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  friend bool operator==(const DaDodurConfig&, const DaDodurConfig&) = default;
};

std::string dadodur_config_text(const DaDodurConfig& c);  // log form

// Compact JSON (IPC) or pretty JSON with two-space indent (cache file).
std::string dadodur_config_to_json(const DaDodurConfig& c, bool pretty);
// Strict reader: keys in any order, unknown keys skipped, missing keys default,
// a duplicated key, a wrong type or an out-of-range value refuse the whole text.
kmr_common::Result<DaDodurConfig> dadodur_config_from_json(std::string_view text);
kmr_common::Result<std::vector<CodecInfo>> codec_infos_from_json(std::string_view text);
std::string codec_infos_to_json(const std::vector<CodecInfo>& infos);

}  // namespace dadodur
