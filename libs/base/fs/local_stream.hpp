// The open local stream of a transfer job's current file: an owned file
// descriptor, or an in-memory buffer with a 64-bit position. Dropping it
// closes what it holds.
//
// Blocking calls; the jobs run them on their BlockingPool. One owner (the job).
// A file being sent also holds its read-ahead (read_ahead.hpp), a file being
// received its write-behind (write_behind.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace base::fs {

// An owned descriptor, closed on drop.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Owns the worker of the file being moved: dropping or replacing the handle
// calls the worker's stop(). Defined where both workers are complete
// (local_stream.cpp), for ReadAhead and WriteBehind only.
template <class Worker>
class StopOnDrop {
 public:
  StopOnDrop() = default;
  explicit StopOnDrop(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}
  StopOnDrop(StopOnDrop&& o) noexcept = default;
  StopOnDrop& operator=(StopOnDrop&& o) noexcept;
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop();
  Worker* get() const { return worker_.get(); }
  const std::shared_ptr<Worker>& shared() const { return worker_; }

 private:
  std::shared_ptr<Worker> worker_;
};

class ReadAhead;
class WriteBehind;

// The reads of a file being sent: stopping them means blocks read from one
// position never follow another.
using ReadAheadHandle = StopOnDrop<ReadAhead>;
// The writes of a file being received: stopping them drops the blocks not yet
// written and waits for the one being written.
using WriteBehindHandle = StopOnDrop<WriteBehind>;

extern template class StopOnDrop<ReadAhead>;
extern template class StopOnDrop<WriteBehind>;

struct FileStream {
  explicit FileStream(Fd f) : fd(std::move(f)) {}
  Fd fd;
  ReadAheadHandle ahead;    // a read job's blocks after the one being sent
  WriteBehindHandle behind;  // a write job's blocks before the one received
};

struct MemoryStream {
  std::vector<uint8_t> data;
  uint64_t pos = 0;
};

using LocalStream = std::variant<FileStream, MemoryStream>;

// Reads up to out.size() bytes at the stream's position; 0 at the end.
kmr_common::Result<size_t> read_some(LocalStream& s, std::span<uint8_t> out);
// Writes every byte; a write that accepts nothing is "write zero".
kmr_common::Status write_all(LocalStream& s, std::span<const uint8_t> bytes);
kmr_common::Status write_all_fd(int fd, std::span<const uint8_t> bytes);

// The system's text for errno.
std::string errno_text(int e);

}  // namespace base::fs
