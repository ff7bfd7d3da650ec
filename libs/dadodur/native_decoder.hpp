// The native decoder of the hardware codec layer: an FFmpeg H.264/H.265
// decoder chosen by name, optionally on a hardware device, returning planes in
// system memory, behind a small C interface; and its owning wrapper Decoder
// with the decoder self-test of the hardware check.
//
// One thread at a time uses one decoder; the callback runs inside decode and
// its planes are valid only during the call. Input packets are not copied.
// A packet the decoder takes without a picture yet (it reorders) is a success
// with no pictures; -1 is a failure, also a picture size beyond the caps of
// variz/common/convert.hpp, refused before FFmpeg sizes its buffers.
// An H.265 decoder returns -2 when FFmpeg reported a missing reference for
// its own codec context since its last call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dadodur/codec_info.hpp"

extern "C" {
typedef void (*DecodeCallback)(void* obj, int32_t width, int32_t height, int32_t pixfmt, const int32_t* linesize,
                               uint8_t* const* data, int32_t key);

void* ffmpeg_ram_new_decoder(const char* name, int32_t device_type, int32_t thread_count, DecodeCallback callback);
int32_t ffmpeg_ram_decode(void* decoder, const uint8_t* data, int32_t length, void* obj);
void ffmpeg_ram_free_decoder(void* decoder);
}

namespace dadodur {

struct DecodeContext {
  std::string name;
  int device_type = kHwDeviceNone;
  int32_t thread_count = 1;
};

struct DecodeFrame {
  int32_t pixfmt = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<std::vector<uint8_t>> data;
  std::vector<int32_t> linesize;
  bool key = false;
};

// Plane byte counts of a picture: linesize[0] x height, chroma (linesize[i] x height) / 2.
size_t plane_size(int32_t linesize, int32_t height, bool chroma);

class Decoder {
 public:
  static std::optional<Decoder> create(DecodeContext ctx);
  Decoder(Decoder&& o) noexcept;
  Decoder& operator=(Decoder&& o) noexcept;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  // The pictures of this packet, possibly none (borrowed until the next call), or the negative code.
  std::optional<std::vector<DecodeFrame>*> decode(std::span<const uint8_t> packet, int32_t* code = nullptr);
  const DecodeContext& ctx() const { return ctx_; }

  // Hardware decoders that decode the built-in key frames within 1 s, then the software "h264" and "hevc".
  static std::vector<CodecInfo> available_decoders();

  // What the decode callback fills: the pictures, and whether this decoder
  // said once that it meets a format it cannot hand out (not per picture).
  struct Pictures {
    std::vector<DecodeFrame> frames;
    // The former packet's pictures, whose planes the next ones are copied
    // into: a 1080p picture is 3 MB, not to be allocated afresh each frame.
    std::vector<DecodeFrame> spare;
    bool unsupported_said = false;
  };

 private:
  Decoder() = default;
  DecodeContext ctx_;
  void* handle_ = nullptr;
  Pictures pictures_;
};

}  // namespace dadodur
