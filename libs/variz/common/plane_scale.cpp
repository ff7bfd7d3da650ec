#include "variz/common/plane_scale.hpp"

#include <algorithm>
#include <cstring>

// VARIZ_NO_AVX2 builds the roads a processor without AVX2 takes, for tests.
#if defined(__x86_64__) && !defined(VARIZ_NO_AVX2)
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

// Both source rows filtered across, then blended down by fy / 256 without
// rounding in between; the AVX2 road below computes the very same sums.
void filter_columns_2d_c(const uint8_t* top, const uint8_t* bottom, uint8_t* out, const uint8_t* xs,
                         const uint8_t* fs, uint32_t n, int fy) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t x = load_u32(xs + 4 * size_t{i});
    const int f = fs[i];
    const int t = top[x] * (128 - f) + top[x + 1] * f;
    const int b = bottom[x] * (128 - f) + bottom[x + 1] * f;
    const int v = t + (((b - t) * (fy << 7) + 0x4000) >> 15);
    out[i] = static_cast<uint8_t>((v + 64) >> 7);
  }
}

// An exact half: each pixel the rounded mean of its 2 x 2 block, as libyuv's
// box filter makes it.
void halve_columns_c(const uint8_t* top, const uint8_t* bottom, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>((top[2 * i] + top[2 * i + 1] + bottom[2 * i] + bottom[2 * i + 1] + 2) >> 2);
  }
}

#ifdef VARIZ_PLANE_SCALE_AVX2
__attribute__((target("avx2"))) inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Thirty-two means a step: pairs summed across by a multiply-add with ones,
// the two rows added, rounded and packed.
__attribute__((target("avx2"))) void halve_groups_avx2(const uint8_t* top, const uint8_t* bottom, uint8_t* out,
                                                        uint32_t n) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i round = _mm256_set1_epi16(2);
  for (uint32_t g = 0; g < n; ++g) {
    const uint8_t* t = top + size_t{64} * g;
    const uint8_t* b = bottom + size_t{64} * g;
    const __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(load(t), ones), _mm256_maddubs_epi16(load(b), ones));
    const __m256i hi =
        _mm256_add_epi16(_mm256_maddubs_epi16(load(t + 32), ones), _mm256_maddubs_epi16(load(b + 32), ones));
    const __m256i px = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, round), 2),
                                           _mm256_srli_epi16(_mm256_add_epi16(hi, round), 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t{32} * g), _mm256_permute4x64_epi64(px, 0xd8));
  }
}

// Sixteen columns of one source row, across: each lane gathers its eight
// (left, right) pairs with one shuffle and weighs them with one
// multiply-add, the pixels unsigned and the weights signed bytes (a column
// right on a pixel takes it twice at 64 each, as 128 is no signed byte).
// Sums of 0 .. 128 x 255.
__attribute__((target("avx2"))) inline __m256i across_avx2(const uint8_t* row, const uint8_t* t) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + load_u32(t + kStarts)));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + load_u32(t + kStarts + 4)));
  const __m256i src = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  const __m256i pairs = _mm256_shuffle_epi8(src, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + kShuffle)));
  return _mm256_maddubs_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + kWeights)));
}

// Sums down by fy / 256 with one rounding multiply (fy x 128 in 15 bits),
// as filter_columns_2d_c does; fy 0 leaves the top row's.
__attribute__((target("avx2"))) inline __m256i down_avx2(__m256i top, __m256i bottom, __m256i weight) {
  return _mm256_add_epi16(top, _mm256_mulhrs_epi16(_mm256_sub_epi16(bottom, top), weight));
}

// Groups of sixteen columns, two to a store; `bottom` null reads the top
// row alone.
__attribute__((target("avx2"))) void filter_groups_avx2(const uint8_t* top, const uint8_t* bottom, uint8_t* out,
                                                         const uint8_t* groups, uint32_t n, int fy) {
  const __m256i round = _mm256_set1_epi16(64);
  const __m256i weight = _mm256_set1_epi16(static_cast<short>(fy << 7));
  const auto sums = [&](uint32_t g) __attribute__((target("avx2"))) {
    const uint8_t* t = groups + kGroupBytes * g;
    const __m256i a = across_avx2(top, t);
    return _mm256_srli_epi16(_mm256_add_epi16(bottom != nullptr ? down_avx2(a, across_avx2(bottom, t), weight) : a, round), 7);
  };
  uint32_t g = 0;
  for (; g + 2 <= n; g += 2) {
    // The pack lays the two groups' columns out in order (see set_up).
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t{kGroup} * g), _mm256_packus_epi16(sums(g), sums(g + 1)));
  }
  if (g < n) {
    const __m256i px = _mm256_permute4x64_epi64(_mm256_packus_epi16(sums(g), _mm256_setzero_si256()), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t{kGroup} * g), _mm256_castsi256_si128(px));
  }
}

