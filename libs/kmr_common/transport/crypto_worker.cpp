#include "kmr_common/transport/crypto_worker.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace kmr_common {

namespace asio = boost::asio;

namespace {
// A few microseconds of waiting that leave the core's other thread (and the
// memory bus) alone, and then the core itself to any thread that waits for
// it: where threads outnumber cores, a spinner would take the time of the
// very thread it waits on.
void relax() {
  for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  ::sched_yield();
}
}  // namespace

asio::awaitable<void> CryptoJob::wait() {
  if (woken_) co_return;
  wake_.expires_at(asio::steady_timer::time_point::max());
  // Ends when the worker's wake-up cancels it, or when the waiting operation
  // is cancelled.
  co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void CryptoJob::block() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done(); });
}

void CryptoJob::finish() {
  {
    std::lock_guard lock(mu_);
    done_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

CryptoWorker::CryptoWorker(CryptoSpin spin) : spin_(spin) {
  done_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (done_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "kmr-crypto");  // named for top, and for the tests that watch it sleep
      loop();
    });
  } catch (...) {
    ::close(done_fd_);
    throw;
  }
}

CryptoWorker::~CryptoWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  ::close(done_fd_);
}

std::shared_ptr<CryptoJob> CryptoWorker::start(const asio::any_io_executor& ex, std::function<void()> work) {
  auto job = std::make_shared<CryptoJob>(ex);
  {
    std::lock_guard lock(mu_);
    jobs_.push_back([job, work = std::move(work)]() mutable {
      work();
      // The timer belongs to the stream's thread: it is woken there, and the
      // worker's hold on the job ends there too, so the job (and its timer)
      // is never destroyed on the worker.
      const auto home = job->wake_.get_executor();
      asio::post(home, [job] {
        job->woken_ = true;
        job->wake_.cancel();
      });
      job->finish();
      asio::post(home, [last = std::move(job)] {});
    });
    queued_.fetch_add(1, std::memory_order_release);
    unfinished_.fetch_add(1, std::memory_order_release);
  }
  cv_.notify_one();
  return job;
}

namespace {
// The job of one run_alongside(), known again by its caller's `done`.
struct AlongsideJob {
  std::atomic<bool>* done;
  int efd;
  std::function<void()> work;
  void operator()() const {
    work();
    // Signalled before `done` is set, so the signal is never left over for
    // the next job once the caller has seen it done; nothing of the
    // caller's is touched after `done`.
    const uint64_t one = 1;
    while (::write(efd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    done->store(true, std::memory_order_release);
  }
};
}  // namespace

void CryptoWorker::run_alongside(std::function<void()> work, int fd, const std::function<bool()>& read_now) {
  std::atomic<bool> done{false};
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(AlongsideJob{&done, done_fd_, std::move(work)});
    queued_.fetch_add(1, std::memory_order_release);
    unfinished_.fetch_add(1, std::memory_order_release);
  }
  cv_.notify_one();
  // The job back out of the queue when the worker has not got to it.
  const auto take_back = [&]() -> std::function<void()> {
    std::lock_guard lock(mu_);
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      const auto* job = it->target<AlongsideJob>();
      if (job == nullptr || job->done != &done) continue;
      std::function<void()> mine = std::move(*it);
      jobs_.erase(std::next(it).base());
      queued_.fetch_sub(1, std::memory_order_release);
      return mine;
    }
    return {};
  };
  bool reading = true;
  const auto spin_until = std::chrono::steady_clock::now() + spin_.caller;
  for (;;) {
    if (reading) reading = read_now();
    if (done.load(std::memory_order_acquire)) break;
    // What had come is read and the worker has still not started the job:
    // on a busy machine its wake-up takes longer than the work, so this
    // thread does it instead of sleeping until the worker runs.
    if (queued_.load(std::memory_order_acquire) > 0) {
      if (std::function<void()> mine = take_back()) {
        mine();
        unfinished_.fetch_sub(1, std::memory_order_release);
        continue;
      }
    }
    if (spin_.caller.count() > 0 && std::chrono::steady_clock::now() < spin_until) {
      relax();
      continue;
    }
    std::array<pollfd, 2> fds{pollfd{done_fd_, POLLIN, 0}, pollfd{fd, POLLIN, 0}};
    (void)::poll(fds.data(), reading && fd >= 0 ? 2 : 1, -1);
  }
  uint64_t count = 0;
  (void)::read(done_fd_, &count, sizeof count);
}

namespace {
// Blocks in its destructor until the job is done, unless released first.
struct JobHold {
  explicit JobHold(CryptoJob* j) : job(j) {}
  CryptoJob* job;
  JobHold(const JobHold&) = delete;
  JobHold& operator=(const JobHold&) = delete;
  ~JobHold() {
    if (job != nullptr) job->block();
  }
};
}  // namespace

asio::awaitable<void> CryptoWorker::run_beside(std::function<void()> work) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const std::shared_ptr<CryptoJob> job = start(ex, std::move(work));
  JobHold hold{job.get()};
  co_await job->wait();
  // Woken, or cancelled early: either way the work must be over before the
  // caller touches its buffers again.
  job->block();
  hold.job = nullptr;
}

void CryptoWorker::loop() {
  for (;;) {
    std::function<void()> job;
    if (spin_.worker.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + spin_.worker;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) relax();
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing is left
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.fetch_sub(1, std::memory_order_release);
    }
    job();
    unfinished_.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace kmr_common
