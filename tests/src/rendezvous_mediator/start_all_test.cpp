// Cycles of the start-all loop on injected time: a restart starts the next
// cycle 33 ms after the last mediator ended; an error waits what is left of
// the retry wait, in whole seconds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rendezvous_mediator/mediator.hpp"
#include "rendezvous_mediator/start_all.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

class StartAllTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    env_.timers = &mt_.timers;
    env_.clock = &mt_.clock;
    env_.stopped = [] { return false; };
    env_.servers = [] { return std::vector<std::string>{"a.test", "b.test"}; };
    env_.on_cycle = [this](uint64_t c) { cycles_.push_back(c); };
  }
  void TearDown() override {
    io_.stop();
    flags().exit_requested = false;
    flags().restart_requested = false;
    LinkFixture::TearDown();
  }
  // A mediator that ends at its next 1 s tick once exit is asked for, or fails at once.
  void mediators(std::string fail_a_with) {
    env_.run_mediator = [this, fail_a_with](std::string host) -> asio::awaitable<kmr_common::Status> {
      return run_one(host, fail_a_with);
    };
  }
  asio::awaitable<kmr_common::Status> run_one(std::string host, std::string fail_a_with) {
    if (host == "a.test" && !fail_a_with.empty()) co_return kmr_common::make_error(fail_a_with);
    while (!flags().exit_requested) co_await mt_.timers.wait(1000);
    co_return kmr_common::ok_status();
  }
  void advance(milliseconds d) {
    mt_.advance(d);
    for (int i = 0; i < 20; ++i) io_.poll();
  }
  void start() {
    asio::co_spawn(io_, start_all(env_, 3), asio::detached);
    for (int i = 0; i < 20; ++i) io_.poll();
  }
  testing::ManualTime mt_;
  StartAllEnv env_;
  std::vector<uint64_t> cycles_;
};

TEST_F(StartAllTest, RestartStartsTheNextCycle33MillisecondsAfterTheMediatorsEnd) {
  mediators("");
  start();
  ASSERT_EQ(cycles_, (std::vector<uint64_t>{0}));
  restart();
  advance(milliseconds(1000));  // both loops see the flag at their tick
  advance(milliseconds(32));
  EXPECT_EQ(cycles_.size(), 1u);
  advance(milliseconds(1));
  EXPECT_EQ(cycles_, (std::vector<uint64_t>{0, 1}));
  EXPECT_FALSE(flags().exit_requested);
}

TEST_F(StartAllTest, AnErrorEndsTheCycleAndTheRetryWaitCountsFromItsStart) {
  struct Case {
    const char* error;
    int64_t wait_ms;  // from the end of the cycle (1 s after its start)
  };
  for (const Case& c : std::vector<Case>{{"connection refused", 17000}, {"os error 10054", 2000}}) {
    SCOPED_TRACE(c.error);
    cycles_.clear();
    io_.restart();
    mediators(c.error);
    start();
    ASSERT_EQ(cycles_.size(), 1u);
    advance(milliseconds(1000));  // the other mediator ends at its tick
    advance(milliseconds(c.wait_ms - 1));
    EXPECT_EQ(cycles_.size(), 1u);
    advance(milliseconds(1));
    EXPECT_EQ(cycles_.size(), 2u);
    io_.stop();
  }
}

}  // namespace
}  // namespace marivolte::rendezvous_mediator
