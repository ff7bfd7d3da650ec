#include "server/session_modules.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace marivolte::server {
namespace {

// Each peer's coming calls prepare(): the loads run once, in order, on their
// own thread, a failed one does not stop the next, and the caller never waits.
TEST(SessionModules, LoadsOnceInOrderOffTheCallersThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> order;  // written by the load thread only
  std::atomic<int> runs{0};
  std::thread::id caller = std::this_thread::get_id(), loader;
  {
    SessionModules modules({{"first", [&]() -> kmr_common::Status {
                               ++runs;
                               loader = std::this_thread::get_id();
                               released.wait();  // a slow load
                               order.push_back("first");
                               return kmr_common::make_error("not installed");
                             }},
                            {"second", [&]() -> kmr_common::Status {
                               ++runs;
                               order.push_back("second");
                               return {};
                             }}});
    std::vector<std::thread> peers;
    for (int i = 0; i < 4; ++i) peers.emplace_back([&] { modules.prepare(); });
    for (auto& p : peers) p.join();
    modules.prepare();  // returned although the first load still waits
    release.set_value();
  }  // the destructor waited for both loads
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(runs, 2);
  EXPECT_NE(loader, caller);
}

TEST(SessionModules, NoPeerNoLoad) {
  std::atomic<int> runs{0};
  {
    SessionModules modules({{"codecs", [&]() -> kmr_common::Status {
                               ++runs;
                               return {};
                             }}});
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace marivolte::server
