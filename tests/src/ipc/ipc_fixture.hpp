// A fresh configuration home and a fresh application name per test, so the
// socket folders (/tmp/<name>-<uid>, and root's below /run/<name> in the test
// program's own /run, tests/support/private_run.hpp) are the test's own;
// plus helpers to run a server in a forked child and to stop it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/system_hooks.hpp"
#include "kmr_common/config/testing.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/support/run_as_nobody.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::ipc::test {

class IpcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A /tmp on a tmpfs of the process's own where it can: every answer waits
    // on the store's fsync, and a loaded disk outlasts the clients' one-second
    // answer cap. Without one the machine's /tmp serves, as before.
    (void)::marivolte::testing::private_tmp();
    char tmpl[] = "/tmp/ipc_home_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    home_env_.set("HOME", home_);
    kmr_common::config::testing::reset_process_state();
    kmr_common::config::SystemHooks h;
    h.machine_id = []() -> kmr_common::Result<std::string> { return std::string("ipc-test-machine-0123456789abcdef"); };
    h.host_name = []() -> kmr_common::Result<std::string> { return std::string("ipc-test-host"); };
    h.hardware_addresses = []() -> kmr_common::Result<std::vector<kmr_common::config::HardwareAddress>> {
      return std::vector<kmr_common::config::HardwareAddress>{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    };
    kmr_common::config::set_system_hooks(std::move(h));
    static std::atomic<int> n{0};
    app_ = "ipct" + std::to_string(::getpid()) + "x" + std::to_string(n++);
    kmr_common::config::APP_NAME().set(app_);
    // Root's base open to all, as /tmp is: the tests plant at root's names as
    // another user would where others can make names (below the machine's
    // /run no one but root can).
    if (::geteuid() == 0) {
      const std::string base = std::filesystem::path(service_dir()).parent_path().string();
      ASSERT_EQ(::mkdir(base.c_str(), 0755), 0) << base;
      ASSERT_EQ(::chmod(base.c_str(), 01777), 0) << base;
    }
  }

  void TearDown() override {
    for (pid_t p : std::vector<pid_t>(children_)) stop(p);
    kmr_common::config::testing::reset_process_state();
    kmr_common::config::APP_NAME().reset();
    home_env_.restore();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    // Every user's folder of this test's name (users the cases switch to
    // listen there too), and root's.
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec))
      if (e.path().filename().string().starts_with(app_ + "-")) std::filesystem::remove_all(e.path(), ec);
    std::filesystem::remove_all(std::filesystem::path(service_dir()).parent_path(), ec);
  }

  std::string user_dir(uint32_t uid) const {
    return uid == 0 ? kmr_common::config::ipc_dir(0, "") : "/tmp/" + app_ + "-" + std::to_string(uid);
  }
  std::string service_dir() const { return kmr_common::config::ipc_dir(0, "_service"); }

  // Forks a child that listens on the postfix with the main request handler
  // and returns once the listener is up (or -1 when it failed).
  pid_t spawn_server(const std::string& postfix) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      boost::asio::io_context ctx;
      boost::asio::co_spawn(
          ctx,
          [postfix, fd = fds[1]]() -> boost::asio::awaitable<void> {
            auto l = co_await new_listener(postfix);
            char ok = l.ok() ? 1 : 0;
            (void)!::write(fd, &ok, 1);
            ::close(fd);
            if (!l.ok()) std::_Exit(3);
            co_await accept_loop(std::move(*l), postfix,
                                 [](Data d, IpcConnection& c) -> boost::asio::awaitable<void> {
                                   co_await handle_main_request(std::move(d), c);
                                 });
          },
          boost::asio::detached);
      ctx.run();
      std::_Exit(0);
    }
    ::close(fds[1]);
    char ok = 0;
    ssize_t n = ::read(fds[0], &ok, 1);
    ::close(fds[0]);
    children_.push_back(pid);
    return n == 1 && ok ? pid : -1;
  }

  // Runs f in a child as uid/gid 65534; returns its exit status.
  static int run_as_nobody(const std::function<int()>& f) { return marivolte::testing::run_as_nobody(f); }

  void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(children_, pid);
  }

  // Waits for a child that ends by itself; its exit status.
  int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(children_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string home_, app_;
  ::marivolte::testing::ScopedEnv home_env_;
  std::vector<pid_t> children_;
};

}  // namespace marivolte::ipc::test

namespace marivolte::ipc::test {

// Runs an awaitable on ctx until it completes (ctx outlives what it returns).
template <class T>
T run_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  boost::asio::co_spawn(ctx, wrapped(std::move(a)), [&](std::exception_ptr, std::optional<T> v) { out = std::move(v); });
  ctx.restart();
  while (!out && ctx.run_one() > 0) {
  }
  return std::move(*out);
}

}  // namespace marivolte::ipc::test
