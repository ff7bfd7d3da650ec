// A coroutine suspended on a Notify is owned by its waiter, not by the
// io_context. These tests check that the context's shutdown still frees it,
// also when the frame owns the object holding the Notify (a reference cycle).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

#include "kcp-sys/async.hpp"
#include "tests/kcp-sys/manual_timer_clock.hpp"

namespace kcp_sys {
namespace {

struct Owner {
  explicit Owner(Runtime rt) : n(std::move(rt)) {}
  Notify n;
};

asio::awaitable<void> wait_on(std::shared_ptr<Owner> owner, std::optional<SteadyTime> deadline, bool* woke) {
  const uint64_t seen = owner->n.generation();
  co_await owner->n.wait(seen, deadline);
  *woke = true;
}

TEST(NotifyShutdown, SuspendedWaiterOwningItsNotifyIsFreedWithTheContext) {
  auto clock = std::make_shared<testing::ManualTimerClock>();
  struct Case {
    const char* name;
    bool with_deadline;
  };
  for (const Case c : {Case{"no deadline", false}, Case{"deadline pending", true}}) {
    std::weak_ptr<Owner> weak;
    bool woke = false;
    {
      asio::io_context io;
      auto owner = std::make_shared<Owner>(Runtime{io.get_executor(), clock});
      weak = owner;
      std::optional<SteadyTime> deadline;
      if (c.with_deadline) deadline = clock->now() + std::chrono::seconds(30);
      asio::co_spawn(io, wait_on(std::move(owner), deadline, &woke), asio::detached);
      io.run_for(std::chrono::milliseconds(0));
      io.poll();
      ASSERT_FALSE(weak.expired()) << c.name << ": the coroutine should be suspended";
    }
    clock->clear();
    EXPECT_TRUE(weak.expired()) << c.name << ": the frame and its Notify leaked";
    EXPECT_FALSE(woke) << c.name << ": a dropped waiter must not resume";
  }
}

TEST(NotifyShutdown, NotifyOutlivingItsContextIsSafe) {
  auto clock = std::make_shared<testing::ManualTimerClock>();
  std::unique_ptr<Notify> n;
  {
    asio::io_context io;
    n = std::make_unique<Notify>(Runtime{io.get_executor(), clock});
  }
  EXPECT_EQ(n->generation(), 0u);
  n.reset();  // unregisters from the shut-down context's registry without touching the context
}

}  // namespace
}  // namespace kcp_sys
