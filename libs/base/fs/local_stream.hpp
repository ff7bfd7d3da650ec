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

class ReadAhead;

// Owns the ReadAhead of a file being sent: dropping or replacing it stops
// the reads, so blocks read from one position never follow another.
class ReadAheadHandle {
 public:
  ReadAheadHandle() = default;
  explicit ReadAheadHandle(std::shared_ptr<ReadAhead> ahead);
  ReadAheadHandle(ReadAheadHandle&& o) noexcept = default;
  ReadAheadHandle& operator=(ReadAheadHandle&& o) noexcept;
  ReadAheadHandle(const ReadAheadHandle&) = delete;
  ReadAheadHandle& operator=(const ReadAheadHandle&) = delete;
  ~ReadAheadHandle();
  const std::shared_ptr<ReadAhead>& get() const { return ahead_; }

 private:
  std::shared_ptr<ReadAhead> ahead_;
};

class WriteBehind;

// Owns the WriteBehind of a file being received: dropping or replacing it
// drops the blocks not yet written and waits for the one being written.
class WriteBehindHandle {
 public:
  WriteBehindHandle() = default;
  explicit WriteBehindHandle(std::shared_ptr<WriteBehind> behind);
  WriteBehindHandle(WriteBehindHandle&& o) noexcept = default;
  WriteBehindHandle& operator=(WriteBehindHandle&& o) noexcept;
  WriteBehindHandle(const WriteBehindHandle&) = delete;
  WriteBehindHandle& operator=(const WriteBehindHandle&) = delete;
  ~WriteBehindHandle();
  WriteBehind* get() const { return behind_.get(); }

 private:
  std::shared_ptr<WriteBehind> behind_;
};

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