// Two scaled rows, each source row they read filtered across once: row 0
// blends sources 0 and 1, row 1 sources kSecond and kSecond + 1 (0: the
// same two, as in a grown plane; 1: one shared; 2: four rows, or two
// planes). The same sums as filter_groups_avx2 for each row.
template <int kSecond>
__attribute__((target("avx2"))) void filter_pair_avx2(const uint8_t* const* src, const int* fy, uint8_t* const* out,
                                                       const uint8_t* groups, uint32_t n) {
  const __m256i round = _mm256_set1_epi16(64);
  const __m256i w0 = _mm256_set1_epi16(static_cast<short>(fy[0] << 7));
  const __m256i w1 = _mm256_set1_epi16(static_cast<short>(fy[1] << 7));
  // Inlined, so that the sums stay in registers.
  const auto both = [&](uint32_t g, __m256i& r0, __m256i& r1) __attribute__((target("avx2"), always_inline)) {
    const uint8_t* t = groups + kGroupBytes * g;
    const auto a = [&](int k) __attribute__((target("avx2"), always_inline)) { return across_avx2(src[k], t); };
    const auto px = [&](__m256i v) __attribute__((target("avx2"), always_inline)) {
      return _mm256_srli_epi16(_mm256_add_epi16(v, round), 7);
    };
    const __m256i a0 = a(0), a1 = a(1);
    r0 = px(down_avx2(a0, a1, w0));
    if constexpr (kSecond == 0) {
      r1 = px(down_avx2(a0, a1, w1));
    } else if constexpr (kSecond == 1) {
      r1 = px(down_avx2(a1, a(2), w1));
    } else {
      r1 = px(down_avx2(a(2), a(3), w1));
    }
  };
  uint32_t g = 0;
  for (; g + 2 <= n; g += 2) {
    __m256i a0, a1, b0, b1;
    both(g, a0, a1);
    both(g + 1, b0, b1);
    // The pack lays the two groups' columns out in order (see set_up).
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + size_t{kGroup} * g), _mm256_packus_epi16(a0, b0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + size_t{kGroup} * g), _mm256_packus_epi16(a1, b1));
  }
  if (g < n) {
    __m256i a0, a1;
    both(g, a0, a1);
    for (int k = 0; k < 2; ++k) {
      const __m256i px = _mm256_permute4x64_epi64(_mm256_packus_epi16(k == 0 ? a0 : a1, _mm256_setzero_si256()), 0xd8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + size_t{kGroup} * g), _mm256_castsi256_si128(px));
    }
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Where scaled row y reads: its top source row and the bottom one's weight
// out of 256 (0 for a row that falls on a source row, or the last).
struct RowTap {
  uint32_t y0;
  int fy;
};
RowTap row_tap(uint32_t y, uint32_t src_h, uint32_t dst_h) {
  const int64_t p = source_pos(y, src_h, dst_h);
  const auto y0 = static_cast<uint32_t>(p >> 16);
  return {y0, y0 + 1 >= src_h ? 0 : static_cast<int>((p >> 8) & 255)};
}

}  // namespace

bool plane_scale_fits(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h) {
  return src_w >= 2 && src_h >= 1 && dst_w >= 1 && dst_h >= 1 && dst_w <= src_w && dst_h <= src_h &&
         src_w <= uint64_t{2} * dst_w && src_h <= uint64_t{2} * dst_h &&
         // An exact half is averaged in 2 x 2 blocks instead (plane_rows_fit).
         (src_w != uint64_t{2} * dst_w || src_h != uint64_t{2} * dst_h);
}

size_t plane_scale_work_size(uint32_t out_w) { return size_t{out_w} * 5 + size_t{out_w / kGroup} * kGroupBytes; }

bool plane_rows_fit(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h) {
  const bool grows = src_w >= 2 && src_h >= 1 && dst_w >= src_w && dst_h >= src_h && dst_w <= uint64_t{2} * src_w &&
                     dst_h <= uint64_t{2} * src_h && (dst_w != src_w || dst_h != src_h);
  return plane_scale_fits(src_w, src_h, dst_w, dst_h) || grows ||
         (dst_w >= 1 && dst_h >= 1 && src_w == uint64_t{2} * dst_w && src_h == uint64_t{2} * dst_h);
}

