// Bilinear scaling of one 8-bit plane down to the size a window shows.
//
// libyuv's bilinear scaler blends two source rows into a row of the source's
// width, then works out each column's source position and weight as it
// filters that row, one pixel at a time. Here the positions and weights are
// worked out once per plane, and each scaled row is filtered from both
// source rows at once, sixteen columns at a time with byte shuffles (AVX2
// where the processor has it): no blended row is written. Two rows made
// together (a row and the next, or the same row of a picture's two chroma
// planes) read their taps once and filter each source row they share once.
// Only the columns and rows asked for are made, a row or two at a time, so
// that a caller can use each row while it is still in the cache. Taken for
// a plane shrunk by a factor of 1 to 2 in each direction (an exact half is
// averaged in 2 x 2 blocks instead) or grown by up to twice; anything else
// is refused and the caller scales it some other way. Stateless and
// thread-safe; the caller owns the work bytes.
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
// The same, an exact half (each pixel the rounded mean of its 2 x 2 block,
// libyuv's box filter), or a plane grown by up to twice each way (the same
// taps, on the pixel centres as the window's own scaler puts them): what
// PlaneRows and scale_plane_down take.
bool plane_rows_fit(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h);

// Bytes of work space for an output of out_w columns.
size_t plane_scale_work_size(uint32_t out_w);

// The columns x .. x + w - 1 of a plane scaled to dst_w x dst_h, made a row
// at a time. The same pixel comes out whichever columns it is made among.
class PlaneRows {
 public:
  // Works out the columns' taps into work (plane_scale_work_size(w) bytes,
  // kept by the caller while rows are made). False when the sizes do not
  // fit or the columns lie outside the scaled plane.
  bool set_up(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, uint32_t x, uint32_t w, uint8_t* work);
  // Scaled row y (below dst_h) of the plane at src into out (w bytes).
  void row(const uint8_t* src, int src_stride, uint32_t y, uint8_t* out) const;
  // Rows y and y + 1 (below dst_h), the same bytes as two calls of row,
  // each source row they read filtered across once for both.
  void row_pair(const uint8_t* src, int src_stride, uint32_t y, uint8_t* out0, uint8_t* out1) const;
  // Row y of two planes of the size set up (a picture's two chroma
  // planes), the same bytes as a call of row for each, with the taps read
  // once for both.
  void row_of_two(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, uint32_t y, uint8_t* out_a,
                  uint8_t* out_b) const;

 private:
  // Two rows blended from rows[0] and rows[1], and from rows[second] and
  // rows[second + 1], by fy[0] and fy[1].
  void pair(const uint8_t* const* rows, int second, const int* fy, uint8_t* const* out) const;

  uint32_t src_h_ = 0, dst_h_ = 0, x_ = 0, w_ = 0, fast_ = 0;
  bool half_ = false;
  const uint8_t* xs_ = nullptr;
  const uint8_t* fs_ = nullptr;
  const uint8_t* taps_ = nullptr;
};

// Writes the rectangle `out` of the plane scaled to dst_w x dst_h at its place
// in dst (dst points at the scaled plane's first pixel). The same pixel comes
// out whichever rectangle it is made in. False (and nothing written) when the
// sizes do not fit or the rectangle is outside the scaled plane.
bool scale_plane_down(const uint8_t* src, int src_stride, uint32_t src_w, uint32_t src_h, uint8_t* dst,
                      int dst_stride, uint32_t dst_w, uint32_t dst_h, PlaneRect out, uint8_t* work);

}  // namespace variz
