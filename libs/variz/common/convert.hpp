// Pixel format conversion between captured frames and the codecs.
//
// Captures (BGRA from displays, RGBA from cameras, RGB565) become the exact
// planar layout an encoder announces through its EncodeYuvFormat; decoded
// I420/I444 pictures become the RGB layout the UI asked for. All work is done by
// libyuv with BT.601 coefficients, or by our own faster code beside it:
// yuv_rows gives libyuv's very bytes, plane_scale its bilinear scale within 2. The caller owns and reuses the buffers: this
// module only resizes and fills them. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace variz {

enum class Pixfmt : uint8_t { BGRA = 0, RGBA = 1, RGB565LE = 2, I420 = 3, NV12 = 4, I444 = 5 };
std::string_view pixfmt_name(Pixfmt f);

// The destination layout of one encoder input: Y at 0 with stride[0]; U (UV for
// NV12) at u with stride[1]; V at v with stride[1] (I420) or stride[2] (I444).
struct EncodeYuvFormat {
  Pixfmt pixfmt = Pixfmt::I420;
  uint32_t w = 0;
  uint32_t h = 0;
  std::vector<uint32_t> stride;
  uint32_t u = 0;
  uint32_t v = 0;
  friend bool operator==(const EncodeYuvFormat&, const EncodeYuvFormat&) = default;
};

// Bytes an input in this layout spans: the end of its last plane, counting whole
// strides. An encoder reads this much from the caller's buffer, so it is what
// the encoders' length checks compare against.
size_t yuv_layout_size(const EncodeYuvFormat& fmt);

// One captured frame's pixels (not owned).
struct PixelFrame {
  std::span<const uint8_t> data;
  uint32_t stride = 0;  // bytes per row
  uint32_t width = 0;
  uint32_t height = 0;
  Pixfmt pixfmt = Pixfmt::BGRA;
};

// A frame the capturer holds as a GPU texture; no encoder of this platform takes one.
struct TextureFrame {
  uintptr_t handle = 0;
};
// A captured frame: pixels in memory, or a texture.
using CaptureFrame = std::variant<PixelFrame, TextureFrame>;
// What an encoder is fed: one frame in its yuvfmt layout, or a texture.
using EncodeInput = std::variant<std::span<const uint8_t>, TextureFrame>;

// Fills dst with the whole frame in fmt's layout (tmp holds the intermediate
// picture of two-step conversions).
kmr_common::Status convert_to_yuv(const PixelFrame& src, const EncodeYuvFormat& fmt, std::vector<uint8_t>& dst,
                                  std::vector<uint8_t>& tmp);

// Delivers the frame as BGRA or RGBA; the same format is appended unchanged.
kmr_common::Status convert_pixfmt(const PixelFrame& src, Pixfmt target, std::vector<uint8_t>& dst);

// Texture frames pass unchanged; pixel frames are converted into dst, and the
// input is then dst's bytes.
kmr_common::Result<EncodeInput> frame_to_encode_input(const CaptureFrame& frame, const EncodeYuvFormat& fmt,
                                                      std::vector<uint8_t>& dst, std::vector<uint8_t>& tmp);

// The RGB layouts the UI can take.
enum class ImageFormat : uint8_t { Raw = 0, ABGR = 1, ARGB = 2 };
std::string_view image_format_name(ImageFormat f);
uint32_t bytes_per_pixel(ImageFormat f);

// The part of a picture the UI shows, at the size it shows it: the picture of
// source_w x source_h scaled to whole_w x whole_h, of which the rectangle at
// (x, y) of w x h (in the scaled picture's pixels) is shown.
struct ShownPart {
  uint32_t source_w = 0, source_h = 0;
  uint32_t whole_w = 0, whole_h = 0;
  uint32_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const ShownPart&, const ShownPart&) = default;
};
// A scaled side beyond this is never made: the UI paints a larger zoom itself.
inline constexpr uint32_t kMaxScaledSide = 1u << 15;
// Whether a part names a picture, a scale and a rectangle inside it that can be made.
bool shown_part_usable(const ShownPart& part);

// A decoded picture for the UI; the caller sets fmt, align and shown, the
// decoder the rest.
struct ImageRgb {
  std::vector<uint8_t> raw;
  uint32_t w = 0;
  uint32_t h = 0;
  ImageFormat fmt = ImageFormat::ARGB;
  uint32_t align = 1;  // row alignment in bytes, a power of two
  // The part the UI shows: a picture of its source size is scaled down (a
  // 4:2:0 one also up to twice larger) in its planes and only that part
  // converted (w x h is then the part's size); a part of a picture grown
  // further leaves the picture whole.
  std::optional<ShownPart> shown;
  // What raw holds: the picture's own size, and the part of it (none: the
  // whole picture at its own size).
  uint32_t source_w = 0, source_h = 0;
  std::optional<ShownPart> part;

  // w x bytes per pixel rounded up to align.
  uint32_t stride() const;
};

// A decoded planar picture as a codec library hands it out (not owned).
struct YuvPicture {
  Pixfmt pixfmt = Pixfmt::I420;  // I420 or I444
  uint32_t w = 0;
  uint32_t h = 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
};

// Largest picture a peer's stream may declare before any buffer is sized for it:
// 16384 per side and 64 Mpx in all, twice an 8K display; one RGBA copy is then
// at most 256 MiB.
inline constexpr uint32_t kMaxPictureSide = 16384;
inline constexpr uint64_t kMaxPicturePixels = 8192ull * 8192ull;
kmr_common::Status check_picture_size(uint64_t w, uint64_t h);

// Writes the picture into rgb: true when a new picture is there, false for a
// layout that cannot be produced (I444 as Raw; logged). A scaled part is
// scaled into `planes` (reused from call to call) before the conversion.
kmr_common::Result<bool> picture_to_rgb(const YuvPicture& pic, ImageRgb& rgb, std::vector<uint8_t>* planes = nullptr);

}  // namespace variz