bool PlaneRows::set_up(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h, uint32_t x, uint32_t w,
                       uint8_t* work) {
  if (!plane_rows_fit(src_w, src_h, dst_w, dst_h) || w == 0 || uint64_t{x} + w > dst_w) return false;
  half_ = src_w == uint64_t{2} * dst_w && src_h == uint64_t{2} * dst_h;
  if (half_) {
    x_ = x;
    w_ = w;
    return true;
  }
  // The columns' taps, then the groups' shuffles, weights and starts.
  uint8_t* xs = work;
  uint8_t* fs = xs + 4 * size_t{w};
  uint8_t* groups = fs + w;
  const uint32_t n_groups = w / kGroup;
  for (uint32_t i = 0; i < w; ++i) {
    const Tap t = column_tap(x + i, src_w, dst_w);
    store_u32(xs + 4 * size_t{i}, t.x);
    fs[i] = t.f;
  }
  // Lane `lane` of group g: the eight columns from c0.
  const auto fill = [&](uint32_t g, uint32_t lane, uint32_t c0) {
    uint8_t* t = groups + kGroupBytes * g;
    const uint32_t start = load_u32(xs + 4 * size_t{c0});
    store_u32(t + kStarts + 4 * lane, start);
    for (uint32_t k = 0; k < 8; ++k) {
      const uint32_t off = load_u32(xs + 4 * size_t{c0 + k}) - start;
      if (off + 1 >= 16) return false;
      const uint8_t f = fs[c0 + k];
      t[kShuffle + 16 * lane + 2 * k] = static_cast<uint8_t>(off);
      t[kShuffle + 16 * lane + 2 * k + 1] = static_cast<uint8_t>(f == 0 ? off : off + 1);
      t[kWeights + 16 * lane + 2 * k] = static_cast<uint8_t>(f == 0 ? 64 : 128 - f);
      t[kWeights + 16 * lane + 2 * k + 1] = f == 0 ? 64 : f;
    }
    return true;
  };
  for (uint32_t g = 0; g < n_groups; ++g) {
    if (!fill(g, 0, g * kGroup) || !fill(g, 1, g * kGroup + 8)) return false;
  }
  // The groups whose sixteen-byte reads stay inside the source row: the
  // starts only grow, so they come first.
  uint32_t fast = 0;
#ifdef VARIZ_PLANE_SCALE_AVX2
  while (have_avx2() && fast < n_groups && uint64_t{load_u32(groups + kGroupBytes * fast + kStarts + 4)} + 16 <= src_w) {
    ++fast;
  }
  // The kernels make two groups at a time, whose sums one pack lays out in
  // column order when group 2k holds columns 0-7 and 16-23 of its 32 and
  // group 2k + 1 columns 8-15 and 24-31 (no lane-crossing permute). A last
  // odd group keeps columns 0-15. The reads stay inside the row: the
  // pair's last columns are those of its second group either way.
  for (uint32_t g = 0; g + 2 <= fast; g += 2) {
    const uint32_t c = g * kGroup;
    if (!fill(g, 0, c) || !fill(g, 1, c + 16) || !fill(g + 1, 0, c + 8) || !fill(g + 1, 1, c + 24)) return false;
  }
#endif
  src_h_ = src_h;
  dst_h_ = dst_h;
  w_ = w;
  fast_ = fast;
  xs_ = xs;
  fs_ = fs;
  taps_ = groups;
  return true;
}

void PlaneRows::row(const uint8_t* src, int src_stride, uint32_t y, uint8_t* out) const {
  if (half_) {
    const uint8_t* top = src + ptrdiff_t{src_stride} * (2 * y) + 2 * size_t{x_};
    uint32_t done = 0;
#ifdef VARIZ_PLANE_SCALE_AVX2
    if (have_avx2()) {
      halve_groups_avx2(top, top + src_stride, out, w_ / 32);
      done = w_ / 32 * 32;
    }
#endif
    halve_columns_c(top + 2 * size_t{done}, top + src_stride + 2 * size_t{done}, out + done, w_ - done);
    return;
  }
  const int64_t p = source_pos(y, src_h_, dst_h_);
  const auto y0 = static_cast<uint32_t>(p >> 16);
  const auto fy = static_cast<int>((p >> 8) & 255);
  const uint8_t* top = src + ptrdiff_t{src_stride} * y0;
  const uint32_t done = fast_ * kGroup;
  const uint8_t* xs = xs_ + 4 * size_t{done};
  // A row that falls on a source row reads that row alone.
  if (fy == 0 || y0 + 1 >= src_h_) {
#ifdef VARIZ_PLANE_SCALE_AVX2
    if (fast_ != 0) filter_groups_avx2(top, nullptr, out, taps_, fast_, 0);
#endif
    filter_columns_c(top, out + done, xs, fs_ + done, w_ - done);
    return;
  }
  const uint8_t* bottom = top + src_stride;
#ifdef VARIZ_PLANE_SCALE_AVX2
  if (fast_ != 0) filter_groups_avx2(top, bottom, out, taps_, fast_, fy);
#endif
  filter_columns_2d_c(top, bottom, out + done, xs, fs_ + done, w_ - done, fy);
}

