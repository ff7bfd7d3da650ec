// The host executable run as a separate process, as a person would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <cstdio>
#include <fstream>
#include <vector>
#include <filesystem>
#include <regex>
#include <string>

#include "fake_ipc_server.hpp"
#include "kmr_common/config/paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

struct CliRun {
  int status = -1;
  std::string out;
};

// The executable runs under the product's own name, whose socket folders in
// /tmp a real session on this machine may be using: the test runs on a /tmp
// of its own.
using marivolte::testing::private_tmp;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_tmp().empty()) GTEST_SKIP() << "needs a private /tmp (root): " << private_tmp();
    char tmpl[] = "/tmp/veltrano-cli-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (home_.empty()) return;
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  CliRun run(const std::string& args) {
    const std::string cmd = "HOME='" + home_.string() + "' '" VELTRANO_EXE "' " + args + " 2>&1";
    CliRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  fs::path home_;
};

TEST_F(CliTest, VersionAndBuildDate) {
  auto v = run("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "veltrano " VELTRANO_PROJECT_VERSION "\n");  // the project's version in CMake
  auto d = run("--build-date");
  EXPECT_EQ(d.status, 0);
  EXPECT_TRUE(std::regex_match(d.out, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}\n)"))) << d.out;
  // Nothing is logged before the version texts.
  EXPECT_FALSE(fs::exists(home_ / ".local" / "state"));
}

TEST_F(CliTest, GetIdPrintsTheIdAndCreatesTheSettingsFile) {
  auto r = run("--get-id");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"([0-9]{6,}\n)"))) << r.out;
  EXPECT_TRUE(fs::exists(home_ / ".config" / "com.dovrent.Veltrano" / "Veltrano.toml"));
}

TEST_F(CliTest, ConnectIsForwardedToAListeningMainWindow) {
  const std::string sock = kmr_common::config::ConfigPaths::ipc_path("_url");
  marivolte::testing::FakeIpcServer url(sock, [](const marivolte::ipc::Data&) { return std::nullopt; });
  ASSERT_TRUE(url.listening());
  auto r = run("--connect 123.veltrano --password abc --relay");
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(url.wait_for(1));
  const auto got = url.received();
  const auto* link = std::get_if<marivolte::ipc::data::UrlLink>(&got[0]);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->value, "veltrano://connect/123?password=abc&relay=true");
  // Without its peer ID: a usage error, nothing sent.
  auto last = run("--connect");
  EXPECT_EQ(last.status, 2);
  EXPECT_TRUE(last.out.starts_with("veltrano: --connect needs a value: <id>\n")) << last.out;
  EXPECT_EQ(url.received().size(), 1u);
  // Secrets come on standard input, a line each, where "-" stands.
  const fs::path input = home_ / "input.txt";
  std::ofstream(input) << "s3cr%t\nu-1\n";
  auto piped = run("--connect 123 --password - --switch_uuid - < '" + input.string() + "'");
  EXPECT_EQ(piped.status, 0) << piped.out;
  ASSERT_TRUE(url.wait_for(2));
  const auto all = url.received();
  const auto* sent = std::get_if<marivolte::ipc::data::UrlLink>(&all.at(1));
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->value, "veltrano://connect/123?password=s3cr%t&switch_uuid=u-1");
  // A link's scheme in upper case is the same link, also read from the input.
  // A link starts the window, which checks its display first.
  marivolte::testing::ScopedEnv offscreen;
  offscreen.set("QT_QPA_PLATFORM", "offscreen");
  std::ofstream(input) << "VELTRANO://connect/9\n";
  for (const std::string& args : {std::string("VeLtRaNo://connect/8"), "- < '" + input.string() + "'"}) {
    auto upper = run(args);
    EXPECT_EQ(upper.status, 0) << args << ": " << upper.out;
  }
  ASSERT_TRUE(url.wait_for(4));
  const auto links = url.received();
  EXPECT_EQ(std::get<marivolte::ipc::data::UrlLink>(links.at(2)).value, "veltrano://connect/8");
  EXPECT_EQ(std::get<marivolte::ipc::data::UrlLink>(links.at(3)).value, "veltrano://connect/9");
}

// /proc/PID/cmdline as uid 65534 reads it, blanks for the NULs; "<unreadable>" when it cannot.
std::string cmdline_as_nobody(pid_t pid) {
  int p[2];
  if (::pipe(p) != 0) return "<unreadable>";
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(p[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    if (!f.good() && all.empty()) ::_exit(1);
    for (char& c : all) c = c == '\0' ? ' ' : c;
    (void)!::write(p[1], all.data(), all.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  std::array<char, 4096> buf{};
  ssize_t n;
  while ((n = ::read(p[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(reader, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "<unreadable>";
}

// Every secret of a command line leaves it at the start: another local user
// reading the process's arguments while it runs finds none of them. The
// process is held after its start by an output pipe that is already full, so
// the arguments are read while it waits in its first write.
TEST_F(CliTest, AnotherUserReadsNoSecretOnTheCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"veltrano://connect/123456789?p%61ssword=Argv-Secret-1&relay=1"},
      {"veltrano://connect/123456789?%70assword=Argv-Secret-1&SWITCH%5Fuuid=Argv-Secret-2"},
      {"veltrano://connect/1.2.3.4:21118?x=1&password=Argv-Secret-1#frag"},
      {"--connect", "123456789", "--password", "Argv-Secret-1", "--switch_uuid", "Argv-Secret-2"},
      {"--deploy", "--token", "Argv-Secret-1", "--id", "abc123"},
      {"--assign", "--token", "Argv-Secret-1", "--address_book_name", "b", "--address_book_password", "Argv-Secret-2"},
      {"--set-unlock-pin", "Argv-Secret-1"},
      {"--password", "Argv-Secret-1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    int out[2];
    ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
    // Filled to the brim: the process's first write waits.
    std::vector<char> fill(4096, 'x');
    while (::write(out[1], fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close_range(3, ~0U, 0);
      ::setenv("HOME", home_.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      std::vector<std::string> all{VELTRANO_EXE};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VELTRANO_EXE, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Waiting in write(2) on its standard output or error.
    const bool held = marivolte::testing::eventually([&] {
      std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
      std::string nr, fd;
      sc >> nr >> fd;
      return nr == "1" && (fd == "0x1" || fd == "0x2");
    }, std::chrono::seconds(30), std::chrono::milliseconds(10));
    const std::string seen = cmdline_as_nobody(pid);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    ASSERT_TRUE(held) << "the process never wrote";
    ASSERT_NE(seen, "<unreadable>");
    EXPECT_NE(seen.find(args.front().substr(0, 8)), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Argv-Secret"), std::string::npos) << seen;
  }
}

TEST_F(CliTest, FailuresEndNonZero) {
  auto cfg = run("--update x.dmg");
  EXPECT_EQ(cfg.status, 1);
  EXPECT_NE(cfg.out.find("Command failed: "), std::string::npos);
}

}  // namespace
