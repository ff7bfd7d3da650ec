#include "variz/common/negotiation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kmr_common/log/log.hpp"

namespace variz {
namespace {

const kmr_common::log::Logger logger{"variz::common::codec"};

using Prefer = kmr::SupportedDecoding::PreferCodec;

// An enum value by its schema name, or its number when the schema has none.
template <class E>
std::string enum_text(E e) {
  std::string_view name = kmr_proto::enum_name(e);
  return name.empty() ? std::to_string(kmr_proto::to_i32(e)) : std::string(name);
}

std::string codec_ability_text(const kmr_proto::Field<kmr::CodecAbility>& f) {
  if (!f.has()) return "None";
  const auto& a = f.get();
  return fmt::format("Some(CodecAbility {{ vp8: {}, vp9: {}, av1: {}, h264: {}, h265: {} }})", a.vp8, a.vp9, a.av1,
                     a.h264, a.h265);
}

kmr::CodecAbility i444_ability() {
  kmr::CodecAbility a;
  a.vp9 = true;
  a.av1 = true;
  return a;
}

}  // namespace

std::string_view prefer_codec_name(Prefer p) {
  auto named = kmr_proto::from_i32<Prefer>(kmr_proto::to_i32(p));
  return named ? kmr_proto::enum_name(*named) : "Auto";  // unnamed numbers count as Auto
}

std::string supported_decoding_text(const kmr::SupportedDecoding& d) {
  return fmt::format(
      "SupportedDecoding {{ ability_vp9: {}, ability_h264: {}, ability_h265: {}, prefer: {}, ability_vp8: {}, "
      "ability_av1: {}, i444: {}, prefer_chroma: {} }}",
      d.ability_vp9, d.ability_h264, d.ability_h265, enum_text(d.prefer), d.ability_vp8, d.ability_av1,
      codec_ability_text(d.i444), enum_text(d.prefer_chroma));
}

std::string encoding_update_text(const EncodingUpdate& u) {
  switch (u.kind) {
    case EncodingUpdate::Kind::Update:
      return fmt::format("Update({}, {})", u.conn_id, supported_decoding_text(u.decoding));
    case EncodingUpdate::Kind::Remove: return fmt::format("Remove({})", u.conn_id);
    case EncodingUpdate::Kind::NewOnlyVP9: return fmt::format("NewOnlyVP9({})", u.conn_id);
    case EncodingUpdate::Kind::Check: break;
  }
  return "Check";
}

CodecNegotiation::CodecNegotiation(const CodecOptions& options, const SystemInfo& sys, const HwCodecLayer& hw)
    : options_(options), sys_(sys), hw_(hw) {}

void CodecNegotiation::update(const EncodingUpdate& u) {
  KMR_LOG_INFO(logger, "update:{}", encoding_update_text(u));
  std::lock_guard table_lock(table_mu_);
  switch (u.kind) {
    case EncodingUpdate::Kind::Update: decodings_by_conn_[u.conn_id] = u.decoding; break;
    case EncodingUpdate::Kind::Remove: decodings_by_conn_.erase(u.conn_id); break;
    case EncodingUpdate::Kind::NewOnlyVP9: {
      kmr::SupportedDecoding only_vp9;
      only_vp9.ability_vp9 = 1;
      decodings_by_conn_[u.conn_id] = std::move(only_vp9);
      break;
    }
    case EncodingUpdate::Kind::Check: break;
  }

  // Every peer is taken to decode VP9, so ability_vp9 is never consulted.
  const bool any = !decodings_by_conn_.empty();
  bool vp8 = any, av1 = any, all_h264 = any, all_h265 = any;
  for (const auto& [id, d] : decodings_by_conn_) {
    vp8 = vp8 && d.ability_vp8 > 0;
    av1 = av1 && d.ability_av1 > 0;
    all_h264 = all_h264 && d.ability_h264 > 0;
    all_h265 = all_h265 && d.ability_h265 > 0;
  }
  bool h264 = false, h265 = false;
  if (dadodur_enabled(options_)) {
    h264 = all_h264 && hw_.try_get_encoder(CodecFormat::H264).has_value();
    h265 = all_h265 && hw_.try_get_encoder(CodecFormat::H265).has_value();
  }

  std::lock_guard format_lock(format_mu_);
  std::vector<Prefer> retained;
  for (const auto& [id, d] : decodings_by_conn_) {
    auto p = kmr_proto::from_i32<Prefer>(kmr_proto::to_i32(d.prefer));
    if (!p) continue;
    bool keep = (*p == Prefer::VP9) || (*p == Prefer::H264 && h264) || (*p == Prefer::H265 && h265) ||
                (*p == Prefer::VP8 && vp8) || (*p == Prefer::AV1 && av1);
    if (keep) retained.push_back(*p);
  }
  {
    std::lock_guard usable_lock(usable_mu_);
    kmr::SupportedEncoding usable;
    usable.h264 = h264;
    usable.h265 = h265;
    usable.vp8 = vp8;
    usable.av1 = av1;
    usable_set_ = std::move(usable);
  }

  // Vote: pairs in order of first appearance, the first largest count wins.
  std::vector<std::pair<Prefer, int>> counts;
  for (Prefer p : retained) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == p; });
    if (it == counts.end()) {
      counts.emplace_back(p, 1);
    } else {
      ++it->second;
    }
  }
  Prefer chosen = Prefer::Auto;
  int best = 0;
  for (const auto& [p, n] : counts) {
    if (n > best) {
      best = n;
      chosen = p;
    }
  }

  CodecFormat automatic = CodecFormat::VP9;
  if (h265) {
    automatic = CodecFormat::H265;
  } else if (h264) {
    automatic = CodecFormat::H264;
  } else if (av1 && options_.get_option(kOptionAv1Test) != "N") {
    automatic = CodecFormat::AV1;
  }
  if (!h264 && !h265 && vp8 && sys_.total_memory() <= kSmallMachineMemory) automatic = CodecFormat::VP8;

  CodecFormat result = automatic;
  switch (chosen) {
    case Prefer::VP9: result = CodecFormat::VP9; break;
    case Prefer::VP8: result = CodecFormat::VP8; break;
    case Prefer::AV1: result = CodecFormat::AV1; break;
    case Prefer::H264: result = CodecFormat::H264; break;
    case Prefer::H265: result = CodecFormat::H265; break;
    default: break;
  }
  current_format_ = result;

  if (any) {
    KMR_LOG_INFO(logger, "usable: vp8={}, av1={}, h264={}, h265={}", vp8, av1, h264, h265);
    KMR_LOG_INFO(logger, "connection count: {}, used preference: {}, encoder: {}", decodings_by_conn_.size(),
                 prefer_codec_name(chosen), codec_format_name(result));
  }
}

