#include "base/fs/read_ahead.hpp"

#include <fcntl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "base/fs/rules.hpp"
#include "kmr_common/transport/co_try.hpp"

namespace base::fs {

namespace asio = boost::asio;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::Result;

Result<BlockRead> read_block(LocalStream& stream, bool try_compress, const CompressBlock& compress) {
  BlockRead r;
  KMR_TRY_ASSIGN(r.frame, new_block_frame(kFileBlockSize));
  const std::span<uint8_t> raw(r.frame.data() + kBlockDataAt, kFileBlockSize);
  size_t filled = 0;
  while (filled < raw.size()) {
    KMR_TRY_ASSIGN(size_t n, read_some(stream, raw.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  r.raw_size = filled;
  r.size = filled;
  if (filled > 0 && try_compress) {
    const Bytes c = compress(raw.first(filled));
    // An empty result is the compressor's failure, never the block's content.
    if (!c.empty() && c.size() < filled) {
      std::memcpy(raw.data(), c.data(), c.size());
      r.size = c.size();
      r.compressed = true;
    }
  }
  return r;
}

ReadAhead::ReadAhead(Fd own, bool try_compress, CompressBlock compress)
    : stream_(FileStream(std::move(own))), try_compress_(try_compress), compress_(std::move(compress)) {}

Result<std::shared_ptr<ReadAhead>> ReadAhead::open(int fd, bool try_compress, CompressBlock compress) {
  Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return make_error(errno_text(errno));
  return std::shared_ptr<ReadAhead>(new ReadAhead(std::move(own), try_compress, std::move(compress)));
}

void ReadAhead::fill(BlockingPool& pool) {
  {
    std::lock_guard lock(mu_);
    if (running_ || ended_ || stopped_ || ready_.size() > kReadAheadRefill) return;
    running_ = true;
  }
  // The task holds the ReadAhead, never the job: a stopped one finishes here.
  pool.post([self = shared_from_this()] { self->run(); });
}

void ReadAhead::run() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        running_ = false;
        return;
      }
    }
    Result<BlockRead> r = make_error("background task failed");
    const bool probe = compress_losses_ < kCompressLossesToSkip || compress_skipped_ + 1 >= kCompressProbeEvery;
    const bool attempt = try_compress_ && probe;
    try {
      r = read_block(stream_, attempt, compress_);
    } catch (...) {
    }
    if (try_compress_ && !attempt) {
      ++compress_skipped_;
    } else if (attempt && r.ok() && r->raw_size > 0) {
      compress_losses_ = r->compressed ? 0 : compress_losses_ + 1;
      compress_skipped_ = 0;
    }
    std::unique_ptr<Waiter> waiter;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        if (!r.ok() || r->raw_size == 0) ended_ = true;
        ready_.push_back(std::move(r));
      }
      waiter = std::move(waiter_);
      more = !stopped_ && !ended_ && ready_.size() < kReadAheadBlocks;
      if (!more) running_ = false;
    }
    if (waiter) waiter->wake();
    if (!more) return;
  }
}

void ReadAhead::stop() {
  std::unique_ptr<Waiter> waiter;
  std::deque<Result<BlockRead>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(ready_);
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->wake();
}

asio::awaitable<Result<BlockRead>> ReadAhead::take(BlockingPool& pool) {
  fill(pool);
  // One wait: a woken take reads whatever is there, or the stop.
  const auto ready = [this] { return !ready_.empty() || !running_ || stopped_; };
  co_await park_unless(mu_, waiter_, ready);
  co_return take_ready(pool);
}

Result<BlockRead> ReadAhead::take_ready(BlockingPool& pool) {
  Result<BlockRead> r = make_error("file read stopped");
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && !ready_.empty()) {
      r = std::move(ready_.front());
      ready_.pop_front();
    }
  }
  fill(pool);
  return r;
}

}  // namespace base::fs
