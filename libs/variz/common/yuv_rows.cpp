#include "variz/common/yuv_rows.hpp"

#include <libyuv.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

// VARIZ_NO_AVX2 builds the roads a processor without AVX2 takes, for tests.
#if defined(__x86_64__) && !defined(VARIZ_NO_AVX2)
#include <immintrin.h>
#define VARIZ_YUV_ROWS_AVX2 1
#endif

namespace variz {
namespace {

constexpr uint32_t kGroup = 32;

void rows_libyuv(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* d0, uint8_t* d1,
                 uint32_t n, Rgb32Order order) {
  const auto convert = order == Rgb32Order::Bgra ? libyuv::I420ToARGB : libyuv::I420ToABGR;
  const int w = static_cast<int>(n);
  convert(y0, 0, u, 0, v, 0, d0, 0, w, 1);
  if (y1 != nullptr) convert(y1, 0, u, 0, v, 0, d1, 0, w, 1);
}

#ifdef VARIZ_YUV_ROWS_AVX2
// libyuv's fixed point for BT.601 limited range: chroma weights of 1/64
// (blue 128, green 25 and 52, red 102), luma times 1.164 and its bias
// folded into one 16-bit multiply and add, the sum shifted down by 6.
constexpr int kUb = 128, kUg = 25, kVg = 52, kVr = 102, kYg = 18997, kYb = -1160;

// One channel of 32 pixels from its two halves at 6 fractional bits. The
// shift down by 6 is a multiply by 2^10 keeping the high half (the same
// floor): the shifts would share their ports with the shuffles, which are
// what this loop waits on.
__attribute__((target("avx2"))) inline __m256i channel(__m256i a, __m256i b) {
  const __m256i by_64 = _mm256_set1_epi16(1 << 10);
  return _mm256_packus_epi16(_mm256_mulhi_epi16(a, by_64), _mm256_mulhi_epi16(b, by_64));
}

// Pixel i of a group sits where the packs and interleaves below put it:
// each half of sixteen pixels has 0-3 and 8-11 in its low lane and 4-7 and
// 12-15 in its high one, so that the final in-lane interleaves leave eight
// pixels in order per store. Only in-lane shuffles, of loads that give both
// lanes the same sixteen bytes: lane-crossing ones cost more here.

// Each pixel's chroma shares of a group, worked out once for the rows that
// share them, from its (u, v) pairs minus 128 (uv_a the first sixteen
// pixels', uv_b the rest, each pair twice).
struct Shares {
  __m256i first_a, first_b, g_a, g_b, third_a, third_b;
};
__attribute__((target("avx2"), always_inline)) inline Shares shares_of(__m256i uv_a, __m256i uv_b, bool bgra) {
  const __m256i to_first = _mm256_set1_epi16(static_cast<short>(bgra ? kUb : kVr << 8));
  const __m256i to_third = _mm256_set1_epi16(static_cast<short>(bgra ? kVr << 8 : kUb));
  const __m256i to_g = _mm256_set1_epi16(static_cast<short>(kUg | kVg << 8));
  return {_mm256_maddubs_epi16(to_first, uv_a), _mm256_maddubs_epi16(to_first, uv_b),
          _mm256_maddubs_epi16(to_g, uv_a),     _mm256_maddubs_epi16(to_g, uv_b),
          _mm256_maddubs_epi16(to_third, uv_a), _mm256_maddubs_epi16(to_third, uv_b)};
}

// Of sixteen (u, v) pairs in order, those of the pixels each lane holds, each twice.
__attribute__((target("avx2"), always_inline)) inline __m256i pick_pairs(__m256i pairs) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 0, 1, 2, 3, 2, 3, 8, 9, 8, 9, 10, 11, 10, 11, 4, 5, 4, 5, 6, 7, 6, 7, 12,
                                        13, 12, 13, 14, 15, 14, 15);
  return _mm256_sub_epi8(_mm256_shuffle_epi8(pairs, pick), _mm256_set1_epi8(static_cast<char>(0x80)));
}

// Luma at 6 fractional bits from each pixel's byte twice (y * 257): times
// the scale, high half, plus the bias with a plain add, as libyuv's.
__attribute__((target("avx2"), always_inline)) inline __m256i luma_of(__m256i y257) {
  return _mm256_add_epi16(_mm256_mulhi_epu16(y257, _mm256_set1_epi16(static_cast<short>(kYg))),
                          _mm256_set1_epi16(static_cast<short>(kYb)));
}

