#include "dadodur/codec_info.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "kmr_common/config/json_strict.hpp"

namespace dadodur {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kFormatNames = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, kHwDeviceCount> kDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",  "AV_HWDEVICE_TYPE_VDPAU",        "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI", "AV_HWDEVICE_TYPE_DXVA2",        "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL", "AV_HWDEVICE_TYPE_MEDIACODEC",  "AV_HWDEVICE_TYPE_VULKAN"};

kmr_common::Result<CodecInfo> info_from(const json& j) {
  CodecInfo c;
  const json *name = nullptr, *format = nullptr, *priority = nullptr, *hwdevice = nullptr;
  if (j.is_array()) {
    if (j.size() != 4) return kmr_common::make_error("CodecInfo array needs 4 elements");
    name = &j[0];
    format = &j[1];
    priority = &j[2];
    hwdevice = &j[3];
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "name") name = &it.value();
      else if (it.key() == "format") format = &it.value();
      else if (it.key() == "priority") priority = &it.value();
      else if (it.key() == "hwdevice") hwdevice = &it.value();
    }
    if (!name || !format || !priority || !hwdevice) return kmr_common::make_error("CodecInfo misses a key");
  } else {
    return kmr_common::make_error("CodecInfo is not an object");
  }
  if (!name->is_string()) return kmr_common::make_error("name is not a string");
  c.name = name->get<std::string>();
  if (!format->is_string()) return kmr_common::make_error("format is not a string");
  auto f = data_format_from_name(format->get<std::string>());
  if (!f) return kmr_common::make_error("unknown format");
  c.format = *f;
  if (priority->is_number_unsigned()) {
    if (priority->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return kmr_common::make_error("priority out of range");
    c.priority = static_cast<int32_t>(priority->get<uint64_t>());
  } else if (priority->is_number_integer()) {
    int64_t p = priority->get<int64_t>();
    if (p < std::numeric_limits<int32_t>::min()) return kmr_common::make_error("priority out of range");
    c.priority = static_cast<int32_t>(p);
  } else {
    return kmr_common::make_error("priority is not an integer");
  }
  if (!hwdevice->is_string()) return kmr_common::make_error("hwdevice is not a string");
  auto d = hwdevice_from_name(hwdevice->get<std::string>());
  if (!d) return kmr_common::make_error("unknown hwdevice");
  c.hwdevice = *d;
  return c;
}

kmr_common::Result<std::vector<CodecInfo>> infos_from(const json& j) {
  if (!j.is_array()) return kmr_common::make_error("codec list is not an array");
  std::vector<CodecInfo> out;
  for (const auto& e : j) {
    KMR_TRY_ASSIGN(auto c, info_from(e));
    out.push_back(std::move(c));
  }
  return out;
}

using ojson = nlohmann::ordered_json;

ojson info_json(const CodecInfo& c) {
  ojson o = ojson::object();
  o["name"] = c.name;
  o["format"] = std::string(data_format_name(c.format));
  o["priority"] = c.priority;
  o["hwdevice"] = std::string(hwdevice_name(c.hwdevice));
  return o;
}

ojson infos_json(const std::vector<CodecInfo>& infos) {
  ojson a = ojson::array();
  for (const auto& c : infos) a.push_back(info_json(c));
  return a;
}

std::string infos_text(const std::vector<CodecInfo>& infos) {
  std::string s = "[";
  for (size_t i = 0; i < infos.size(); ++i) {
    if (i) s += ", ";
    s += codec_info_text(infos[i]);
  }
  return s + "]";
}

}  // namespace

std::string_view data_format_name(DataFormat f) {
  auto i = static_cast<size_t>(f);
  return i < kFormatNames.size() ? kFormatNames[i] : "Unknown";
}

bool is_h264_name(std::string_view name) {
  return name.find("h264") != std::string_view::npos || name.find("x264") != std::string_view::npos;
}
bool is_hevc_name(std::string_view name) {
  return name.find("hevc") != std::string_view::npos || name.find("x265") != std::string_view::npos;
}

std::optional<DataFormat> format_from_encoder_name(std::string_view name) {
  if (is_h264_name(name)) return DataFormat::H264;
  if (is_hevc_name(name)) return DataFormat::H265;
  if (name.find("vp8") != std::string_view::npos) return DataFormat::VP8;
  if (name.find("vp9") != std::string_view::npos) return DataFormat::VP9;
  if (name.find("av1") != std::string_view::npos) return DataFormat::AV1;
  return std::nullopt;
}

