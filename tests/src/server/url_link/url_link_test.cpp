// The URL-link listener on this user's real "_url" socket, fed by the real
// sender (ipc::send_url_scheme_async), by raw connections, and by the
// `veltrano --connect` command line. Its time is manual.
#include "tests/support/private_tmp.hpp"
#include "tests/support/starved_listener.hpp"
#include "server/url_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.hpp"
#include "ipc/connection.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The listener on a thread of its own; what it pushes is recorded.
class UrlLinkTest : public ::testing::Test {
 protected:
  // The link socket is a fixed name in /tmp: this test's own /tmp, never a
  // running window's.
  void SetUp() override {
    if (const auto& why = marivolte::testing::private_tmp(); !why.empty()) GTEST_SKIP() << why;
  }
  void start(bool main_window) {
    UrlLinkHooks hooks;
    hooks.timers = &timers_;
    if (main_window) {
      hooks.push_global_event = [this](std::string_view channel, std::string json) {
        std::lock_guard lock(mu_);
        events_.push_back(std::string(channel) + " " + json);
        cv_.notify_all();
        return true;
      };
    }
    std::promise<void> listening;
    auto ready = listening.get_future();
    hooks.on_listening = [&listening] { listening.set_value(); };
    asio::co_spawn(io_, start_ipc_url_server(std::move(hooks)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Moves the listener's time on its own thread.
  void advance(uint64_t ms) {
    // The listener must be waiting on its timer (a sender is connected) first.
    for (int i = 0; i < 5000 && timers_.pending() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(timers_.pending(), 0u);
    std::promise<void> done;
    asio::post(io_, [&] {
      timers_.advance(std::chrono::milliseconds(ms));
      done.set_value();
    });
    done.get_future().wait();
  }
  // Runs one client step on the test's own runtime, which outlives the
  // connections it made.
  template <class T>
  T client(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(client_io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); },
                   asio::detached);
    client_io_.restart();
    client_io_.run();
    return std::move(*out);
  }
  bool wait_events(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  asio::io_context client_io_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  kmr_common::ManualTimers timers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::thread thread_;
};

constexpr const char* kEvent = R"(main {"name":"on_url_scheme_received","url":"veltrano://connect/123?password=abc"})";

TEST_F(UrlLinkTest, CommandLineLinkBecomesTheMainWindowEvent) {
  start(true);
  char home[] = "/tmp/veltrano-url-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  const std::string cmd =
      std::string("HOME='") + home + "' '" + VELTRANO_EXE + "' --connect 123 --password abc >/dev/null 2>&1";
  const int st = std::system(cmd.c_str());
  std::filesystem::remove_all(home);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events(), std::vector<std::string>{kEvent});
}

TEST_F(UrlLinkTest, SilentSenderHoldsTheListenerOneSecondAndOnlyTheFirstLinkCounts) {
  start(true);
  // A sender that speaks in the last millisecond is still heard, and ahead of
  // the link queued behind it: the listener held it all that time.
  auto late = client(ipc::connect(1000, "_url"));
  ASSERT_TRUE(late.ok());
  std::thread queued([] { EXPECT_TRUE(ipc::send_url_scheme("veltrano://connect/1").ok()); });
  advance(kUrlLinkWaitMs - 1);
  EXPECT_TRUE(client(late->send(ipc::Data{ipc::data::UrlLink{"veltrano://connect/0"}})).ok());
  const bool both = wait_events(2);
  queued.join();
  ASSERT_TRUE(both);

  // One that stays silent lets the link behind it through once its time is up.
  auto silent = client(ipc::connect(1000, "_url"));
  ASSERT_TRUE(silent.ok());
  std::thread second([] { EXPECT_TRUE(ipc::send_url_scheme("veltrano://connect/5").ok()); });
  advance(kUrlLinkWaitMs);
  const bool third = wait_events(3);
  second.join();
  ASSERT_TRUE(third);

  // Two links on one connection: the first is delivered, then it is closed.
  auto two = client(ipc::connect(1000, "_url"));
  ASSERT_TRUE(two.ok());
  ASSERT_TRUE(client(two->send(ipc::Data{ipc::data::UrlLink{"veltrano://connect/2"}})).ok());
  (void)client(two->send(ipc::Data{ipc::data::UrlLink{"veltrano://connect/3"}}));
  ASSERT_TRUE(wait_events(4));
  auto end = client(two->next_timeout(5000));
  EXPECT_FALSE(end.ok());  // closed by the listener
  ASSERT_TRUE(ipc::send_url_scheme("veltrano://connect/4").ok());
  ASSERT_TRUE(wait_events(5));
  const auto got = events();
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; const char* link : {"connect/0\"", "connect/1\"", "connect/5\"", "connect/2\"", "connect/4\""}) {
    EXPECT_NE(got[i++].find(link), std::string::npos) << link;
  }
}

TEST_F(UrlLinkTest, WithoutAMainWindowTheLinkIsDroppedWithAWarning) {
  kmr_common::log::ScopedCapture logs;
  start(false);
  ASSERT_TRUE(ipc::send_url_scheme("veltrano://connect/9").ok());
  auto ok = client(ipc::connect(1000, "_url"));  // served after the link
  ASSERT_TRUE(ok.ok());
  for (int i = 0; i < 500 && !logs.contains("No main window app found!"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.contains("No main window app found!"));
  EXPECT_TRUE(events().empty());
}

// The process's end: the blocking listener's thread ends on the stop signal,
// even with a sender connected, and gives the socket up.
TEST(UrlLinkBlocking, StopEndsTheListenerAndFreesTheSocket) {
  if (const auto& why = marivolte::testing::private_tmp(); !why.empty()) GTEST_SKIP() << why;
  std::stop_source stop;
  std::promise<void> listening;
  auto ready = listening.get_future();
  UrlLinkHooks hooks;
  hooks.on_listening = [&listening] { listening.set_value(); };
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread t([&] {
    start_ipc_url_server_blocking(std::move(hooks), stop.get_token());
    ended.set_value();
  });
  ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
  asio::io_context io;
  std::optional<kmr_common::Result<ipc::IpcConnection>> held;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { held.emplace(co_await ipc::connect(1000, "_url")); },
                 asio::detached);
  io.run();
  ASSERT_TRUE(held && held->ok());
  stop.request_stop();
  const bool stopped = done.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(stopped);
  if (!stopped) std::_Exit(1);  // a stuck listener would hang the join below
  t.join();
  EXPECT_FALSE(ipc::send_url_scheme("veltrano://connect/5").ok());
}

using marivolte::testing::StoppingTimers;

// A peer holding a connection while no descriptor is left: the listener backs
// off (10 ms doubling to 1 s) with one log line, instead of spinning or ending.
TEST(UrlLinkDescriptors, OutOfDescriptorsTheListenerBacksOffAndLogsOnce) {
  if (const auto& why = marivolte::testing::private_tmp(); !why.empty()) GTEST_SKIP() << why;
  asio::io_context io;
  std::optional<kmr_common::Result<ipc::IpcConnection>> held;
  const auto r = marivolte::testing::accept_out_of_descriptors(
      [](asio::io_context& ctx, StoppingTimers& timers, const std::function<void()>& starve) {
        UrlLinkHooks hooks;
        hooks.timers = &timers;
        hooks.on_listening = starve;
        asio::co_spawn(ctx, start_ipc_url_server(std::move(hooks)), asio::detached);
        ctx.run();
      },
      "Couldn't get url client: ",
      [&] {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { held.emplace(co_await ipc::connect(1000, "_url")); },
                       asio::detached);
        io.run();
        return held && held->ok();
      });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.text, "10 20 40 80 160 320 640 1000 1000 1000 1000 1000 lines=1");
}

}  // namespace
}  // namespace marivolte::server