// Thirty-two pixels of a row into d, from their luma (l_a the first
// sixteen, l_b the rest) and the group's shares.
__attribute__((target("avx2"), always_inline)) inline void pixels_out(__m256i l_a, __m256i l_b, const Shares& s,
                                                                      uint8_t* d) {
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xff));
  const __m256i c0 = channel(_mm256_adds_epi16(l_a, s.first_a), _mm256_adds_epi16(l_b, s.first_b));
  const __m256i c1 = channel(_mm256_subs_epi16(l_a, s.g_a), _mm256_subs_epi16(l_b, s.g_b));
  const __m256i c2 = channel(_mm256_adds_epi16(l_a, s.third_a), _mm256_adds_epi16(l_b, s.third_b));
  const __m256i lo01 = _mm256_unpacklo_epi8(c0, c1), hi01 = _mm256_unpackhi_epi8(c0, c1);
  const __m256i lo2a = _mm256_unpacklo_epi8(c2, alpha), hi2a = _mm256_unpackhi_epi8(c2, alpha);
  auto* out = reinterpret_cast<__m256i*>(d);
  _mm256_storeu_si256(out, _mm256_unpacklo_epi16(lo01, lo2a));
  _mm256_storeu_si256(out + 1, _mm256_unpackhi_epi16(lo01, lo2a));
  _mm256_storeu_si256(out + 2, _mm256_unpacklo_epi16(hi01, hi2a));
  _mm256_storeu_si256(out + 3, _mm256_unpackhi_epi16(hi01, hi2a));
}

// The row count is fixed at compile time, so that a pair is laid out side
// by side instead of in a loop over the rows.
template <int kRows>
__attribute__((target("avx2"))) void rows_avx2_n(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                const uint8_t* v, uint8_t* d0, uint8_t* d1, uint32_t groups,
                                                Rgb32Order order) {
  const bool bgra = order == Rgb32Order::Bgra;
  // Of sixteen pixels, 0-3 and 8-11 go to the low lane, 4-7 and 12-15 to
  // the high one: their luma bytes twice.
  const __m256i twice = _mm256_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 8, 8, 9, 9, 10, 10, 11, 11, 4, 4, 5, 5, 6, 6, 7, 7, 12,
                                         12, 13, 13, 14, 14, 15, 15);
  const uint8_t* ys[2] = {y0, y1};
  uint8_t* ds[2] = {d0, d1};
  for (uint32_t g = 0; g < groups; ++g) {
    // Both lanes hold all sixteen samples of u and of v.
    const __m256i uu = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + size_t{16} * g)));
    const __m256i vv = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + size_t{16} * g)));
    const Shares shares =
        shares_of(pick_pairs(_mm256_unpacklo_epi8(uu, vv)), pick_pairs(_mm256_unpackhi_epi8(uu, vv)), bgra);
#pragma GCC unroll 2
    for (int r = 0; r < kRows; ++r) {
      // Each lane holds sixteen pixels' luma; a shuffle takes each of the
      // lane's bytes twice.
      const uint8_t* row = ys[r] + size_t{kGroup} * g;
      const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
      const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)));
      pixels_out(luma_of(_mm256_shuffle_epi8(lo, twice)), luma_of(_mm256_shuffle_epi8(hi, twice)), shares,
                 ds[r] + size_t{4 * kGroup} * g);
    }
  }
}

// Rows of a picture halved each way, converted as they are averaged: the
// means stay in registers, and the loads of the source overlap the
// conversion's arithmetic. Each mean comes out in the high byte of a 16-bit
// lane in order (0-7 low, 8-15 high); one permute of 64-bit pieces gives the
// layout above.
template <int kRows>
__attribute__((target("avx2"))) void halved_avx2_n(const HalvedRows& src, uint8_t* d0, uint8_t* d1, uint32_t groups,
                                                  Rgb32Order order) {
  const bool bgra = order == Rgb32Order::Bgra;
  const __m256i by_64 = _mm256_set1_epi8(64);
  const __m256i half = _mm256_set1_epi16(128);
  const __m256i high = _mm256_set1_epi16(static_cast<short>(0xff00));
  // Each 16-bit lane's high byte twice: y * 257.
  const __m256i twice = _mm256_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15, 1, 1, 3, 3, 5, 5, 7, 7,
                                         9, 9, 11, 11, 13, 13, 15, 15);
  // Sixteen rounded means of 2 x 2 blocks from 32 columns of two rows, each
  // the high byte of 64 times the block's sum plus 128: (sum + 2) / 4 with
  // no shift. A pair's 64 x 510 fits a signed lane, the block's the unsigned one.
  const auto means = [&](const uint8_t* top, const uint8_t* bottom) __attribute__((target("avx2"), always_inline)) {
    const __m256i t = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top)), by_64);
    const __m256i b = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom)), by_64);
    return _mm256_add_epi16(_mm256_add_epi16(t, b), half);
  };
  uint8_t* ds[2] = {d0, d1};
  // Local copies, so that the stores are not taken to move them.
  const uint8_t *const y[4] = {src.y[0], src.y[1], src.y[2], src.y[3]}, *const u0 = src.u[0], *const u1 = src.u[1],
                       *const v0 = src.v[0], *const v1 = src.v[1];
  for (uint32_t g = 0; g < groups; ++g) {
    const size_t c = size_t{32} * g;
    // Sixteen (u, v) pairs in order, as 16-bit lanes.
    const __m256i uv = _mm256_or_si256(_mm256_srli_epi16(means(u0 + c, u1 + c), 8), _mm256_and_si256(means(v0 + c, v1 + c), high));
    const Shares shares = shares_of(pick_pairs(_mm256_permute4x64_epi64(uv, 0x44)),
                                    pick_pairs(_mm256_permute4x64_epi64(uv, 0xee)), bgra);
#pragma GCC unroll 2
    for (int r = 0; r < kRows; ++r) {
      const uint8_t* top = y[2 * r] + 2 * c;
      const uint8_t* bottom = y[2 * r + 1] + 2 * c;
      const __m256i a = _mm256_permute4x64_epi64(means(top, bottom), 0xd8);
      const __m256i b = _mm256_permute4x64_epi64(means(top + 32, bottom + 32), 0xd8);
      pixels_out(luma_of(_mm256_shuffle_epi8(a, twice)), luma_of(_mm256_shuffle_epi8(b, twice)), shares,
                 ds[r] + size_t{4 * kGroup} * g);
    }
  }
}