void PlaneRows::pair(const uint8_t* const* rows, int second, const int* fy, uint8_t* const* out) const {
#ifdef VARIZ_PLANE_SCALE_AVX2
  if (second == 0) filter_pair_avx2<0>(rows, fy, out, taps_, fast_);
  if (second == 1) filter_pair_avx2<1>(rows, fy, out, taps_, fast_);
  if (second == 2) filter_pair_avx2<2>(rows, fy, out, taps_, fast_);
#endif
  const uint32_t done = fast_ * kGroup;
  const uint8_t* xs = xs_ + 4 * size_t{done};
  for (int k = 0; k < 2; ++k) {
    filter_columns_2d_c(rows[second * k], rows[second * k + 1], out[k] + done, xs, fs_ + done, w_ - done, fy[k]);
  }
}

void PlaneRows::row_pair(const uint8_t* src, int src_stride, uint32_t y, uint8_t* out0, uint8_t* out1) const {
  if (half_ || fast_ == 0) {
    row(src, src_stride, y, out0);
    row(src, src_stride, y + 1, out1);
    return;
  }
  const RowTap a = row_tap(y, src_h_, dst_h_), b = row_tap(y + 1, src_h_, dst_h_);
  // A row on a source row blends in its neighbour at weight 0: any row of
  // the plane does.
  const auto at = [&](uint32_t r) { return src + ptrdiff_t{src_stride} * std::min(r, src_h_ - 1); };
  const int second = static_cast<int>(std::min<uint32_t>(b.y0 - a.y0, 2));
  const uint8_t* rows[4] = {at(a.y0), at(a.y0 + 1), at(b.y0 + (second == 2 ? 0 : 1)), at(b.y0 + 1)};
  if (second == 0) rows[2] = rows[3] = rows[1];
  const int fy[2] = {a.fy, b.fy};
  uint8_t* out[2] = {out0, out1};
  pair(rows, second, fy, out);
}

void PlaneRows::row_of_two(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride, uint32_t y, uint8_t* out_a,
                           uint8_t* out_b) const {
  if (half_ || fast_ == 0) {
    row(a, a_stride, y, out_a);
    row(b, b_stride, y, out_b);
    return;
  }
  const RowTap t = row_tap(y, src_h_, dst_h_);
  const uint32_t y1 = std::min(t.y0 + 1, src_h_ - 1);
  const uint8_t* rows[4] = {a + ptrdiff_t{a_stride} * t.y0, a + ptrdiff_t{a_stride} * y1, b + ptrdiff_t{b_stride} * t.y0,
                            b + ptrdiff_t{b_stride} * y1};
  const int fy[2] = {t.fy, t.fy};
  uint8_t* out[2] = {out_a, out_b};
  pair(rows, 2, fy, out);
}

bool scale_plane_down(const uint8_t* src, int src_stride, uint32_t src_w, uint32_t src_h, uint8_t* dst,
                      int dst_stride, uint32_t dst_w, uint32_t dst_h, PlaneRect out, uint8_t* work) {
  if (out.h == 0 || uint64_t{out.y} + out.h > dst_h) return false;
  PlaneRows rows;
  if (!rows.set_up(src_w, src_h, dst_w, dst_h, out.x, out.w, work)) return false;
  const auto at = [&](uint32_t j) { return dst + ptrdiff_t{dst_stride} * (out.y + j) + out.x; };
  uint32_t j = 0;
  for (; j + 2 <= out.h; j += 2) rows.row_pair(src, src_stride, out.y + j, at(j), at(j + 1));
  if (j < out.h) rows.row(src, src_stride, out.y + j, at(j));
  return true;
}

}  // namespace variz
