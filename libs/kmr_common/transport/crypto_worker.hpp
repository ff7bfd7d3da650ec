// CryptoWorker: a thread that seals (and writes what the socket takes at
// once) and opens a stream's large frames, so the stream's own thread seals,
// writes or reads in the meantime.
//
// Lifecycle: owned by one FramedStream, made at its first large keyed frame.
// The destructor lets the jobs already started finish, then joins the thread.
//
// Threading: start(), run_alongside(), run_beside(), busy(), CryptoJob::wait()
// and CryptoJob::block() are called on the stream's thread; the work runs on the
// worker, in the order started, and must touch nothing the stream's thread
// uses until the job is done.
// CryptoJob::wait() resumes on the stream's runtime, which must outlive the job.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kmr_common {

// How long each side waits busily for the other before it sleeps: the
// worker for its next job, the caller of run_alongside() for its job's end.
struct CryptoSpin {
  std::chrono::microseconds worker{0};
  std::chrono::microseconds caller{0};
};
// The streams' hand-off: both sides sleep at once. Where threads outnumber
// cores a spinner loses the scheduler's preference for a waking thread and
// the hand-off stalls for whole time slices (64 KiB frames opened 15-30
// times slower); on a quiet machine spinning gains at most a sixth at
// 64 KiB and nothing at 1 MiB, for up to twice the CPU per byte
// (bench/transport/handoff_bench.cpp).
inline constexpr CryptoSpin kCryptoSleeping{};
// The earlier hand-off, kept for the bench that weighs the two: spins for
// about the sealing of a 64 KiB frame on the worker and the opening of a
// 4 MiB frame in the caller.
inline constexpr CryptoSpin kCryptoSpinning{std::chrono::microseconds(300), std::chrono::microseconds(5000)};

class CryptoJob {
 public:
  explicit CryptoJob(const boost::asio::any_io_executor& ex) : wake_(ex) {}
  bool done() const { return done_.load(std::memory_order_acquire); }
  // The stream's thread has heard that the work is over; done() follows
  // within microseconds (block() then returns at once).
  bool woken() const { return woken_; }
  // Resumes once woken, or early when the awaiting operation is cancelled;
  // the job goes on either way.
  boost::asio::awaitable<void> wait();
  // Blocks until the job is done: a cancelled caller still may not release
  // what the job works on.
  void block();

 private:
  friend class CryptoWorker;
  void finish();

  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // The stream's thread only. The worker posts the wake-up before it marks
  // the job done, so nothing is posted to a runtime its owner has gone on
  // to destroy after block().
  boost::asio::steady_timer wake_;
  bool woken_ = false;
};

class CryptoWorker {
 public:
  explicit CryptoWorker(CryptoSpin spin = kCryptoSleeping);
  ~CryptoWorker();
  CryptoWorker(const CryptoWorker&) = delete;
  CryptoWorker& operator=(const CryptoWorker&) = delete;

  // Runs `work` on the worker after the jobs started before it; `ex` is the
  // stream's executor, where waiters are woken.
  std::shared_ptr<CryptoJob> start(const boost::asio::any_io_executor& ex, std::function<void()> work);
  // Runs `work` on the worker after the jobs started before it and returns
  // once it is done. Meanwhile the calling thread calls `read_now` once, then
  // again whenever `fd` (none when negative) is readable, and otherwise
  // sleeps in poll() on the worker and on fd (after its spin, if any); read_now
  // reads without blocking and answers whether it wants more. No wake-up
  // goes through a runtime: the caller keeps its thread.
  void run_alongside(std::function<void()> work, int fd, const std::function<bool()>& read_now);
  // Runs `work` on the worker after the jobs started before it while the
  // calling coroutine's thread goes on with its runtime: for byte streams
  // whose bytes move on that runtime (KCP), not through a socket of their
  // own. Returns once the work is done, also when the wait is cancelled; a
  // coroutine destroyed while it waits blocks until then. `work` may
  // therefore use the caller's buffers.
  boost::asio::awaitable<void> run_beside(std::function<void()> work);
  // Some job is queued or running.
  bool busy() const { return unfinished_.load(std::memory_order_acquire) > 0; }
  // Some job waits for the worker to get to it.
  bool backlogged() const { return waiting() > 0; }
  // Jobs waiting for the worker to get to them.
  size_t waiting() const { return queued_.load(std::memory_order_acquire); }

 private:
  void loop();

  const CryptoSpin spin_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::atomic<size_t> queued_{0};  // jobs_.size(), read without the lock
  std::atomic<size_t> unfinished_{0};  // queued or running
  // Signalled by the worker when a job of run_alongside() is done.
  int done_fd_ = -1;
  std::thread thread_;
};

}  // namespace kmr_common
