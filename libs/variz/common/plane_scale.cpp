#include "variz/common/plane_scale.hpp"

#include <libyuv.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define VARIZ_PLANE_SCALE_AVX2 1
#endif

namespace variz {
namespace {

// Columns filtered together: two lanes of eight, each lane reading sixteen
// source bytes from its own start. A factor of at most 2 keeps a lane's
// eight columns and their right neighbours inside those sixteen bytes.
constexpr uint32_t kGroup = 16;
constexpr size_t kShuffle = 0, kWeights = 32, kStarts = 64, kGroupBytes = 72;
constexpr size_t kRowPad = 32;

// The 16.16 source position of scaled column or row i, the centres of both
// grids aligned as in libyuv's bilinear scaler.
int64_t source_pos(uint32_t i, uint32_t src, uint32_t dst) {
  const int64_t p = (int64_t{2} * i + 1) * src * 65536 / (int64_t{2} * dst) - 32768;
  return std::clamp<int64_t>(p, 0, int64_t{src - 1} << 16);
}

// Column i's left source pixel and the right one's weight out of 128. The
// last column takes all of the last pixel instead of reading past it.
struct Tap {
  uint32_t x;
  uint8_t f;
};
Tap column_tap(uint32_t i, uint32_t src, uint32_t dst) {
  const int64_t p = source_pos(i, src, dst);
  const auto x = static_cast<uint32_t>(p >> 16);
  if (x + 1 >= src) return {src - 2, 128};
  return {x, static_cast<uint8_t>((p >> 9) & 127)};
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

void filter_columns_c(const uint8_t* row, uint8_t* out, const uint8_t* xs, const uint8_t* fs, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t x = load_u32(xs + 4 * size_t{i});
    const uint32_t f = fs[i];
    out[i] = static_cast<uint8_t>((row[x] * (128 - f) + row[x + 1] * f + 64) >> 7);
  }
}

#ifdef VARIZ_PLANE_SCALE_AVX2
// Each lane gathers its eight (left, right) pairs with one shuffle and
// weighs them with one multiply-add. The pixels are made signed (minus 128)
// for the multiply-add; the 128 x 128 taken off comes back with the rounding.
__attribute__((target("avx2"))) void filter_groups_avx2(const uint8_t* row, uint8_t* out, const uint8_t* groups,
                                                         uint32_t n) {
  const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i bias = _mm256_set1_epi16(128 * 128 + 64);
  for (uint32_t g = 0; g < n; ++g) {
    const uint8_t* t = groups + kGroupBytes * g;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + load_u32(t + kStarts)));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + load_u32(t + kStarts + 4)));
    const __m256i src = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    const __m256i pairs = _mm256_xor_si256(
        _mm256_shuffle_epi8(src, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + kShuffle))), sign);
    const __m256i sum = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + kWeights)), pairs);
    const __m256i px = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(sum, bias), 7), _mm256_setzero_si256());
    const __m128i both =
        _mm_unpacklo_epi64(_mm256_castsi256_si128(px), _mm256_extracti128_si256(px, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t{kGroup} * g), both);
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

bool plane_scale_fits(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h) {
  return src_w >= 2 && src_h >= 1 && dst_w >= 1 && dst_h >= 1 && dst_w <= src_w && dst_h <= src_h &&
         src_w <= uint64_t{2} * dst_w && src_h <= uint64_t{2} * dst_h &&
         // libyuv averages 2 x 2 blocks faster than taps can.
         (src_w != uint64_t{2} * dst_w || src_h != uint64_t{2} * dst_h);
}

size_t plane_scale_work_size(uint32_t src_w, uint32_t out_w) {
  return size_t{out_w} * 5 + size_t{out_w / kGroup} * kGroupBytes + src_w + kRowPad;
}

bool scale_plane_down(const uint8_t* src, int src_stride, uint32_t src_w, uint32_t src_h, uint8_t* dst,
                      int dst_stride, uint32_t dst_w, uint32_t dst_h, PlaneRect out, uint8_t* work) {
  if (!plane_scale_fits(src_w, src_h, dst_w, dst_h) || out.w == 0 || out.h == 0 ||
      uint64_t{out.x} + out.w > dst_w || uint64_t{out.y} + out.h > dst_h) {
    return false;
  }
  // The columns' taps, then the groups' shuffles, weights and starts, then
  // the row blended from two source rows.
  uint8_t* xs = work;
  uint8_t* fs = xs + 4 * size_t{out.w};
  uint8_t* groups = fs + out.w;
  const uint32_t n_groups = out.w / kGroup;
  uint8_t* blend = groups + kGroupBytes * n_groups;
  for (uint32_t i = 0; i < out.w; ++i) {
    const Tap t = column_tap(out.x + i, src_w, dst_w);
    store_u32(xs + 4 * size_t{i}, t.x);
    fs[i] = t.f;
  }
  const uint32_t first = load_u32(xs), last = load_u32(xs + 4 * size_t{out.w - 1}) + 1;
  for (uint32_t g = 0; g < n_groups; ++g) {
    uint8_t* t = groups + kGroupBytes * g;
    for (uint32_t lane = 0; lane < 2; ++lane) {
      const uint32_t c0 = g * kGroup + lane * 8;
      const uint32_t start = load_u32(xs + 4 * size_t{c0});
      store_u32(t + kStarts + 4 * lane, start);
      for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t off = load_u32(xs + 4 * size_t{c0 + k}) - start;
        if (off + 1 >= 16) return false;
        const uint8_t f = fs[c0 + k];
        t[kShuffle + 16 * lane + 2 * k] = static_cast<uint8_t>(off);
        t[kShuffle + 16 * lane + 2 * k + 1] = static_cast<uint8_t>(off + 1);
        t[kWeights + 16 * lane + 2 * k] = static_cast<uint8_t>(128 - f);
        t[kWeights + 16 * lane + 2 * k + 1] = f;
      }
    }
  }
  // The groups whose sixteen-byte reads stay inside the source row: the
  // starts only grow, so they come first.
  uint32_t safe = 0;
#ifdef VARIZ_PLANE_SCALE_AVX2
  while (have_avx2() && safe < n_groups && uint64_t{load_u32(groups + kGroupBytes * safe + kStarts + 4)} + 16 <= src_w) {
    ++safe;
  }
#endif
  const uint32_t done = safe * kGroup;

  for (uint32_t j = 0; j < out.h; ++j) {
    const int64_t p = source_pos(out.y + j, src_h, dst_h);
    const auto y0 = static_cast<uint32_t>(p >> 16);
    const auto fy = static_cast<int>((p >> 8) & 255);
    const uint8_t* top = src + ptrdiff_t{src_stride} * y0;
    const uint8_t* row = top;
    if (fy != 0 && y0 + 1 < src_h) {
      // Only the columns the taps read; the blend stands at their place in
      // a source row, so the same offsets read either.
      libyuv::InterpolatePlane(top + first, src_stride, top + src_stride + first, src_stride, blend + first, 0,
                               static_cast<int>(last + 1 - first), 1, fy);
      row = blend;
    }
    uint8_t* o = dst + ptrdiff_t{dst_stride} * (out.y + j) + out.x;
#ifdef VARIZ_PLANE_SCALE_AVX2
    if (done != 0) filter_groups_avx2(row, o, groups, safe);
#endif
    filter_columns_c(row, o + done, xs + 4 * size_t{done}, fs + done, out.w - done);
  }
  return true;
}

}  // namespace variz
