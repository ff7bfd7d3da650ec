// The native encoder of the hardware codec layer: an FFmpeg encoder chosen by
// name (VAAPI where a device exists, else libx264/libx265) fed with YUV frames
// from system memory, behind a small C interface, and its owning wrapper
// Encoder with the encoder self-test of the hardware check.
//
// Lifecycle: ffmpeg_ram_new_encoder opens completely; any number of
// ffmpeg_ram_encode / ffmpeg_ram_set_bitrate calls follow; ffmpeg_ram_free_encoder.
// One thread at a time uses one encoder; the callback runs inside encode. The
// input frame is not copied: the frame's planes point into the caller's buffer
// for the duration of the call. One call drains packets for at most 1 second.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dadodur/codec_info.hpp"
#include "kmr_common/base/result.hpp"

inline constexpr int kAvPixFmtYuv420p = 0;
inline constexpr int kAvPixFmtNv12 = 23;

extern "C" {
typedef void (*EncodeCallback)(const uint8_t* data, int32_t size, int64_t pts, int32_t key, void* obj);

void* ffmpeg_ram_new_encoder(const char* name, const char* mc_name, int32_t width, int32_t height, int32_t pixfmt,
                             int32_t align, int32_t fps, int32_t gop, int32_t rc, int32_t quality, int32_t kbs,
                             int32_t q, int32_t thread_count, int32_t gpu, int32_t* linesize, int32_t* offset,
                             int32_t* length, EncodeCallback callback);
int32_t ffmpeg_ram_encode(void* encoder, const uint8_t* data, int32_t length, void* obj, int64_t ms);
int32_t ffmpeg_ram_set_bitrate(void* encoder, int32_t kbs);
void ffmpeg_ram_free_encoder(void* encoder);
int32_t ffmpeg_ram_linesize_offset_length(int32_t pixfmt, int32_t width, int32_t height, int32_t align,
                                          int32_t* linesize, int32_t* offset, int32_t* length);
}

namespace dadodur {

struct EncodeContext {
  std::string name;
  std::optional<std::string> mc_name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t pixfmt = kAvPixFmtNv12;
  int32_t align = 0;
  int32_t fps = 30;
  int32_t gop = 2147483647;
  int32_t rc = 1;
  int32_t quality = 0;
  int32_t kbs = 0;
  int32_t q = -1;
  int32_t thread_count = 1;
};

struct EncodeFrame {
  std::vector<uint8_t> data;
  int64_t pts = 0;
  int32_t key = 0;
};

struct FrameLayout {
  std::array<int32_t, 8> linesize{};
  std::array<int32_t, 8> offset{};
  int32_t length = 0;
};
// The single-buffer layout of one input frame; nullopt on failure.
std::optional<FrameLayout> linesize_offset_length(int32_t pixfmt, int32_t width, int32_t height, int32_t align);

// The GPU index from VELTRANO_DADODUR_NVENC_GPU; -1 when unset or not a number.
int32_t gpu_from_env();
int32_t parse_gpu(const char* text);

// The pixel format an encoder takes: wanted when it supports it, else
// YUV420P (libx265 has no NV12 input), else wanted.
int32_t encoder_pixfmt(const std::string& name, int32_t wanted);

class Encoder {
 public:
  static std::optional<Encoder> create(EncodeContext ctx);
  Encoder(Encoder&& o) noexcept;
  Encoder& operator=(Encoder&& o) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // The packets of this frame in order, or ffmpeg_ram_encode's negative code.
  kmr_common::Result<std::vector<EncodeFrame>*> encode(std::span<const uint8_t> frame, int64_t ms);
  int32_t encode_code(std::span<const uint8_t> frame, int64_t ms);  // same, as the raw code
  std::vector<EncodeFrame>& frames() { return frames_; }
  bool set_bitrate(int32_t kbs);

  const EncodeContext& ctx() const { return ctx_; }
  const FrameLayout& layout() const { return layout_; }

  static std::optional<DataFormat> format_from_name(std::string_view name);

  // Candidates found on this machine, each opened and fed one frame: those
  // that return exactly one key packet within 1 s pass (one per format).
  static std::vector<CodecInfo> available_encoders(const EncodeContext& ctx, const std::optional<std::string>& unused);
  // The candidates in test order: VAAPI encoders when a VAAPI device opens, then libx264 and libx265.
  static std::vector<CodecInfo> encoder_candidates();
  // The self-test over a given candidate list.
  static std::vector<CodecInfo> test_encoders(const EncodeContext& ctx, std::vector<CodecInfo> candidates);

 private:
  Encoder() = default;
  EncodeContext ctx_;
  void* handle_ = nullptr;
  std::vector<EncodeFrame> frames_;
  FrameLayout layout_;
};

}  // namespace dadodur