CodecFormat CodecNegotiation::negotiated_codec() const {
  std::lock_guard lock(format_mu_);
  return current_format_;
}

std::optional<kmr::SupportedEncoding> CodecNegotiation::usable_encoding() const {
  std::lock_guard lock(usable_mu_);
  return usable_set_;
}

kmr::SupportedEncoding CodecNegotiation::supported_encoding() const {
  kmr::SupportedEncoding e;
  const bool hw = dadodur_enabled(options_);
  e.h264 = hw && hw_.try_get_encoder(CodecFormat::H264).has_value();
  e.h265 = hw && hw_.try_get_encoder(CodecFormat::H265).has_value();
  e.vp8 = true;
  e.av1 = true;
  e.i444.set(i444_ability());
  return e;
}

void CodecNegotiation::set_fallback(const EncoderCfg& cfg) {
  const CodecFormat f = encoder_cfg_format(cfg);
  CodecFormat old;
  {
    std::lock_guard lock(format_mu_);
    old = current_format_;
  }
  if (old == f) return;
  KMR_LOG_INFO(logger, "codec fallback: {} -> {}", codec_format_name(old), codec_format_name(f));
  std::lock_guard lock(format_mu_);
  current_format_ = f;
}

void CodecNegotiation::set_negotiated_codec(CodecFormat f) {
  std::lock_guard lock(format_mu_);
  current_format_ = f;
}

bool CodecNegotiation::use_i444(const EncoderCfg& cfg) const {
  std::map<int32_t, kmr::SupportedDecoding> table;
  {
    std::lock_guard lock(table_mu_);
    table = decodings_by_conn_;
  }
  if (table.empty()) return false;
  const bool vp9 = std::holds_alternative<VpxEncoderConfig>(cfg) &&
                   std::get<VpxEncoderConfig>(cfg).codec == VpxVideoCodecId::VP9;
  const bool av1 = std::holds_alternative<AomEncoderConfig>(cfg);
  if (!vp9 && !av1) return false;
  for (const auto& [id, d] : table) {
    if (d.prefer_chroma != kmr::Chroma::I444) return false;
    if (vp9 && !d.i444.get().vp9) return false;
    if (av1 && !d.i444.get().av1) return false;
  }
  return true;
}

kmr::SupportedDecoding supported_decodings(std::optional<std::string_view> peer_id, bool /*use_texture_render*/,
                                           std::optional<int64_t> /*luid*/,
                                           const std::vector<CodecFormat>& mark_unsupported,
                                           const CodecOptions& options, const HwCodecLayer& hw) {
  kmr::SupportedDecoding d;
  d.ability_vp9 = 1;
  d.ability_vp8 = 1;
  d.ability_av1 = 1;
  d.prefer = Prefer::Auto;
  d.prefer_chroma = kmr::Chroma::I420;
  if (peer_id && !peer_id->empty()) {
    const std::string pref = options.get_peer_option(*peer_id, kPeerOptionCodecPreference);
    if (pref == "vp8") d.prefer = Prefer::VP8;
    if (pref == "vp9") d.prefer = Prefer::VP9;
    if (pref == "av1") d.prefer = Prefer::AV1;
    if (pref == "h264") d.prefer = Prefer::H264;
    if (pref == "h265") d.prefer = Prefer::H265;
    if (options.get_peer_option(*peer_id, kPeerOptionI444) == "Y") d.prefer_chroma = kmr::Chroma::I444;
  }
  d.i444.set(i444_ability());
  d.ability_h264 = hw.try_get_decoder(CodecFormat::H264) ? 1 : 0;
  d.ability_h265 = hw.try_get_decoder(CodecFormat::H265) ? 1 : 0;
  for (CodecFormat f : mark_unsupported) {
    switch (f) {
      case CodecFormat::VP8: d.ability_vp8 = 0; break;
      case CodecFormat::VP9: d.ability_vp9 = 0; break;
      case CodecFormat::AV1: d.ability_av1 = 0; break;
      case CodecFormat::H264: d.ability_h264 = 0; break;
      case CodecFormat::H265: d.ability_h265 = 0; break;
      case CodecFormat::Unknown: break;
    }
  }
  return d;
}

}  // namespace variz
