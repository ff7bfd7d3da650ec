#include "kmr_common/compress/compress.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace kmr_common {
namespace {

// A small zstd stream that expands to n zero bytes, made without holding n bytes.
std::vector<uint8_t> zeros_frame(size_t n) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setPledgedSrcSize(c.get(), n);
  std::vector<uint8_t> chunk(1 << 20), out, buf(ZSTD_CStreamOutSize());
  size_t left = n;
  while (true) {
    size_t take = std::min(left, chunk.size());
    left -= take;
    ZSTD_inBuffer in{chunk.data(), take, 0};
    auto mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    size_t rem;
    do {
      ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
      rem = ZSTD_compressStream2(c.get(), &ob, &in, mode);
      EXPECT_FALSE(ZSTD_isError(rem));
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(ob.pos));
    } while (mode == ZSTD_e_end ? rem != 0 : in.pos < in.size);
    if (left == 0) break;
  }
  return out;
}

TEST(Compress, RoundTrips) {
  std::mt19937 rng(1);
  std::vector<uint8_t> text(100000);
  for (auto& b : text) b = static_cast<uint8_t>("abcdefgh"[rng() % 8]);
  std::vector<uint8_t> noise(3 << 20);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  // 1 MiB ends exactly on an output buffer edge of the decoder; the calls
  // share the thread's scratch, growing, dropped after the large noise, and
  // small again.
  for (const auto& data : {std::vector<uint8_t>{}, std::vector<uint8_t>{42}, text, std::vector<uint8_t>(1 << 20), noise,
                           text, std::vector<uint8_t>{7}}) {
    auto z = compress(data);
    ASSERT_FALSE(z.empty()) << "even empty input gives a frame";
    EXPECT_EQ(decompress(z.span()).to_vector(), data);
  }
  EXPECT_LT(compress(text).size(), text.size() / 2);
}

// Only a frame shorter than the data comes back; the same scratch serves
// calls that fit and calls that overflow, in any order.
TEST(Compress, IfSmallerGivesOnlyAShorterFrame) {
  std::mt19937 rng(3);
  std::vector<uint8_t> text(131072);
  for (auto& b : text) b = static_cast<uint8_t>("abcdefgh"[rng() % 8]);
  std::vector<uint8_t> noise(131072);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  struct Case {
    const std::vector<uint8_t>* data;
    bool smaller;
  };
  const std::vector<uint8_t> none, one{42}, zeros(1 << 20);
  for (const Case& c : {Case{&text, true}, Case{&noise, false}, Case{&zeros, true}, Case{&none, false},
                        Case{&one, false}, Case{&noise, false}, Case{&text, true}}) {
    auto z = compress_if_smaller(*c.data);
    EXPECT_EQ(!z.empty(), c.smaller) << c.data->size();
    if (z.empty()) continue;
    EXPECT_LT(z.size(), c.data->size());
    EXPECT_EQ(decompress(z.span()).to_vector(), *c.data);
  }
}

TEST(Compress, EachThreadHasItsOwnContext) {
  std::vector<uint8_t> data(50000, 'q');
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (decompress(compress(data).span()).to_vector() == data) ++good;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 80);
}

TEST(Compress, CapIsExactlyTwoHundredFiftySixMiB) {
  auto at_cap = decompress(zeros_frame(kMaxDecompressedSize));
  EXPECT_EQ(at_cap.size(), kMaxDecompressedSize);
  auto bomb = zeros_frame(kMaxDecompressedSize + 1);
  EXPECT_TRUE(decompress(bomb).empty());
  auto r = try_decompress(bomb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "decompressed size exceeds the limit");
}

TEST(Compress, GarbageAndCutFramesFail) {
  std::mt19937 rng(2);
  std::vector<uint8_t> noise(1000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  auto good = compress(std::vector<uint8_t>(5000, 'z'));
  auto cut = good.slice(0, good.size() - 3);
  for (const auto& bad : {Bytes(noise), cut, Bytes()}) {
    EXPECT_TRUE(decompress(bad.span()).empty());
    EXPECT_FALSE(try_decompress(bad.span()).ok()) << "failure is reported, not taken as empty data";
  }
  // A valid frame of nothing is data: empty, and reported as success.
  auto empty = try_decompress(compress({}).span());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kmr_common
