#include "kmr_common/compress/compress.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kmr_common/log/log.hpp"

namespace kmr_common {

namespace {

const log::Logger logger{"kmr_common::compress"};

constexpr int kLevel = 3;
// A larger scratch (a one-off big payload) is given back after its call.
constexpr size_t kScratchKeep = size_t{1} << 20;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// The thread's context, or the error that creating it gave (kept for the thread).
struct ThreadCompressor {
  CCtxPtr ctx;
  std::string error;
  ThreadCompressor() {
    ctx.reset(ZSTD_createCCtx());
    if (!ctx) {
      error = "could not allocate a zstd compression context";
      return;
    }
    size_t r = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kLevel);
    if (ZSTD_isError(r)) {
      error = ZSTD_getErrorName(r);
      ctx.reset();
    }
  }
};

}  // namespace

namespace {

// One frame of at most `cap` bytes: its bytes, or empty when it does not fit
// or the compressor fails (`quiet_overflow`: a frame too large is no error).
Bytes compress_into(std::span<const uint8_t> data, size_t cap, bool quiet_overflow) {
  thread_local ThreadCompressor tc;
  if (!tc.ctx) {
    KMR_LOG_DEBUG(logger, "Failed to get compressor: {}", tc.error);
    return {};
  }
  try {
    // The frame goes into the thread's scratch, kept between calls; the
    // result takes only the bytes it needs (a file block would otherwise hold
    // a full-size buffer for a few KiB of frame).
    thread_local UninitVector scratch;
    if (scratch.size() < cap) scratch.resize(cap);
    size_t n = ZSTD_compress2(tc.ctx.get(), scratch.data(), cap, data.data(), data.size());
    if (ZSTD_isError(n)) {
      if (!quiet_overflow || ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall)
        KMR_LOG_DEBUG(logger, "Failed to compress: {}", ZSTD_getErrorName(n));
      n = 0;
    }
    // Sized, then one memcpy: a range construction through the allocator
    // copies byte by byte.
    UninitVector out(n);
    if (n > 0) std::memcpy(out.data(), scratch.data(), n);
    if (scratch.size() > kScratchKeep) UninitVector().swap(scratch);
    if (n == 0) return {};
    return Bytes(std::move(out));
  } catch (const std::bad_alloc&) {
    KMR_LOG_DEBUG(logger, "Failed to compress: out of memory for {} bytes", data.size());
    return {};
  }
}

}  // namespace

Bytes compress(std::span<const uint8_t> data) {
  return compress_into(data, ZSTD_compressBound(data.size()), false);
}

Bytes compress_if_smaller(std::span<const uint8_t> data) {
  if (data.size() < 2) return {};
  return compress_into(data, data.size() - 1, true);
}

Result<Bytes> try_decompress(std::span<const uint8_t> data, size_t limit) {
  limit = std::min(limit, kMaxDecompressedSize);
  DCtxPtr ctx(ZSTD_createDCtx());
  if (!ctx) return make_error("could not allocate a zstd decompression context");
  try {
    std::vector<uint8_t> out;
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    size_t last = 1;  // non-zero: no frame finished yet
    const size_t chunk = ZSTD_DStreamOutSize();
    while (true) {
      // Stop one byte past the cap: that byte proves the output is too large.
      size_t room = limit + 1 - out.size();
      if (room == 0) return make_error(std::string(kDecompressedSizeExceeded));
      size_t old = out.size();
      out.resize(old + std::min(chunk, room));
      ZSTD_outBuffer ob{out.data() + old, out.size() - old, 0};
      size_t in_before = in.pos;
      size_t r = ZSTD_decompressStream(ctx.get(), &ob, &in);
      out.resize(old + ob.pos);
      if (ZSTD_isError(r)) return make_error("corrupt zstd data");
      // A call that moved nothing (after a frame ended exactly at a buffer
      // edge) reports what a next frame would need; only progress counts.
      if (ob.pos > 0 || in.pos > in_before) last = r;
      if (out.size() > limit) return make_error(std::string(kDecompressedSizeExceeded));
      // Done when all input is used and the decoder holds nothing back.
      if (in.pos == in.size && ob.pos < ob.size) break;
    }
    if (last != 0 || data.empty()) return make_error("truncated zstd data");
    return Bytes(std::move(out));
  } catch (const std::bad_alloc&) {
    return make_error("out of memory while decompressing");
  }
}

Bytes decompress(std::span<const uint8_t> data) {
  auto r = try_decompress(data);
  if (!r.ok()) return {};
  return std::move(r).value();
}

}  // namespace kmr_common
