#include "kmr_common/transport/crypto_worker.hpp"

// GCC 12 reports its own coroutine lowering under this warning.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace kmr_common {

namespace asio = boost::asio;

namespace {
// How long the worker spins for the next job before it sleeps: about the
// sealing of one small pipelined frame, far below a wake-up under load.
constexpr auto kSpinFor = std::chrono::microseconds(30);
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

CryptoWorker::CryptoWorker() : thread_([this] { loop(); }) {}

CryptoWorker::~CryptoWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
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
  }
  cv_.notify_one();
  return job;
}

void CryptoWorker::loop() {
  for (;;) {
    std::function<void()> job;
    // A stream sending or receiving a run of large frames starts the next job
    // within microseconds: waiting for it briefly saves two thread switches.
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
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
  }
}

}  // namespace kmr_common
