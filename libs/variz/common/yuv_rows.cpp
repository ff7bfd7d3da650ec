#include "variz/common/yuv_rows.hpp"

#include <libyuv.h>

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
// The row count is fixed at compile time, so that a pair is laid out side
// by side instead of in a loop over the rows.
template <int kRows>
__attribute__((target("avx2"))) void rows_avx2_n(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                const uint8_t* v, uint8_t* d0, uint8_t* d1, uint32_t groups,
                                                Rgb32Order order) {
  const bool bgra = order == Rgb32Order::Bgra;
  const __m256i half = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i to_first = _mm256_set1_epi16(static_cast<short>(bgra ? kUb : kVr << 8));
  const __m256i to_third = _mm256_set1_epi16(static_cast<short>(bgra ? kVr << 8 : kUb));
  const __m256i to_g = _mm256_set1_epi16(static_cast<short>(kUg | kVg << 8));
  const __m256i yg = _mm256_set1_epi16(static_cast<short>(kYg));
  const __m256i yb = _mm256_set1_epi16(static_cast<short>(kYb));
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xff));
  // Of sixteen pixels, 0-3 and 8-11 go to the low lane, 4-7 and 12-15 to
  // the high one: their luma bytes twice, and their (u, v) pairs twice.
  const __m256i twice = _mm256_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 8, 8, 9, 9, 10, 10, 11, 11, 4, 4, 5, 5, 6, 6, 7, 7, 12,
                                         12, 13, 13, 14, 14, 15, 15);
  const __m256i pick = _mm256_setr_epi8(0, 1, 0, 1, 2, 3, 2, 3, 8, 9, 8, 9, 10, 11, 10, 11, 4, 5, 4, 5, 6, 7, 6, 7, 12,
                                        13, 12, 13, 14, 15, 14, 15);
  const uint8_t* ys[2] = {y0, y1};
  uint8_t* ds[2] = {d0, d1};
  for (uint32_t g = 0; g < groups; ++g) {
    // Each (u, v) pair twice, minus 128, for the two pixels that share it:
    // both lanes hold all sixteen samples, and a shuffle picks each lane's.
    const __m256i uu = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + size_t{16} * g)));
    const __m256i vv = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + size_t{16} * g)));
    const __m256i uv_a = _mm256_sub_epi8(_mm256_shuffle_epi8(_mm256_unpacklo_epi8(uu, vv), pick), half);
    const __m256i uv_b = _mm256_sub_epi8(_mm256_shuffle_epi8(_mm256_unpackhi_epi8(uu, vv), pick), half);
    // Each pixel's chroma shares, worked out once for four pixels.
    const __m256i first_a = _mm256_maddubs_epi16(to_first, uv_a), first_b = _mm256_maddubs_epi16(to_first, uv_b);
    const __m256i g_a = _mm256_maddubs_epi16(to_g, uv_a), g_b = _mm256_maddubs_epi16(to_g, uv_b);
    const __m256i third_a = _mm256_maddubs_epi16(to_third, uv_a), third_b = _mm256_maddubs_epi16(to_third, uv_b);
#pragma GCC unroll 2
    for (int r = 0; r < kRows; ++r) {
      // Each lane holds sixteen pixels' luma; a shuffle takes each byte twice
      // (y * 257) for the lane's pixels, times the scale, high half, plus the
      // bias with a plain add as libyuv's: luma at 6 fractional bits.
      const uint8_t* row = ys[r] + size_t{kGroup} * g;
      const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
      const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)));
      const __m256i l_a = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_shuffle_epi8(lo, twice), yg), yb);
      const __m256i l_b = _mm256_add_epi16(_mm256_mulhi_epu16(_mm256_shuffle_epi8(hi, twice), yg), yb);
      const __m256i c0 = channel(_mm256_adds_epi16(l_a, first_a), _mm256_adds_epi16(l_b, first_b));
      const __m256i c1 = channel(_mm256_subs_epi16(l_a, g_a), _mm256_subs_epi16(l_b, g_b));
      const __m256i c2 = channel(_mm256_adds_epi16(l_a, third_a), _mm256_adds_epi16(l_b, third_b));
      const __m256i lo01 = _mm256_unpacklo_epi8(c0, c1), hi01 = _mm256_unpackhi_epi8(c0, c1);
      const __m256i lo2a = _mm256_unpacklo_epi8(c2, alpha), hi2a = _mm256_unpackhi_epi8(c2, alpha);
      auto* d = reinterpret_cast<__m256i*>(ds[r] + size_t{4 * kGroup} * g);
      _mm256_storeu_si256(d, _mm256_unpacklo_epi16(lo01, lo2a));
      _mm256_storeu_si256(d + 1, _mm256_unpackhi_epi16(lo01, lo2a));
      _mm256_storeu_si256(d + 2, _mm256_unpacklo_epi16(hi01, hi2a));
      _mm256_storeu_si256(d + 3, _mm256_unpackhi_epi16(hi01, hi2a));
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

}  // namespace variz
