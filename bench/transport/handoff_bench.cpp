// The crypto worker's hand-off: spinning beside sleeping, in the same run,
// at 4 KiB, 64 KiB and 1 MiB frames, on a quiet machine and under load
// (a burning thread per core beside ours, so threads outnumber cores).
//
// Seal: the stream's send side. The caller keeps two frames with the worker
// and copies each sealed frame out (its write) while the next is sealed,
// resuming on its runtime as the stream's writer does.
// Open: the receive side. The caller hands a frame to run_alongside() and
// waits for it, as the stream does with its large received frames.
// cpu_ms_per_GiB counts our two threads only, each by its own clock.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <sodium.h>
#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "kmr_common/transport/crypto_worker.hpp"

namespace {

namespace asio = boost::asio;
using kmr_common::CryptoJob;
using kmr_common::CryptoWorker;

constexpr int kFramesPerIteration = 64;

kmr_common::CryptoSpin spin_of(int64_t spin) {
  return spin != 0 ? kmr_common::kCryptoSpinning : kmr_common::kCryptoSleeping;
}
const char* mode_name(int64_t spin) { return spin != 0 ? "spin" : "sleep"; }

double clock_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The CPU of the calling thread and of the worker. Taking the burners' time
// out of the process's instead left their start and stop in (negative
// figures where ours is small).
class OurCpu {
 public:
  explicit OurCpu(CryptoWorker& w) {
    w.run_alongside([this] { ok_ = pthread_getcpuclockid(pthread_self(), &worker_) == 0; }, -1,
                    [] { return false; });
  }
  bool ok() const { return ok_; }
  double ms() const { return clock_ms(CLOCK_THREAD_CPUTIME_ID) + clock_ms(worker_); }

 private:
  bool ok_ = false;
  clockid_t worker_ = CLOCK_THREAD_CPUTIME_ID;
};

// A burning thread per core for the load cases.
class Load {
 public:
  explicit Load(bool on) {
    if (!on) return;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed))
          for (int k = 0; k < 10000; ++k) x = x * 6364136223846793005ULL + 1;
      });
  }
  ~Load() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Sealer {
  std::vector<uint8_t> plain;
  std::array<std::vector<uint8_t>, 3> sealed;
  std::vector<uint8_t> written;
  std::array<uint8_t, crypto_secretbox_KEYBYTES> key{};
  explicit Sealer(size_t n) : plain(n, 0x5a), written(n + crypto_secretbox_MACBYTES) {
    for (auto& s : sealed) s.resize(n + crypto_secretbox_MACBYTES);
    key.fill(7);
  }
  void seal(size_t slot, uint64_t counter) {
    std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    std::memcpy(nonce.data(), &counter, sizeof counter);
    crypto_secretbox_easy(sealed[slot].data(), plain.data(), plain.size(), nonce.data(), key.data());
  }
};

asio::awaitable<void> finish(CryptoJob& job) {
  while (!job.woken()) co_await job.wait();
  job.block();
}

asio::awaitable<void> seal_run(CryptoWorker& w, Sealer& s, uint64_t* counter) {
  auto ex = co_await asio::this_coro::executor;
  std::deque<std::pair<std::shared_ptr<CryptoJob>, size_t>> in_flight;
  for (int i = 0; i < kFramesPerIteration; ++i) {
    const size_t slot = static_cast<size_t>(i) % s.sealed.size();
    const uint64_t c = ++*counter;
    in_flight.emplace_back(w.start(ex, [&s, slot, c] { s.seal(slot, c); }), slot);
    if (in_flight.size() < 2) continue;
    auto [job, done_slot] = in_flight.front();
    in_flight.pop_front();
    co_await finish(*job);
    std::memcpy(s.written.data(), s.sealed[done_slot].data(), s.written.size());
  }
  for (auto& [job, slot] : in_flight) {
    co_await finish(*job);
    std::memcpy(s.written.data(), s.sealed[slot].data(), s.written.size());
  }
}

void report(benchmark::State& state, double cpu_ms, double bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_ms_per_GiB"] = bytes > 0 ? cpu_ms * static_cast<double>(1ull << 30) / bytes : 0;
  state.SetLabel(std::string(mode_name(state.range(0))) + (state.range(2) ? " loaded" : ""));
}

// Args: spin (1) or sleep (0), frame size, load (0, 1).
void BM_HandOffSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium unavailable");
  const size_t n = static_cast<size_t>(state.range(1));
  Sealer s(n);
  asio::io_context io;
  uint64_t counter = 0;
  double cpu = 0;
  {
    CryptoWorker w(spin_of(state.range(0)));
    OurCpu ours(w);
    if (!ours.ok()) state.SkipWithError("no clock of the worker's thread");
    Load load(state.range(2) != 0);
    const double before = ours.ms();
    for (auto _ : state) {
      asio::co_spawn(io, seal_run(w, s, &counter), asio::detached);
      io.restart();
      io.run();
    }
    cpu = ours.ms() - before;
  }
  report(state, cpu, static_cast<double>(state.iterations()) * kFramesPerIteration * static_cast<double>(n));
}

void BM_HandOffOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium unavailable");
  const size_t n = static_cast<size_t>(state.range(1));
  Sealer s(n);
  s.seal(0, 1);
  std::vector<uint8_t> plain(n);
  bool all_opened = true;
  double cpu = 0;
  {
    CryptoWorker w(spin_of(state.range(0)));
    OurCpu ours(w);
    if (!ours.ok()) state.SkipWithError("no clock of the worker's thread");
    Load load(state.range(2) != 0);
    const double before = ours.ms();
    std::array<uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
    nonce[0] = 1;
    for (auto _ : state) {
      for (int i = 0; i < kFramesPerIteration; ++i) {
        w.run_alongside(
            [&] {
              all_opened &= crypto_secretbox_open_easy(plain.data(), s.sealed[0].data(), s.sealed[0].size(),
                                                       nonce.data(), s.key.data()) == 0;
            },
            -1, [] { return false; });
      }
    }
    cpu = ours.ms() - before;
  }
  if (!all_opened) state.SkipWithError("a frame did not open");
  report(state, cpu, static_cast<double>(state.iterations()) * kFramesPerIteration * static_cast<double>(n));
}

void handoff_args(benchmark::internal::Benchmark* b) {
  for (int64_t load : {0, 1})
    for (int64_t n : {4096, 65536, 1 << 20})
      for (int64_t spin : {1, 0}) b->Args({spin, n, load});
  b->ArgNames({"spin", "bytes", "load"});
  b->UseRealTime();
}

BENCHMARK(BM_HandOffSeal)->Apply(handoff_args);
BENCHMARK(BM_HandOffOpen)->Apply(handoff_args);

}  // namespace
