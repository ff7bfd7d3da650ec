// The root server's start of the connection manager for the console user,
// through the one launcher of a program as another user.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform_base/console.hpp"
#include "server/child_reaper.hpp"
#include "server/connection/cm_link.hpp"
#include "tests/support/child_probe.hpp"
#include "tests/support/program_copies.hpp"

namespace marivolte::server::connection {
namespace {

using namespace std::chrono_literals;

// Started again as the manager ("--cm") by the root server's launcher:
// reports what it was given before it opens anything.
const bool kManagerRole = marivolte::testing::report_if_probed("--cm");

// A root server starts the manager for the console user: under that user's
// ids and home, and the child list reaps it once it ends.
TEST(CmStart, AsRootTheManagerRunsAsTheUserAndIsReaped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  char tmpl[] = "/tmp/cm-start-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string script = dir + "/manager";
  std::ofstream(script) << "#!/bin/sh\necho \"$(id -u) $(id -g) $HOME $1\" > \"$(dirname \"$0\")/ran\"\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  auto pid = platform::run_as_user(65534, script, {"--cm"});
  ASSERT_TRUE(pid.ok()) << pid.error();
  server::ChildList children;
  children.push(*pid);
  for (int i = 0; i < 1000 && children.size() > 0; ++i) {
    children.reap();
    if (children.size() > 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(children.size(), 0u);
  int st = 0;
  EXPECT_EQ(::waitpid(*pid, &st, WNOHANG), -1);  // reaped: no zombie left
  const struct passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  std::ifstream ran(dir + "/ran");
  std::string line;
  std::getline(ran, line);
  EXPECT_EQ(line, "65534 " + std::to_string(nobody->pw_gid) + " " + nobody->pw_dir + " --cm");
  EXPECT_FALSE(platform::run_as_user(4000000000u, script, {"--cm"}).ok());  // no such user
  std::filesystem::remove_all(dir);
}

// What a root server holds open, close-on-exec or not (its listeners, a
// peer's socket, its log, its terminal), never reaches the manager it starts
// for a user, which runs in a session of its own.
TEST(CmStart, TheManagerOfARootServerHoldsNoneOfItsDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(marivolte::testing::make_probe_dir(65534));
  const std::string dir = marivolte::testing::probe_dir(::getpid());

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int plain_listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int peer[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, peer), 0);
  const int log = ::open((dir + "/root.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(plain_listener, 0);
  ASSERT_GE(log, 0);

  platform::testing::set_own_exe(marivolte::testing::runnable_by_others("/proc/self/exe"));
  platform::testing::set_console_uid(std::optional<uint32_t>(65534));
  auto started = process_cm_link_env().start();
  platform::testing::set_console_uid(std::nullopt);
  platform::testing::set_own_exe(std::nullopt);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(started->has_value());
  int st = -1;
  ASSERT_EQ(::waitpid(**started, &st, 0), **started);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  const auto report = marivolte::testing::probe_report(::getpid());
  ASSERT_FALSE(report.empty()) << "the manager did not report";
  EXPECT_EQ(marivolte::testing::facts_of(report, "held"), std::vector<std::string>{})
      << "the manager was handed these descriptors";
  EXPECT_EQ(marivolte::testing::facts_of(report, "std"), std::vector<std::string>{"/dev/null /dev/null /dev/null"});
  EXPECT_EQ(marivolte::testing::facts_of(report, "own-session"), std::vector<std::string>{"1"});
  for (int fd : {plain_listener, peer[0], peer[1], log}) ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marivolte::server::connection
