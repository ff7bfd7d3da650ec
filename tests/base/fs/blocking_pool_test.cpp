// A task run on a pool hands its result back to the caller's context and
// leaves nothing behind that touches that context once the caller has it:
// a short-lived context (a test's, a blocking helper's) may go right after.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

#include "base/fs/blocking_pool.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace base::fs {
namespace {

namespace asio = boost::asio;

TEST(BlockingPool, ACallerContextMayGoAsSoonAsItHasTheResult) {
  BlockingPool pool(4);
  asio::thread_pool bare(4);
  for (int i = 0; i < 3000; ++i) {
    auto io = std::make_unique<asio::io_context>();
    auto r = kmr_common::testing::run(*io, pool.run([i]() -> kmr_common::Result<int> { return i; }));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, i);
    auto s = kmr_common::testing::run(*io, kmr_common::run_on(bare, [i] { return std::to_string(i); }));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, std::to_string(i));
    io.reset();  // at once, as a test's own context goes
  }
}

TEST(BlockingPool, ATaskThatThrowsIsAnError) {
  BlockingPool pool(1);
  asio::io_context io;
  auto r = kmr_common::testing::run(io, pool.run([]() -> kmr_common::Result<int> { throw std::runtime_error("x"); }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "background task failed");
}

}  // namespace
}  // namespace base::fs
