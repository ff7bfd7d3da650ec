// Rewrites the picture size in the sequence parameter sets of an Annex B
// access unit, so a test can declare any size without encoding a picture of
// it: the fields before the size are copied, the size is written anew, the
// rest of the set is copied bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sps_rewrite {

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& b) : b_(b) {}
  bool ok() const { return pos_ <= b_.size() * 8; }
  size_t pos() const { return pos_; }
  uint32_t bit() {
    if (pos_ >= b_.size() * 8) {
      pos_ = b_.size() * 8 + 1;
      return 0;
    }
    const uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return v;
  }
  uint64_t bits(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint64_t ue() {
    int zeros = 0;
    while (ok() && bit() == 0 && zeros < 32) ++zeros;
    return ((uint64_t{1} << zeros) - 1) + bits(zeros);
  }
  int64_t se() {
    const uint64_t k = ue();
    return k & 1 ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

class BitWriter {
 public:
  void bit(uint32_t v) {
    if (n_ % 8 == 0) out.push_back(0);
    if (v) out.back() |= static_cast<uint8_t>(0x80u >> (n_ % 8));
    ++n_;
  }
  void bits(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(static_cast<uint32_t>((v >> i) & 1));
  }
  void ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  bool aligned() const { return n_ % 8 == 0; }
  std::vector<uint8_t> out;

 private:
  size_t n_ = 0;
};

inline std::vector<uint8_t> unescape(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

inline std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// Copies the bits from r's position up to the stop bit, then ends the RBSP.
inline void copy_tail(BitReader& r, const std::vector<uint8_t>& rbsp, BitWriter& w) {
  size_t last = rbsp.size() * 8;
  while (last > 0 && !((rbsp[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1)) --last;
  // last - 1 is the stop bit.
  while (r.pos() + 1 < last) w.bit(r.bit());
  w.bit(1);
  while (!w.aligned()) w.bit(0);
}

// H.264 SPS RBSP (after the one-byte NAL header) with a new size in macroblocks.
inline std::optional<std::vector<uint8_t>> h264_sps(const std::vector<uint8_t>& rbsp, uint32_t mbs_w,
                                                    uint32_t mbs_h) {
  BitReader r(rbsp);
  BitWriter w;
  const uint64_t profile = r.bits(8);
  w.bits(profile, 8);
  w.bits(r.bits(16), 16);  // constraint flags, level
  w.ue(r.ue());            // sps id
  static const uint64_t high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  bool is_high = false;
  for (uint64_t p : high) is_high = is_high || p == profile;
  if (is_high) {
    const uint64_t chroma = r.ue();
    w.ue(chroma);
    if (chroma == 3) w.bit(r.bit());
    w.ue(r.ue());
    w.ue(r.ue());
    w.bit(r.bit());
    const uint32_t scaling = r.bit();
    if (scaling) return std::nullopt;
    w.bit(scaling);
  }
  w.ue(r.ue());  // log2_max_frame_num_minus4
  const uint64_t poc = r.ue();
  w.ue(poc);
  if (poc == 0) w.ue(r.ue());
  if (poc == 1) return std::nullopt;
  w.ue(r.ue());   // max_num_ref_frames
  w.bit(r.bit());  // gaps
  (void)r.ue();
  (void)r.ue();
  w.ue(mbs_w - 1);
  w.ue(mbs_h - 1);
  copy_tail(r, rbsp, w);
  if (!r.ok()) return std::nullopt;
  return w.out;
}

// H.265 SPS RBSP (after the two-byte NAL header) with a new size in luma samples.
inline std::optional<std::vector<uint8_t>> h265_sps(const std::vector<uint8_t>& rbsp, uint32_t width,
                                                    uint32_t height) {
  BitReader r(rbsp);
  BitWriter w;
  w.bits(r.bits(4), 4);
  const uint64_t sub = r.bits(3);
  w.bits(sub, 3);
  w.bit(r.bit());
  for (int i = 0; i < 96; ++i) w.bit(r.bit());  // general profile, tier and level
  std::vector<std::pair<uint32_t, uint32_t>> present;
  for (uint64_t i = 0; i < sub; ++i) {
    const uint32_t p = r.bit(), l = r.bit();
    w.bit(p);
    w.bit(l);
    present.emplace_back(p, l);
  }
  if (sub > 0)
    for (uint64_t i = sub; i < 8; ++i) w.bits(r.bits(2), 2);
  for (auto [p, l] : present) {
    for (int i = 0; p && i < 88; ++i) w.bit(r.bit());
    for (int i = 0; l && i < 8; ++i) w.bit(r.bit());
  }
  w.ue(r.ue());  // sps id
  const uint64_t chroma = r.ue();
  w.ue(chroma);
  if (chroma == 3) w.bit(r.bit());
  (void)r.ue();
  (void)r.ue();
  w.ue(width);
  w.ue(height);
  copy_tail(r, rbsp, w);
  if (!r.ok()) return std::nullopt;
  return w.out;
}

// The access unit with every SPS rewritten to width x height (H.264 rounds up
// to whole macroblocks); nothing when the unit holds no SPS it can rewrite.
inline std::optional<std::vector<uint8_t>> with_size(const std::vector<uint8_t>& au, bool hevc, uint32_t width,
                                                     uint32_t height) {
  // NAL units begin after 00 00 01 start codes.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
  std::vector<uint8_t> out;
  bool rewritten = false;
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : au.size();
    while (n + 1 < starts.size() && end > starts[n] && au[end - 1] == 0) --end;  // 4-byte start codes
    const size_t hdr = hevc ? 2 : 1;
    const size_t b = starts[n];
    if (end <= b + hdr) return std::nullopt;
    const int type = hevc ? (au[b] >> 1) & 0x3f : au[b] & 0x1f;
    out.insert(out.end(), {0, 0, 0, 1});
    if (type == (hevc ? 33 : 7)) {
      auto rbsp = unescape(au.data() + b + hdr, end - b - hdr);
      auto sps = hevc ? h265_sps(rbsp, width, height) : h264_sps(rbsp, (width + 15) / 16, (height + 15) / 16);
      if (!sps) return std::nullopt;
      out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(b), au.begin() + static_cast<std::ptrdiff_t>(b + hdr));
      auto esc = escape(*sps);
      out.insert(out.end(), esc.begin(), esc.end());
      rewritten = true;
    } else {
      out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(b), au.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  if (!rewritten) return std::nullopt;
  return out;
}

}  // namespace sps_rewrite
