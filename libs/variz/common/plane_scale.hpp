// Bilinear scaling of one 8-bit plane down to the size a window shows.
//
// libyuv's bilinear scaler works out each column's source position and weight
// as it filters, one pixel at a time, for every row. Here they are worked out
// once per plane, and each row is filtered sixteen columns at a time with
// byte shuffles (AVX2 where the processor has it). Only the rectangle of the
// scaled plane that is shown is made. Taken for a plane shrunk by a factor of
// 1 to 2 in each direction (exact halves excepted: libyuv averages those
// faster); anything else is refused and the caller scales it
// some other way. Stateless and thread-safe; the caller owns the work bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace variz {

// A rectangle of the scaled plane, in its pixels.
struct PlaneRect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

// Whether a src_w x src_h plane can be scaled to dst_w x dst_h here.
bool plane_scale_fits(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h);

// Bytes of work space scale_plane_down needs for a source row of src_w and
// an output rectangle of out_w columns.
size_t plane_scale_work_size(uint32_t src_w, uint32_t out_w);

// Writes the rectangle `out` of the plane scaled to dst_w x dst_h at its place
// in dst (dst points at the scaled plane's first pixel). The same pixel comes
// out whichever rectangle it is made in. False (and nothing written) when the
// sizes do not fit or the rectangle is outside the scaled plane.
bool scale_plane_down(const uint8_t* src, int src_stride, uint32_t src_w, uint32_t src_h, uint8_t* dst,
                      int dst_stride, uint32_t dst_w, uint32_t dst_h, PlaneRect out, uint8_t* work);

}  // namespace variz
