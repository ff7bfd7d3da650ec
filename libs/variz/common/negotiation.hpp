// Codec negotiation of the controlled side: one encoder format for every peer
// of this process.
//
// Each connection reports what its peer decodes and prefers (EncodingUpdate);
// after every change the table is walked to find the formats every peer can
// decode and this machine can encode (the usable set), the peers' preferences
// are voted on, and one format is chosen. The video service reads the result
// before it creates an encoder and reports back when it had to fall back.
//
// Threading: connections call update() from their tasks, video service threads
// call the readers, all at any time. Lock order: table, then current format,
// then usable set. The table is an ordered map, so the walk (and with it the
// tie-break of the vote) goes by ascending connection id.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/message.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/codec_options.hpp"
#include "variz/common/encoder_cfg.hpp"
#include "variz/common/hw_codec.hpp"

namespace variz {

struct EncodingUpdate {
  enum class Kind { Update, Remove, NewOnlyVP9, Check };
  Kind kind = Kind::Check;
  int32_t conn_id = 0;
  kmr::SupportedDecoding decoding;  // Update only

  static EncodingUpdate update(int32_t conn_id, kmr::SupportedDecoding d) { return {Kind::Update, conn_id, std::move(d)}; }
  static EncodingUpdate remove(int32_t conn_id) { return {Kind::Remove, conn_id, {}}; }
  static EncodingUpdate new_only_vp9(int32_t conn_id) { return {Kind::NewOnlyVP9, conn_id, {}}; }
  static EncodingUpdate check() { return {}; }
};

// Log text forms: "Update(3, SupportedDecoding { ... })", "Check".
std::string encoding_update_text(const EncodingUpdate& u);
std::string supported_decoding_text(const kmr::SupportedDecoding& d);
std::string_view prefer_codec_name(kmr::SupportedDecoding::PreferCodec p);

inline constexpr uint64_t kSmallMachineMemory = 4ull << 30;  // at most this much RAM favours VP8

class CodecNegotiation {
 public:
  CodecNegotiation(const CodecOptions& options, const SystemInfo& sys, const HwCodecLayer& hw);

  void update(const EncodingUpdate& u);
  CodecFormat negotiated_codec() const;
  std::optional<kmr::SupportedEncoding> usable_encoding() const;
  // This machine's abilities, independent of any peer (sent in the peer information).
  kmr::SupportedEncoding supported_encoding() const;
  // Makes the negotiated format that of the encoder really in use.
  void set_fallback(const EncoderCfg& cfg);
  // Forces the negotiated format (the hardware failure path of the encoder facade).
  void set_negotiated_codec(CodecFormat f);
  bool use_i444(const EncoderCfg& cfg) const;

 private:
  const CodecOptions& options_;
  const SystemInfo& sys_;
  const HwCodecLayer& hw_;

  mutable std::mutex table_mu_;
  std::map<int32_t, kmr::SupportedDecoding> decodings_by_conn_;
  mutable std::mutex format_mu_;
  CodecFormat current_format_ = CodecFormat::VP9;
  mutable std::mutex usable_mu_;
  std::optional<kmr::SupportedEncoding> usable_set_;
};

// The controlling side's announcement of what it decodes and prefers. The
// texture flag and adapter id do not change the result.
kmr::SupportedDecoding supported_decodings(std::optional<std::string_view> peer_id, bool use_texture_render,
                                           std::optional<int64_t> luid,
                                           const std::vector<CodecFormat>& mark_unsupported,
                                           const CodecOptions& options, const HwCodecLayer& hw);

}  // namespace variz
