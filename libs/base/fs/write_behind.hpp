// WriteBehind: the decoded blocks of a file being downloaded, written on the
// job's BlockingPool while the holder receives the next ones, so the file
// write overlaps the receive. Blocks land in the order they came,
// one at a time, so the staging file only ever holds a prefix of the data.
//
// Lifecycle: the write side makes one at a file's first block and hands it to
// the file's FileStream (WriteBehindHandle). Finishing a file drains it first;
// dropping or replacing the stream (a cancelled, failed or removed job, a
// skipped file) drops the blocks not yet written and waits for the one being
// written, so nothing is written after the job let go of the file.
//
// Threading: push() and flush() from the job holder's task only, as every job
// step; drain() and stop() from any thread. The writes run on the pool, or on
// the thread that drains. The first failure ends the writes: the blocks after
// it are dropped, and every later call gives that failure.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/fs/blocking_pool.hpp"
#include "base/fs/local_stream.hpp"
#include "base/fs/parked_handler.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace base::fs {

// Four decoded blocks (512 KiB at most) keep the disk busy across a receive
// that is briefly faster or slower than a write; a sender faster than the
// disk is held back by the receive waiting for room, never by memory.
inline constexpr size_t kWriteBehindBlocks = 4;

// Writes every byte at the descriptor's position. Blocking.
using WriteFileBlock = std::function<kmr_common::Status(int fd, std::span<const uint8_t>)>;


class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
 public:
  // Writes to the file open on fd at its current position, through a
  // duplicate of the descriptor (sharing its position).
  static kmr_common::Result<std::shared_ptr<WriteBehind>> open(int fd, WriteFileBlock write);
  ~WriteBehind();

  // Queues a block's decoded bytes; waits while kWriteBehindBlocks are queued
  // or being written. After a failure, that failure.
  boost::asio::awaitable<kmr_common::Status> push(BlockingPool& pool, kmr_common::Bytes data);
  // Waits until every queued block is written; the failure if one failed.
  boost::asio::awaitable<kmr_common::Status> flush();
  // As flush(), blocking: writes what is queued on the calling thread, or
  // waits for the write the pool is doing.
  kmr_common::Status drain();
  // Drops the queued blocks and writes no more; waits for a running write.
  void stop();
  // The file bytes written since the last call.
  uint64_t take_written();

 private:
  using Waiter = ParkedHandler;
  WriteBehind(Fd own, WriteFileBlock write);
  void write_queued();  // with writing_ claimed; returns with it released
  void wake_locked(std::unique_ptr<Waiter>& out);

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<kmr_common::Bytes> queue_;
  size_t pending_ = 0;  // queue_ and the block being written
  bool writing_ = false;     // a thread is writing the queue
  bool posted_ = false;      // a pool task is on its way
  bool stopped_ = false;
  std::optional<std::string> failure_;
  uint64_t written_ = 0;
  std::unique_ptr<Waiter> waiter_;
  const Fd fd_;
  const WriteFileBlock write_;
};

}  // namespace base::fs