std::optional<DataFormat> data_format_from_name(std::string_view name) {
  for (size_t i = 0; i < kFormatNames.size(); ++i)
    if (kFormatNames[i] == name) return static_cast<DataFormat>(i);
  return std::nullopt;
}

std::string_view hwdevice_name(int device) {
  if (device < 0 || device >= kHwDeviceCount) return "";
  return kDeviceNames[static_cast<size_t>(device)];
}

std::optional<int> hwdevice_from_name(std::string_view name) {
  for (size_t i = 0; i < kDeviceNames.size(); ++i)
    if (kDeviceNames[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

CodecInfos CodecInfo::prioritized(std::vector<CodecInfo> infos) {
  CodecInfos out;
  for (auto& c : infos) {
    std::optional<CodecInfo>* slot = nullptr;
    switch (c.format) {
      case DataFormat::H264: slot = &out.h264; break;
      case DataFormat::H265: slot = &out.h265; break;
      case DataFormat::VP8: slot = &out.vp8; break;
      case DataFormat::VP9: slot = &out.vp9; break;
      default: slot = &out.av1; break;
    }
    if (!*slot || c.priority < (*slot)->priority) *slot = std::move(c);
  }
  return out;
}

CodecInfos CodecInfo::soft() {
  CodecInfos out;
  out.h264 = CodecInfo{"h264", std::nullopt, DataFormat::H264, 3, kHwDeviceNone};
  out.h265 = CodecInfo{"hevc", std::nullopt, DataFormat::H265, 3, kHwDeviceNone};
  return out;
}

const std::optional<CodecInfo>& CodecInfos::of(DataFormat f) const {
  switch (f) {
    case DataFormat::H264: return h264;
    case DataFormat::H265: return h265;
    case DataFormat::VP8: return vp8;
    case DataFormat::VP9: return vp9;
    default: return av1;
  }
}

std::string codec_info_text(const CodecInfo& c) {
  return fmt::format("CodecInfo {{ name: \"{}\", mc_name: {}, format: {}, priority: {}, hwdevice: {} }}", c.name,
                     c.mc_name ? fmt::format("Some(\"{}\")", *c.mc_name) : "None", data_format_name(c.format),
                     c.priority, hwdevice_name(c.hwdevice));
}

std::string dadodur_config_text(const DaDodurConfig& c) {
  return fmt::format("DaDodurConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}", c.signature,
                     infos_text(c.ram_encode), infos_text(c.ram_decode));
}

std::string dadodur_config_to_json(const DaDodurConfig& c, bool pretty) {
  ojson o = ojson::object();
  o["signature"] = c.signature;
  o["ram_encode"] = infos_json(c.ram_encode);
  o["ram_decode"] = infos_json(c.ram_decode);
  return pretty ? o.dump(2) : o.dump();
}

kmr_common::Result<DaDodurConfig> dadodur_config_from_json(std::string_view text) {
  // Repeated members at any depth and deep nesting are refused before the DOM grows.
  KMR_TRY_ASSIGN(json j, kmr_common::config::json::parse_strict_value(text));
  if (!j.is_object()) return kmr_common::make_error("config is not an object");
  DaDodurConfig c;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "signature") {
      if (!it.value().is_number_unsigned()) return kmr_common::make_error("signature is not a non-negative integer");
      c.signature = it.value().get<uint64_t>();
    } else if (it.key() == "ram_encode") {
      KMR_TRY_ASSIGN(c.ram_encode, infos_from(it.value()));
    } else if (it.key() == "ram_decode") {
      KMR_TRY_ASSIGN(c.ram_decode, infos_from(it.value()));
    }
  }
  return c;
}

kmr_common::Result<std::vector<CodecInfo>> codec_infos_from_json(std::string_view text) {
  // Repeated members at any depth and deep nesting are refused before the DOM grows.
  KMR_TRY_ASSIGN(json j, kmr_common::config::json::parse_strict_value(text));
  return infos_from(j);
}

std::string codec_infos_to_json(const std::vector<CodecInfo>& infos) { return infos_json(infos).dump(); }

}  // namespace dadodur
