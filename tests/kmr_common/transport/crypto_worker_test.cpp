#include "kmr_common/transport/crypto_worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <future>
#include <optional>
#include <thread>

namespace kmr_common {
namespace {

// An opening queued behind a busy worker is not waited for: the caller, once
// it has read what came, runs it itself (the old hand-off slept until the
// worker got to it). The worker, let go afterwards, does not run it again.
TEST(CryptoWorker, AnOpeningBehindABusyWorkerRunsOnceOnTheCaller) {
  boost::asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::optional<CryptoWorker> worker(std::in_place);
  auto held = worker->start(io.get_executor(), [gate] { gate.wait(); });
  std::thread::id ran_on;
  int runs = 0;
  int reads = 0;
  worker->run_alongside(
      [&] {
        ran_on = std::this_thread::get_id();
        ++runs;
      },
      -1, [&] {
        ++reads;
        return false;
      });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(worker->busy());  // still held on the first job
  release.set_value();
  held->block();
  worker.reset();  // joins once its queue is empty
  io.run();        // the worker's hold on its job ends on the job's runtime
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kmr_common
