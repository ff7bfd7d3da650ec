// The native (FFmpeg) layer as the hardware codec layer reaches it: one factory,
// implemented in the module libmarivolte_ffmpeg.so, which native_codecs() opens
// on first use, so a process that neither encodes nor decodes H.264/H.265 nor
// runs the hardware check maps no FFmpeg library.
//
// The factory is process-wide and used from any thread; an encoder or decoder
// it makes is used by one thread at a time, as Encoder/Decoder say. No call
// throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dadodur/codec_info.hpp"
#include "dadodur/native_decoder.hpp"
#include "dadodur/native_encoder.hpp"
#include "kmr_common/base/result.hpp"

namespace dadodur {

// An open Encoder.
class NativeEncoderApi {
 public:
  virtual ~NativeEncoderApi() = default;
  virtual kmr_common::Result<std::vector<EncodeFrame>*> encode(std::span<const uint8_t> frame, int64_t ms) = 0;
  virtual bool set_bitrate(int32_t kbs) = 0;
  virtual const EncodeContext& ctx() const = 0;
  virtual const FrameLayout& layout() const = 0;
};

// An open Decoder.
class NativeDecoderApi {
 public:
  virtual ~NativeDecoderApi() = default;
  virtual std::optional<std::vector<DecodeFrame>*> decode(std::span<const uint8_t> packet, int32_t* code) = 0;
};

class NativeCodecs {
 public:
  virtual ~NativeCodecs() = default;
  virtual int32_t encoder_pixfmt(const std::string& name, int32_t wanted) const = 0;
  // Null where Encoder::create / Decoder::create give nothing.
  virtual std::unique_ptr<NativeEncoderApi> new_encoder(EncodeContext ctx) const = 0;
  virtual std::unique_ptr<NativeDecoderApi> new_decoder(DecodeContext ctx) const = 0;
  // The hardware check of the check child: check_available's JSON.
  virtual std::string check_available() const = 0;
  // hardware_signature() of probe.hpp.
  virtual uint64_t hardware_signature() const = 0;
};

inline constexpr const char* kNativeCodecsModule = "libmarivolte_ffmpeg.so";
inline constexpr const char* kNativeCodecsEntry = "veltrano_native_codecs";

kmr_common::Result<const NativeCodecs*> native_codecs();

// The GPU signature without the module where nothing can be probed: with no
// render node it is signature_of({}), as probe_hardware would find.
uint64_t current_hardware_signature();

}  // namespace dadodur