__attribute__((target("avx2"))) void rows_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                const uint8_t* v, uint8_t* d0, uint8_t* d1, uint32_t groups,
                                                Rgb32Order order) {
  if (y1 != nullptr) return rows_avx2_n<2>(y0, y1, u, v, d0, d1, groups, order);
  rows_avx2_n<1>(y0, y1, u, v, d0, d1, groups, order);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

uint8_t mean(const uint8_t* top, const uint8_t* bottom, uint32_t i) {
  return static_cast<uint8_t>((top[2 * i] + top[2 * i + 1] + bottom[2 * i] + bottom[2 * i + 1] + 2) >> 2);
}

// Halved into small rows a stretch at a time, then converted.
void halved_rows_plain(const HalvedRows& src, uint8_t* d0, uint8_t* d1, uint32_t n, Rgb32Order order) {
  constexpr uint32_t kStretch = 256;
  uint8_t ys[2][kStretch], us[kStretch / 2], vs[kStretch / 2];
  for (uint32_t x = 0; x < n; x += kStretch) {
    const uint32_t m = std::min(kStretch, n - x), c = (m + 1) / 2;
    for (int r = 0; r < (d1 != nullptr ? 2 : 1); ++r) {
      for (uint32_t i = 0; i < m; ++i) ys[r][i] = mean(src.y[2 * r] + 2 * size_t{x}, src.y[2 * r + 1] + 2 * size_t{x}, i);
    }
    for (uint32_t i = 0; i < c; ++i) {
      us[i] = mean(src.u[0] + x, src.u[1] + x, i);
      vs[i] = mean(src.v[0] + x, src.v[1] + x, i);
    }
    yuv420_rows_to_rgb32(ys[0], d1 != nullptr ? ys[1] : nullptr, us, vs, d0 + 4 * size_t{x},
                         d1 != nullptr ? d1 + 4 * size_t{x} : nullptr, m, order);
  }
}

}  // namespace

void yuv420_rows_to_rgb32(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* d0,
                          uint8_t* d1, uint32_t n, Rgb32Order order) {
#ifdef VARIZ_YUV_ROWS_AVX2
  if (have_avx2()) {
    const uint32_t done = n / kGroup * kGroup;
    rows_avx2(y0, y1, u, v, d0, d1, n / kGroup, order);
    if (done == n) return;
    // The last columns through one more group on copies: a libyuv call for
    // a few pixels costs as much as a hundred of them.
    const uint32_t left = n - done, chroma = (left + 1) / 2;
    alignas(32) uint8_t ys[2][kGroup] = {}, us[kGroup / 2] = {}, vs[kGroup / 2] = {}, out[2][4 * kGroup];
    std::memcpy(ys[0], y0 + done, left);
    if (y1 != nullptr) std::memcpy(ys[1], y1 + done, left);
    std::memcpy(us, u + done / 2, chroma);
    std::memcpy(vs, v + done / 2, chroma);
    rows_avx2(ys[0], y1 != nullptr ? ys[1] : nullptr, us, vs, out[0], out[1], 1, order);
    std::memcpy(d0 + size_t{4} * done, out[0], size_t{4} * left);
    if (d1 != nullptr) std::memcpy(d1 + size_t{4} * done, out[1], size_t{4} * left);
    return;
  }
#endif
  rows_libyuv(y0, y1, u, v, d0, d1, n, order);
}

void yuv420_halved_rows_to_rgb32(const HalvedRows& src, uint8_t* d0, uint8_t* d1, uint32_t n, Rgb32Order order) {
  uint32_t done = 0;
#ifdef VARIZ_YUV_ROWS_AVX2
  if (have_avx2()) {
    if (d1 != nullptr) {
      halved_avx2_n<2>(src, d0, d1, n / kGroup, order);
    } else {
      halved_avx2_n<1>(src, d0, d1, n / kGroup, order);
    }
    done = n / kGroup * kGroup;
  }
#endif
  if (done == n) return;
  // The last columns: the source from the first of them (an even one).
  HalvedRows rest = src;
  for (auto& p : rest.y) p = p != nullptr ? p + 2 * size_t{done} : nullptr;
  for (auto* p : {&rest.u[0], &rest.u[1], &rest.v[0], &rest.v[1]}) *p += done;
  halved_rows_plain(rest, d0 + 4 * size_t{done}, d1 != nullptr ? d1 + 4 * size_t{done} : nullptr, n - done, order);
}

}  // namespace variz
