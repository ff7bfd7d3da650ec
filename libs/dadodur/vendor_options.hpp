// Per-vendor options of the FFmpeg encoders, applied before an encoder opens
// (and the bitrate change of an open one). The vendor is recognised by a
// substring of the encoder name; a substring must match only that vendor's
// encoders, because an option an encoder does not know fails.
//
// Besides the hardware vendors there are rows for FFmpeg's libx264/libx265
// wrappers, the encoders this platform finds when it has no hardware device:
// without "zerolatency"/"ultrafast" they keep frames in their lookahead and the
// one-frame self-test fails.
//
// Stateless; runs on the thread that creates or reconfigures the encoder.
#pragma once

#include <cstdint>
#include <string_view>

#include "dadodur/codec_info.hpp"

struct AVCodecContext;

namespace dadodur {


void set_av_codec_ctx(AVCodecContext* c, std::string_view name, int kbs, int gop, int fps);
bool set_lantency_free(void* priv_data, std::string_view name);
bool set_rate_control(AVCodecContext* c, std::string_view name, int rc, int q);
bool set_gpu(void* priv_data, std::string_view name, int gpu);
bool set_hardware_only(void* priv_data, std::string_view name);
bool set_encoder_hints(void* priv_data, std::string_view name);
bool change_bit_rate(AVCodecContext* c, std::string_view name, int kbs);

}  // namespace dadodur
