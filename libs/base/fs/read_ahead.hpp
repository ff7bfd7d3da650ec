// ReadAhead: the next blocks of a file being sent, read and compressed on the
// job's BlockingPool while the holder sends the block before them, so reading
// overlaps sending. Blocks come out in file order with the bytes reading them
// one at a time gives, errors and the end of the file included, each in its
// place.
//
// Lifecycle: the read side makes one at a file's first block and hands it to
// the file's FileStream (ReadAheadHandle); dropping or replacing the stream
// (end of file, a failed read, a new resume position, a cancelled or removed
// job) stops it. A read already running finishes on the ReadAhead's own copy
// of the descriptor, touching nothing of the job, and its block is dropped.
//
// Threading: take() from the job holder's task only, as every job step; the
// reads run on the pool, one at a time per file. Besides the block the holder
// sends, at most kReadAheadBlocks are held (read, or being read).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/fs/block_frame.hpp"
#include "base/fs/blocking_pool.hpp"
#include "base/fs/local_stream.hpp"
#include "base/fs/parked_handler.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace base::fs {

// Four, read two at a time: one block ready while the next are read keeps
// the sender busy when a read and compression take about as long as a send,
// and each hand-off to the pool (a thread woken) reads two blocks instead of
// one; more would only hold memory (one block and its compressed copy at
// most, ~256 KiB each).
inline constexpr size_t kReadAheadBlocks = 4;
// The pool is handed the next reads once no more than this many are held.
inline constexpr size_t kReadAheadRefill = 2;
// A file whose blocks in a row this many times came out no smaller (noise,
// media, an archive by another name) is compressed only on every
// kCompressProbeEvery-th block after: compressing what never shrinks cost
// the sender about a sixth of its time per byte. A probe that shrinks goes
// back to trying every block.
inline constexpr int kCompressLossesToSkip = 2;
inline constexpr int kCompressProbeEvery = 32;

// Compresses a block's bytes; an empty result is the compressor's failure.
using CompressBlock = std::function<kmr_common::Bytes(std::span<const uint8_t>)>;

struct BlockRead {
  // What the block carries lies at kBlockDataAt of its frame buffer (size
  // bytes), where the read put it: its message is built around it there.
  kmr_common::UninitVector frame;
  size_t size = 0;
  size_t raw_size = 0;  // the file bytes it stands for; 0 at the end
  bool compressed = false;
  std::span<const uint8_t> data() const { return {frame.data() + kBlockDataAt, size}; }
};

// Reads one block (kFileBlockSize bytes, fewer only at the end) straight into
// its frame buffer and, when try_compress, carries it compressed if that is
// smaller. Blocking.
kmr_common::Result<BlockRead> read_block(LocalStream& stream, bool try_compress, const CompressBlock& compress);

class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  // Reads the file open on fd from its current position, through a duplicate
  // of the descriptor (sharing its position).
  static kmr_common::Result<std::shared_ptr<ReadAhead>> open(int fd, bool try_compress, CompressBlock compress);

  // The next block of the file; waits for its read. Reads of the blocks after
  // it start on the pool as room allows. After stop(): "file read stopped".
  boost::asio::awaitable<kmr_common::Result<BlockRead>> take(BlockingPool& pool);
  // Drops the held blocks and reads no more; a running read finishes alone.
  // Wakes a waiting take().
  void stop();


 private:
  using Waiter = ParkedHandler;
  ReadAhead(Fd own, bool try_compress, CompressBlock compress);
  void fill(BlockingPool& pool);
  // The first held block (or the stop), and the reads after it started.
  // Outside take()'s frame: GCC 12 takes a block destroyed there for a
  // pointer into the frame.
  kmr_common::Result<BlockRead> take_ready(BlockingPool& pool);
  void run();  // on a pool thread

  std::mutex mu_;
  std::deque<kmr_common::Result<BlockRead>> ready_;
  bool running_ = false;  // a pool task is reading
  bool ended_ = false;    // the end or an error is in ready_: nothing follows it
  bool stopped_ = false;
  std::unique_ptr<Waiter> waiter_;
  // Used only by the running pool task.
  LocalStream stream_;
  const bool try_compress_;
  const CompressBlock compress_;
  int compress_losses_ = 0;  // blocks in a row that compression did not shrink
  int compress_skipped_ = 0;  // blocks sent untried since the last probe
};

}  // namespace base::fs
