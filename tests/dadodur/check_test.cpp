/*
 * Exercises the configuration check from three sides: the launcher that watches the child, the
 * delivery of the child's JSON over IPC, and the child's end when its parent dies. The launcher
 * tests swap the operations of run_check_child for ones that start a chosen command and record
 * signals, so real processes are waited for and killed without the normal delays. The delivery
 * tests set an application name per test, from which the fake server and the sender both derive
 * the socket, and the server answers out of a HwConfigState. The last test needs a process in
 * between, which starts the monitored child and exits.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "dadodur/check_process.hpp"
#include "dadodur_check/check_mode.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/timers.hpp"
#include "tests/fakes/fake_ipc_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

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
  // Pid and signal of each kill made through the ops, in call order; the settle hooks take the pid
  // to wait for from the first entry.
  std::vector<std::pair<pid_t, int>> calls;
};

// Takes the default operations and replaces three: spawn ignores the path it is given and runs
// argv, settle does nothing, and kill records the call before passing it to the real kill. The
// kill hook keeps a reference, so kills must outlive the returned ops.
dadodur::ChildOps ops_with(Kills& kills, std::vector<std::string> argv) {
  auto ops = dadodur::default_child_ops();
  ops.spawn = [argv](const std::string&) -> std::optional<pid_t> {
    // The pointers refer to the strings in the lambda's own copy of argv, and posix_spawn needs
    // the list to end with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of -1, so a path that does not exist gives a
    // nonzero result and becomes nullopt.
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
    // The child stays waitable after this call, so run_check_child can still collect status 3 for
    // its log line.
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
  // The count is raised before it is compared, so the result is true from the first round on and
  // only the launcher's own limit, kCheckRounds, ends the waiting.
  ops.wait_round = [&rounds](pid_t) { return ++rounds > 0; };
  // The kill is delivered before the poll that follows it; wait for the death.
  ops.settle = [&kills] {
    // at(0) needs a recorded kill: if settle ran before the signal it would throw instead of
    // waiting for some other pid.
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
  // Rounds 1 and 2 give true; in the third, 3 < 3 is false, and the launcher must kill at once
  // instead of using up its rounds.
  ops.wait_round = [&rounds](pid_t) { return ++rounds < 3; };  // the owner stops during round 3
  ops.settle = [&kills] {
    siginfo_t si{};
    ::waitid(P_PID, static_cast<id_t>(kills.calls.at(0).first), &si, WEXITED | WNOWAIT);
  };
  dadodur::run_check_child("unused", ops);
  EXPECT_EQ(rounds, 3);
  ASSERT_EQ(kills.calls.size(), 1u);
  // waitpid gives -1 when the pid is no longer a child of this process; a killed but unreaped
  // child would give its pid, and a running one 0.
  EXPECT_EQ(::waitpid(kills.calls[0].first, nullptr, WNOHANG), -1) << "already reaped";
}

TEST(CheckChild, NotStartableIsSilent) {
  Kills kills;
  auto ops = ops_with(kills, {"/nonexistent/exe"});
  int rounds = 0;
  ops.wait_round = [&rounds](pid_t) { return ++rounds > 0; };
  dadodur::run_check_child("unused", ops);
  // A failed spawn leaves no pid to wait for or signal, so the run has to end before its first
  // round.
  EXPECT_EQ(rounds, 0);
  EXPECT_TRUE(kills.calls.empty());
}

// --------------------------------------------------------------- delivery

using kmr_common::testing::CountingTimers;

const char* kConfig =
    R"({"signature":0,"ram_encode":[{"name":"libx264","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}],"ram_decode":[]})";

// "text" for a delivered configuration, "read" for a read, else the variant.
std::string kind(const Data& d) {
  if (const auto* c = std::get_if<data::DaDodurConfig>(&d)) return c->value ? "text" : "read";
  return std::string(marivolte::ipc::data_variant_name(d));
}

// A test IPC server on the main socket of an application name of this test
// (so /tmp/<name>-<uid> is its own), answering by the server's rule over a
// state of its own. The install-root setting is cleared and restored.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The pid separates test processes that run at once, and the static counter separates the
    // tests inside one: process 4711 uses ddchk4711x0, then ddchk4711x1.
    app_ = "ddchk" + std::to_string(::getpid()) + "x" + std::to_string(n++);
    kmr_common::config::APP_NAME().set(app_);
    marivolte::common::testing::set_install_root(std::nullopt);
  }
  void TearDown() override {
    kmr_common::config::APP_NAME().reset();
    marivolte::common::testing::set_install_root(std::nullopt);
    std::error_code ec;
    // Servers are locals of the test bodies, so they are already destroyed when their socket
    // folder is removed here.
    fs::remove_all("/tmp/" + app_ + "-" + std::to_string(::getuid()), ec);
  }

  // Joins a state to the IPC server that answers from it. The state caches in the given file, sees
  // a constant signature of 0 and does nothing on renegotiation.
  struct Server {
    explicit Server(const fs::path& cache)
        : state(dadodur::HwConfigDeps{[cache] { return cache; }, [] { return uint64_t{0}; }, [] {}}),
          ipc(kmr_common::config::ConfigPaths::ipc_path(""), [this](const Data& d) -> std::optional<Data> {
            if (const auto* c = std::get_if<data::DaDodurConfig>(&d))
              return marivolte::dadodur_check::answer_dadodur_config(*c, state);
            return std::nullopt;
          }) {}
    std::vector<std::string> kinds() const {
      std::vector<std::string> out;
      for (const auto& d : ipc.received()) out.push_back(kind(d));
      return out;
    }
    // Must stay declared before ipc, whose handler uses it: members are destroyed in reverse
    // order, so the state outlives the server.
    dadodur::HwConfigState state;
    marivolte::testing::FakeIpcServer ipc;
  };

  std::string app_;
  TempDir dir_;
};

// Drives one coroutine to its end on a context of its own: the completion handler stores the
// result, and ctx.run returns when no work is left, so out is filled before it is read.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  boost::asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr, T v) { out = std::move(v); });
  ctx.run();
  return *out;
}

// The child's report over the IPC client, against the server's answer: an
// adopted text is sent once; a refused one is tried five times.
TEST_F(DeliveryTest, ReportAgainstTheServersAnswer) {
  struct Case {
    const char* name;
    std::string text;
    bool installed;
    bool delivered;
    std::vector<std::string> frames;
    // Waits asked of the timers between tries: five refused tries have four gaps, while a text
    // that is adopted at once needs none.
    size_t pauses;
  };
  std::vector<std::string> five;
  // One try is a send followed by a read to confirm it, so five tries make ten frames.
  for (int i = 0; i < 5; ++i) five.insert(five.end(), {"text", "read"});
  const std::vector<Case> cases = {
      {"installed, adopted: sent once and confirmed", kConfig, true, true, {"text", "read"}, 0},
      {"installed, unreadable: refused and never confirmed", "{", true, false, five, 4},
      {"not installed: one send, no answer awaited", kConfig, false, true, {"text"}, 0},
  };
  // Here a read gets an answer even after a refused text, namely the older configuration, so the
  // sender must not take the mere presence of an answer as confirmation.
  const std::vector<Case> holding = {
      {"installed, unreadable while the server holds an older one: not confirmed", "{", true, false, five, 4},
      {"installed, adopted over an older one: confirmed", kConfig, true, true, {"text", "read"}, 0},
  };
  // What the server holds from an earlier check: another encoder.
  const std::string older =
      R"({"signature":0,"ram_encode":[{"name":"libx265","format":"H265","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}],"ram_decode":[]})";
  int i = 0;
  for (const auto& [list, held_before] : {std::pair{&cases, false}, std::pair{&holding, true}}) {
  for (const Case& c : *list) {
    SCOPED_TRACE(c.name);
    marivolte::common::testing::set_install_root(
        c.installed ? std::optional<fs::path>(fs::read_symlink("/proc/self/exe").parent_path()) : std::nullopt);
    // The number runs on across both lists, so no case finds a cache file that an earlier one
    // wrote.
    Server server(dir_.path / ("cache" + std::to_string(i++) + ".toml"));
    ASSERT_TRUE(server.ipc.listening());
    if (held_before) {
      ASSERT_TRUE(server.state.set_config(older).ok());
    }
    int probes = 0;
    CountingTimers timers;
    const bool delivered = run(marivolte::ipc::send_dadodur_config_async(
        [&](bool) {
          ++probes;
          return c.text;
        },
        timers));
    EXPECT_EQ(delivered, c.delivered);
    // In the case that is not installed the sender returns without an answer, so the frame may
    // still be on its way; wait for the expected number before comparing.
    EXPECT_TRUE(server.ipc.wait_for(c.frames.size()));
    EXPECT_EQ(server.kinds(), c.frames);
    EXPECT_EQ(timers.waits.size(), c.pauses);
    // The text is obtained once and reused for the retries, also in the cases that send it five
    // times.
    EXPECT_EQ(probes, 1);
    // A refused text leaves the state as it was: empty on a fresh server, still filled where the
    // older configuration was set first.
    EXPECT_EQ(server.state.get_config().has_value(), c.delivered || held_before);
  }
  }
}

TEST_F(DeliveryTest, AnswerFollowsTheServerRule) {
  dadodur::HwConfigState state{
      dadodur::HwConfigDeps{[this] { return dir_.path / "Veltrano_dadodur.toml"; }, [] { return uint64_t{0}; }, [] {}}};
  auto answer = [&](std::optional<std::string> text) {
    return marivolte::dadodur_check::answer_dadodur_config(data::DaDodurConfig{std::move(text)}, state);
  };
  EXPECT_EQ(answer(std::nullopt), std::optional<Data>(data::DaDodurConfig{})) << "nothing held yet";
  EXPECT_FALSE(answer(std::string(kConfig)).has_value()) << "a delivered text gets no reply";
  EXPECT_FALSE(answer(std::string("{")).has_value());
  auto held = answer(std::nullopt);
  ASSERT_TRUE(held && std::get<data::DaDodurConfig>(*held).value);
  auto config = dadodur::dadodur_config_from_json(*std::get<data::DaDodurConfig>(*held).value);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->ram_encode.size(), 1u) << "an unreadable text leaves the adopted one";
  // The answer is in the compact form: reading it and writing it again must give the same text.
  EXPECT_EQ(*std::get<data::DaDodurConfig>(*held).value, dadodur::dadodur_config_to_json(*config, false));
}

// The mode in a real child process, as the installed executable runs it.
TEST_F(DeliveryTest, CheckModeDeliversItsJson) {
  Server server(dir_.path / "Veltrano_dadodur.toml");
  ASSERT_TRUE(server.ipc.listening());
  const std::string exe = DADODUR_CHECK_CHILD;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    // Inherited test variables are left out so that the name added below is the only one; with two
    // entries for a name, getenv could return the earlier.
    if (!v.starts_with("DADODUR_TEST_")) env.emplace_back(v);
  }
  env.push_back("DADODUR_TEST_APP_NAME=" + app_);
  env.push_back("ASAN_OPTIONS=detect_leaks=0");  // libx265 leaks inside its encoder; the exit status is the check's
  std::vector<char*> envp;
  // The pointers refer into the strings of env, so env must be complete before this loop and
  // unchanged until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(dadodur::kCheckArg), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The child has read the server's answer before it exits, so both frames are already recorded
  // and no further wait is needed.
  EXPECT_EQ(server.kinds(), (std::vector<std::string>{"text", "read"})) << "adopted, so sent once";
  auto held = server.state.get_config();
  ASSERT_TRUE(held);
  // What hardware adds depends on the machine, so only a lower bound and the last entry are
  // checked.
  EXPECT_GE(held->ram_decode.size(), 2u);
  EXPECT_EQ(held->ram_decode.back().name, "hevc");
  EXPECT_TRUE(fs::exists(dir_.path / "Veltrano_dadodur.toml"));
}

// The monitored child ends with status 1 when its parent exits.
TEST(ParentDeath, ChildEndsWithStatusOne) {
  // An orphan goes to its nearest subreaper ancestor instead of init, which lets this process
  // collect the exit status of its grandchild.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The intermediate parent: start the monitored child, wait until it watches, leave.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the write end of the pipe, so the byte it writes once its monitor
    // is set up arrives at ready[0].
    posix_spawn_file_actions_adddup2(&fa, ready[1], 1);
    const char* exe = DADODUR_CHECK_CHILD;
    char* argv[] = {const_cast<char*>(exe), const_cast<char*>("--monitor-parent"), nullptr};
    pid_t child = 0;
    // _exit skips the exit handlers inherited from the test program. Status 10 stands for a failed
    // spawn and 11 for a missing ready byte.
    if (posix_spawn(&child, exe, &fa, nullptr, argv, environ) != 0) ::_exit(10);
    ::close(ready[1]);
    char c;
    // Leaving earlier could let the parent die before the child watches it. With the other write
    // ends closed, a child that ends early gives end of file, so read returns 0 instead of
    // blocking.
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
  // If the monitor never fired, the child's own 30-second alarm would end it, and this check would
  // report SIGALRM.
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 1);
}

}  // namespace

