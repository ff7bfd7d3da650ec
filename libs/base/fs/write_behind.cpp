#include "base/fs/write_behind.hpp"

#include <fcntl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>


namespace base::fs {

namespace asio = boost::asio;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

WriteBehind::WriteBehind(Fd own, WriteFileBlock write) : fd_(std::move(own)), write_(std::move(write)) {}

WriteBehind::~WriteBehind() = default;

Result<std::shared_ptr<WriteBehind>> WriteBehind::open(int fd, WriteFileBlock write) {
  Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return make_error(errno_text(errno));
  return std::shared_ptr<WriteBehind>(new WriteBehind(std::move(own), std::move(write)));
}

void WriteBehind::wake_locked(std::unique_ptr<Waiter>& out) { out = std::move(waiter_); }

void WriteBehind::write_queued() {
  for (;;) {
    kmr_common::Bytes block;
    {
      std::unique_lock lock(mu_);
      if (stopped_ || failure_ || queue_.empty()) {
        writing_ = false;
        std::unique_ptr<Waiter> waiter;
        wake_locked(waiter);
        lock.unlock();
        idle_.notify_all();
        if (waiter) waiter->wake();
        return;
      }
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    Status r = make_error("background task failed");
    try {
      r = write_(fd_.get(), block.span());
    } catch (...) {
    }
    const size_t file_bytes = block.size();
    block = kmr_common::Bytes();
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      pending_ -= 1;
      if (r.ok()) {
        written_ += file_bytes;
      } else {
        // Nothing after a failed block may land in the file.
        failure_ = r.error();
        queue_.clear();
        pending_ = 0;
      }
      wake_locked(waiter);
    }
    if (waiter) waiter->wake();
  }
}

asio::awaitable<Status> WriteBehind::push(BlockingPool& pool, kmr_common::Bytes data) {
  for (;;) {
    const auto room = [this] { return failure_ || stopped_ || pending_ < kWriteBehindBlocks; };
    if (co_await park_unless(mu_, waiter_, room)) break;
  }
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (failure_) co_return make_error(*failure_);
    if (stopped_) co_return make_error("file write stopped");
    queue_.push_back(std::move(data));
    pending_ += 1;
    if (!writing_ && !posted_) post = posted_ = true;
  }
  if (post) {
    // The task holds the WriteBehind, never the job.
    pool.post([self = shared_from_this()] {
      {
        std::lock_guard lock(self->mu_);
        self->posted_ = false;
        if (self->writing_) return;
        self->writing_ = true;
      }
      self->write_queued();
    });
  }
  co_return Status{};
}

asio::awaitable<Status> WriteBehind::flush() {
  for (;;) {
    const auto done = [this] { return failure_ || stopped_ || pending_ == 0; };
    if (co_await park_unless(mu_, waiter_, done)) break;
  }
  std::lock_guard lock(mu_);
  if (failure_) co_return make_error(*failure_);
  if (stopped_) co_return make_error("file write stopped");
  co_return Status{};
}

Status WriteBehind::drain() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (failure_) return make_error(*failure_);
    if (stopped_) return make_error("file write stopped");
    if (queue_.empty() && !writing_) return {};
    if (!writing_) {
      writing_ = true;
      lock.unlock();
      write_queued();
      lock.lock();
      continue;
    }
    idle_.wait(lock);
  }
}

void WriteBehind::stop() {
  std::unique_ptr<Waiter> waiter;
  std::deque<kmr_common::Bytes> dropped;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    pending_ = writing_ ? 1 : 0;
    idle_.wait(lock, [this] { return !writing_; });
    pending_ = 0;
    wake_locked(waiter);
  }
  if (waiter) waiter->wake();
}

uint64_t WriteBehind::take_written() {
  std::lock_guard lock(mu_);
  return std::exchange(written_, 0);
}

}  // namespace base::fs
