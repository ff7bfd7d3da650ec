#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "dadodur/check_process.hpp"
#include "dadodur_check/check_mode.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/fakes/ipc_test_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using marivolte::ipc::Data;
namespace data = marivolte::ipc::data;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/dadodur_check_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// --------------------------------------------------------------- the launcher

struct Kills {
  std::vector<std::pair<pid_t, int>> calls;
};

dadodur::ChildOps ops_with(Kills& kills, std::vector<std::string> argv) {
  auto ops = dadodur::default_child_ops();
  ops.spawn = [argv](const std::string&) -> std::optional<pid_t> {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
    return pid;
  };
  ops.settle = [] {};
  ops.kill = [&kills](pid_t pid, int sig) {
    kills.calls.emplace_back(pid, sig);
    return ::kill(pid, sig);
  };
  return ops;
}

TEST(CheckChild, ReapedChildIsNeverSignalled) {
  Kills kills;
  auto ops = ops_with(kills, {"/bin/sh", "-c", "exit 3"});
  // A round ends when the child has exited (without reaping it).
  ops.wait_round = [](pid_t pid) {
    siginfo_t si{};
    ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
    return true;
  };
  kmr_common::log::ScopedCapture cap;
  dadodur::run_check_child("unused", ops);
  EXPECT_TRUE(kills.calls.empty());
  EXPECT_TRUE(cap.contains("Check dadodur config, exit with: exit status: 3"));
}

TEST(CheckChild, HangingChildIsKilledAfterTheRounds) {
  Kills kills;
  auto ops = ops_with(kills, {"/bin/sleep", "60"});
  int rounds = 0;
  ops.wait_round = [&rounds](pid_t) { return ++rounds > 0; };
  // The kill is delivered before the poll that follows it; wait for the death.
  ops.settle = [&kills] {
    siginfo_t si{};
    ::waitid(P_PID, static_cast<id_t>(kills.calls.at(0).first), &si, WEXITED | WNOWAIT);
  };
  kmr_common::log::ScopedCapture cap;
  dadodur::run_check_child("unused", ops);
  EXPECT_EQ(rounds, dadodur::kCheckRounds);
  ASSERT_EQ(kills.calls.size(), 1u);
  EXPECT_EQ(kills.calls[0].second, SIGKILL);
  EXPECT_TRUE(cap.contains("Check dadodur config, exit with: signal: 9"));
}

TEST(CheckChild, StoppedRoundsKillAndReap) {
  Kills kills;
  auto ops = ops_with(kills, {"/bin/sleep", "60"});
  int rounds = 0;
  ops.wait_round = [&rounds](pid_t) { return ++rounds < 3; };  // the owner stops during round 3
  ops.settle = [&kills] {
    siginfo_t si{};
    ::waitid(P_PID, static_cast<id_t>(kills.calls.at(0).first), &si, WEXITED | WNOWAIT);
  };
  dadodur::run_check_child("unused", ops);
  EXPECT_EQ(rounds, 3);
  ASSERT_EQ(kills.calls.size(), 1u);
  EXPECT_EQ(::waitpid(kills.calls[0].first, nullptr, WNOHANG), -1) << "already reaped";
}

TEST(CheckChild, NotStartableIsSilent) {
  Kills kills;
  auto ops = ops_with(kills, {"/nonexistent/exe"});
  int rounds = 0;
  ops.wait_round = [&rounds](pid_t) { return ++rounds > 0; };
  dadodur::run_check_child("unused", ops);
  EXPECT_EQ(rounds, 0);
  EXPECT_TRUE(kills.calls.empty());
}

// --------------------------------------------------------------- delivery

struct ServerFixture : ::testing::Test {
  TempDir dir;
  uint64_t sig = 0;
  dadodur::HwConfigState state{dadodur::HwConfigDeps{[this] { return dir.path / "Veltrano_dadodur.toml"; },
                                                     [this] { return sig; }, [] {}}};
  std::string sock() const { return (dir.path / "ipc").string(); }
  fakes::TestIpcServer::Handler answer() {
    return [this](const Data& d) -> std::optional<Data> {
      if (const auto* c = std::get_if<data::DaDodurConfig>(&d)) {
        return marivolte::dadodur_check::answer_dadodur_config(*c, state);
      }
      return std::nullopt;
    };
  }
};

const char* kConfig =
    R"({"signature":0,"ram_encode":[{"name":"libx264","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}],"ram_decode":[]})";

TEST_F(ServerFixture, ConfirmedOnFirstAttempt) {
  fakes::TestIpcServer server(sock(), answer());
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(marivolte::dadodur_check::deliver_dadodur_config(sock(), kConfig).ok());
  EXPECT_EQ(server.frames(), 1);
  EXPECT_EQ(state.get_config()->ram_encode.at(0).name, "libx264");
}

TEST_F(ServerFixture, UnconfirmedIsSentFiveTimesThenFails) {
  fakes::TestIpcServer server(sock(), [](const Data&) -> std::optional<Data> { return data::DaDodurConfig{}; });
  auto s = marivolte::dadodur_check::deliver_dadodur_config(sock(), kConfig);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(server.frames(), marivolte::dadodur_check::kDeliveryAttempts);
}

TEST_F(ServerFixture, AnswerEchoesWhatIsHeld) {
  auto none = marivolte::dadodur_check::answer_dadodur_config(data::DaDodurConfig{}, state);
  EXPECT_FALSE(std::get<data::DaDodurConfig>(none).value);
  (void)marivolte::dadodur_check::answer_dadodur_config(data::DaDodurConfig{std::string(kConfig)}, state);
  auto bad = marivolte::dadodur_check::answer_dadodur_config(data::DaDodurConfig{std::string("{")}, state);
  auto held = dadodur::dadodur_config_from_json(*std::get<data::DaDodurConfig>(bad).value);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->ram_encode.size(), 1u) << "an unreadable text leaves the adopted one";
}

// The mode in a real child process, as the executable runs it.
TEST_F(ServerFixture, CheckModeDeliversItsJson) {
  fakes::TestIpcServer server(sock(), answer());
  ASSERT_TRUE(server.listening());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("DADODUR_TEST_SOCKET=" + sock());
  env.push_back("ASAN_OPTIONS=detect_leaks=0");  // libx265 leaks inside its encoder; the exit status is the check's
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = DADODUR_CHECK_CHILD;
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(dadodur::kCheckArg), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  auto held = state.get_config();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ram_decode.size() >= 2, true);
  EXPECT_EQ(held->ram_decode.back().name, "hevc");
  EXPECT_TRUE(fs::exists(dir.path / "Veltrano_dadodur.toml"));
}

// The monitored child ends with status 1 when its parent exits.
TEST(ParentDeath, ChildEndsWithStatusOne) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The intermediate parent: start the monitored child, wait until it watches, leave.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, ready[1], 1);
    const char* exe = DADODUR_CHECK_CHILD;
    char* argv[] = {const_cast<char*>(exe), const_cast<char*>("--monitor-parent"), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, exe, &fa, nullptr, argv, environ) != 0) ::_exit(10);
    ::close(ready[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) ::_exit(11);
    ::_exit(0);
  }
  ::close(ready[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(parent, &st, 0), parent);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  // The grandchild was re-parented to us (subreaper); collect it.
  const pid_t gc = ::waitpid(-1, &st, 0);
  ::close(ready[0]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(gc, 0);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 1);
}

}  // namespace

