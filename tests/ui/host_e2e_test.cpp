// The host executable as a user starts it: without a display, and under a
// private Xvfb in a temporary home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QProcess>
#include <QTest>
#include <algorithm>
#include <future>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/e2e/spawn_process.hpp"
#include "tests/ui/home_processes.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/private_tmp.hpp"
#include "tests/ui/inner_run.hpp"

namespace {

namespace fs = std::filesystem;
using marivolte::testing::processesOf;
using marivolte::testing::readAll;
using marivolte::testing::windowLogs;

fs::path tempHome() {
  char t[] = "/tmp/ui_shell_home_XXXXXX";
  const char* d = ::mkdtemp(t);
  return d == nullptr ? fs::path() : fs::path(d);
}

// The exit code of a child, or -1 when it has not ended within `ms` (it is
// then killed and reaped).
int waitExit(pid_t pid, int ms) {
  auto status = std::async(std::launch::async, [pid] {
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -2;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  });
  if (status.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready) return status.get();
  ::kill(-pid, SIGKILL);
  status.get();
  return -1;
}

// The names of the root's mapped top-level windows, from xwininfo.
QString topWindows(const std::string& display) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(display));
  p.setProcessEnvironment(env);
  p.start("xwininfo", {"-root", "-children"});
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Without a display it can open, the home window's start says so in one
// line and ends before it starts anything: no abort, no server left behind.
TEST(HostE2E, WithoutADisplayItSaysSoAndEnds) {
  ASSERT_EQ(marivolte::testing::private_tmp(), "");
  struct Case {
    std::string display;
    const char* line;
  };
  for (const Case& c : {Case{"", "veltrano: cannot open the display (DISPLAY is unset): set DISPLAY to a running X server\n"},
                        Case{":99", "veltrano: cannot open the display :99: set DISPLAY to a running X server\n"}}) {
    const fs::path home = tempHome();
    ::unsetenv("QT_QPA_PLATFORM");
    const pid_t pid = marivolte::e2e::spawn_process({.exe = VELTRANO_EXE, .args = {}, .home = home, .display = c.display, .uid = 0, .netns_path = {}});
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid, 20000), 1) << c.display;
    const auto left = processesOf(home, "");
    EXPECT_TRUE(left.empty()) << c.display;
    for (pid_t p : left) ::kill(p, SIGKILL);
    EXPECT_EQ(readAll(home / ("out-" + std::to_string(pid) + ".txt")), c.line);
    // Nothing made in the home either (the run's output file aside).
    for (const auto& e : fs::directory_iterator(home)) EXPECT_TRUE(e.path().filename().string().starts_with("out-")) << e.path();
    fs::remove_all(home);
  }
}

// A plain start shows one window "Veltrano" and starts the background server;
// its UI lines are in the log file.
TEST(HostE2E, UnderXvfbTheHomeWindowAppearsBesideAServer) {
  ASSERT_EQ(marivolte::testing::private_tmp(), "");
  auto x = fakes::XvfbServer::start({});
  ASSERT_TRUE(x.ok()) << x.error();
  const fs::path home = tempHome();
  ::unsetenv("QT_QPA_PLATFORM");
  const pid_t pid = marivolte::e2e::spawn_process({.exe = VELTRANO_EXE, .args = {}, .home = home, .display = (*x)->display(), .uid = 0, .netns_path = {}});
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return topWindows((*x)->display()).count("\"Veltrano\": (\"veltrano\"") == 1; }, 30000))
      << topWindows((*x)->display()).toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !processesOf(home, " --server").empty(); }, 30000));
  // The UI's own lines (qInfo) go to the core's log file, not to the terminal.
  const auto logs = [&] { return windowLogs(home); };
  EXPECT_TRUE(QTest::qWaitFor([&] { return logs().find("INFO [veltrano::ui:0] _globalFFI init\n") != std::string::npos; }, 30000))
      << logs();
  EXPECT_EQ(readAll(home / ("out-" + std::to_string(pid) + ".txt")).find("_globalFFI init"), std::string::npos);
  marivolte::e2e::stop_process_group(pid);
  for (pid_t p : processesOf(home, "")) ::kill(p, SIGKILL);  // the server runs in a session of its own
  // The update staging folder is made by an update only, not by every start.
  for (const auto& e : fs::directory_iterator("/tmp")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".veltranoupdate-")) << e.path();
  }
  fs::remove_all(home);
}

// With only a Wayland compositor (no X server), the home window opens
// through Qt's Wayland plugin: the window's toplevel gets its title there.
TEST(HostE2E, OnWaylandAloneTheHomeWindowOpens) {
  ASSERT_EQ(marivolte::testing::private_tmp(), "");
  ASSERT_TRUE(fs::exists("/usr/bin/weston")) << "weston is in the test package list";
  const fs::path home = tempHome();
  const fs::path runtime = home / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  QProcess weston;
  QProcessEnvironment wenv = QProcessEnvironment::systemEnvironment();
  wenv.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
  wenv.remove("DISPLAY");
  weston.setProcessEnvironment(wenv);
  weston.setProcessChannelMode(QProcess::MergedChannels);
  weston.start("/usr/bin/weston", {"--backend=headless-backend.so", "--socket=wl-home", "--width=1280", "--height=800",
                                   "--idle-time=0"});
  ASSERT_TRUE(weston.waitForStarted());
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(runtime / "wl-home"); }, 20000))
      << weston.readAll().toStdString();
  ::unsetenv("QT_QPA_PLATFORM");
  ::setenv("WAYLAND_DISPLAY", "wl-home", 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("WAYLAND_DEBUG", "client", 1);  // the protocol's requests, on the run's output
  const pid_t pid = marivolte::e2e::spawn_process({.exe = VELTRANO_EXE, .args = {}, .home = home, .display = "", .uid = 0, .netns_path = {}});
  ::unsetenv("WAYLAND_DEBUG");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ASSERT_GT(pid, 0);
  const fs::path out = home / ("out-" + std::to_string(pid) + ".txt");
  const std::regex titled(R"(xdg_toplevel@\d+\.set_title\("Veltrano"\))");
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::regex_search(readAll(out), titled); }, 30000))
      << readAll(out).substr(0, 4000);
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "the window's process ended";
  marivolte::e2e::stop_process_group(pid);
  for (pid_t p : processesOf(home, "")) ::kill(p, SIGKILL);
  weston.kill();
  weston.waitForFinished(5000);
  fs::remove_all(home);
}

// A second start with a link hands it to the running home window and ends
// without a window of its own.
TEST(HostE2E, ASecondStartHandsItsLinkToTheRunningWindow) {
  ASSERT_EQ(marivolte::testing::private_tmp(), "");
  auto x = fakes::XvfbServer::start({});
  ASSERT_TRUE(x.ok()) << x.error();
  const fs::path home = tempHome();
  ::unsetenv("QT_QPA_PLATFORM");
  const auto spawn = [&](std::vector<std::string> args) {
    return marivolte::e2e::spawn_process({.exe = VELTRANO_EXE, .args = std::move(args), .home = home, .display = (*x)->display(), .uid = 0, .netns_path = {}});
  };
  const pid_t first = spawn({});
  ASSERT_GT(first, 0);
  const auto windows = [&] { return topWindows((*x)->display()).count("\"Veltrano\": (\"veltrano\""); };
  EXPECT_TRUE(QTest::qWaitFor([&] { return windows() == 1; }, 30000)) << topWindows((*x)->display()).toStdString();
  const pid_t second = spawn({"veltrano://connection/new/123"});
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ASSERT_GT(second, 0);
  EXPECT_EQ(waitExit(second, 30000), 0) << readAll(home / ("out-" + std::to_string(second) + ".txt"));
  EXPECT_EQ(windows(), 1);
  // The session the link opened found the texture plugin entry, which the
  // host loads with the UI's module, opened global by the core's module
  // loader (looked up before the start is logged).
  const auto uiLogs = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(home / ".local/state/Veltrano/log", ec)) {
      if (f.is_regular_file()) all += readAll(f.path());
    }
    return all;
  };
  // The home window asks first. A link's question takes no Enter, and OK
  // only once it has been shown a while: then Tab to it and Space say OK.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return uiLogs().find("asking before a linked session opens: Remote desktop 123") != std::string::npos; },
      30000))
      << uiLogs();
  EXPECT_TRUE((*x)->run_client({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Veltrano$", "windowfocus", "key",
                                "Return"}).ok());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return uiLogs().find("the question about a linked session takes its answer now") != std::string::npos; },
      30000))
      << uiLogs();
  EXPECT_EQ(uiLogs().find("Session 123 start"), std::string::npos) << "Enter opened the session";
  EXPECT_TRUE((*x)->run_client({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Veltrano$", "windowfocus", "key",
                                "Tab", "space"}).ok());
  EXPECT_TRUE(QTest::qWaitFor([&] { return uiLogs().find("Session 123 start") != std::string::npos; }, 30000))
      << uiLogs();
  EXPECT_EQ(uiLogs().find("UxRgbaRendererPluginOnRgba"), std::string::npos) << uiLogs();
  EXPECT_TRUE(std::regex_search(uiLogs(), std::regex("loaded module [^\n]*/libveltrano_gui\\.so\n"))) << uiLogs();
  marivolte::e2e::stop_process_group(first);
  for (pid_t p : processesOf(home, "")) ::kill(p, SIGKILL);
  fs::remove_all(home);
}

// A start with a password on its command line and no window running becomes
// the UI and asks before it opens the session, yet its /proc/PID/cmdline,
// which every local user reads, holds no trace of the password.
TEST(HostE2E, APasswordOnTheCommandLineLeavesItAtOnce) {
  ASSERT_EQ(marivolte::testing::private_tmp(), "");
  auto x = fakes::XvfbServer::start({});
  ASSERT_TRUE(x.ok()) << x.error();
  struct Case {
    std::vector<std::string> args;
    std::string input;  // standard input
  };
  const std::vector<Case> cases = {
      {{"--connect", "123456789", "--password", "Argv-Secret-77"}, ""},
      {{"veltrano://connect/123456789?relay=1&password=Argv-Secret-77&switch_uuid=Argv-Secret-77"}, ""},
      {{"veltrano://connect/123456789?p%61ssword=Argv-Secret-77"}, ""},
      // How this program starts itself with a link: the link on standard input.
      {{"-"}, "veltrano://connect/123456789?password=Argv-Secret-77\n"},
  };
  for (const auto& [args, input] : cases) {
    SCOPED_TRACE(args.front());
    const fs::path home = tempHome();
    std::string exe = VELTRANO_EXE;
    std::vector<std::string> argv = args;
    if (!input.empty()) {
      // The shell hands over its standard input and becomes the program.
      std::ofstream(home / "input.txt") << input;
      exe = "/bin/sh";
      argv = {"-c", "exec '" VELTRANO_EXE "' " + args.front() + " < '" + (home / "input.txt").string() + "'"};
    }
    ::unsetenv("QT_QPA_PLATFORM");
    const pid_t pid = marivolte::e2e::spawn_process(
        {.exe = exe, .args = argv, .home = home, .display = (*x)->display(), .uid = 0, .netns_path = {}});
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_GT(pid, 0);
    const auto logs = [&] { return windowLogs(home); };
    // The main window asks about the peer's session: its line is in the
    // window's log, which a start by flags keeps on the terminal and a link's
    // start in the file.
    const auto out = [&] { return readAll(home / ("out-" + std::to_string(pid) + ".txt")); };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return (out() + logs()).find("asking before a linked session opens: Remote desktop 123 456 789") != std::string::npos; },
        30000))
        << out() << logs();
    std::string cmdline = readAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (input.empty()) {
      EXPECT_NE(cmdline.find("123456789"), std::string::npos) << cmdline;
    }
    EXPECT_EQ(cmdline.find("Argv-Secret"), std::string::npos) << cmdline;
    EXPECT_EQ(out().find("Argv-Secret"), std::string::npos);
    EXPECT_EQ(logs().find("Argv-Secret"), std::string::npos);
    marivolte::e2e::stop_process_group(pid);
    for (pid_t p : processesOf(home, "")) ::kill(p, SIGKILL);
    fs::remove_all(home);
  }
}

// A secret read from standard input with "-" is typed unseen when the input
// is a terminal: the program turns the terminal's echo off for the line, and
// on again after it; the session it names is asked about as with the flag.
TEST(HostE2E, ASecretTypedOnTheTerminalIsNotShown) {
  ASSERT_EQ(marivolte::testing::private_tmp(), "");
  auto x = fakes::XvfbServer::start({});
  ASSERT_TRUE(x.ok()) << x.error();
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string tty = ::ttyname(slave);
  ::close(slave);
  const auto echoing = [&] {
    termios t{};
    return ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echoing());
  const fs::path home = tempHome();
  ::unsetenv("QT_QPA_PLATFORM");
  const pid_t pid = marivolte::e2e::spawn_process(
      {.exe = "/bin/sh",
       .args = {"-c", "exec '" VELTRANO_EXE "' --connect 123456789 --password - < '" + tty + "'"},
       .home = home,
       .display = (*x)->display(),
       .uid = 0,
       .netns_path = {}});
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ASSERT_GT(pid, 0);
  // The line is typed once the program listens with the echo off.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !echoing(); }, 30000)) << "the echo stayed on";
  const std::string typed = "Tty-Secret-88\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const auto out = [&] { return readAll(home / ("out-" + std::to_string(pid) + ".txt")); };
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return (out() + windowLogs(home)).find("asking before a linked session opens: Remote desktop 123 456 789") !=
                   std::string::npos; },
      30000))
      << out() << windowLogs(home);
  EXPECT_TRUE(QTest::qWaitFor(echoing, 30000)) << "the echo did not come back";
  // What the terminal showed of the line: its end, none of the secret.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string shown;
  char buf[256];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(shown.find("Tty-Secret"), std::string::npos) << shown;
  EXPECT_EQ(out().find("Tty-Secret"), std::string::npos);
  marivolte::e2e::stop_process_group(pid);
  for (pid_t p : processesOf(home, "")) ::kill(p, SIGKILL);
  ::close(master);
  fs::remove_all(home);
}

// The host channel's "bumpMouse" test again, in a process of its own on a
// private Xvfb: the X server's pointer moves by exactly (3, -2).
TEST(HostE2E, BumpMouseMovesTheXvfbPointer) {
  auto x = fakes::XvfbServer::start({});
  ASSERT_TRUE(x.ok()) << x.error();
  const auto run = veltrano::ui::testing::runSelfOnXScreen((*x)->display(), "HostChannel.BumpMouseMovesThePointerBy", 60000);
  ASSERT_TRUE(run.ended) << run.out;
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// Installing puts the link handler's desktop entry where the desktop finds it.
TEST(HostE2E, InstallAddsTheDesktopEntry) {
  const fs::path stage = tempHome();
  QProcess install;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DESTDIR", QString::fromStdString(stage.string()));
  install.setProcessEnvironment(env);
  install.start("cmake", {"-DCOMPONENT=desktop_entry", "-P", VELTRANO_BUILD_DIR "/host/cmake_install.cmake"});
  ASSERT_TRUE(install.waitForFinished(60000));
  // Below the prefix, and naming the executable below it.
  const std::string entry = readAll(stage / VELTRANO_INSTALL_PREFIX_REL / "share/applications/com.dovrent.Veltrano.desktop");
  EXPECT_NE(entry.find("\nExec=" VELTRANO_INSTALL_PREFIX "/bin/veltrano %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=veltrano\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/veltrano;\n"), std::string::npos) << entry;
  fs::remove_all(stage);
}

// `make run` builds only the program (no test, no bench); without a display
// it runs only the server, with one the window is told that a server runs.
TEST(HostE2E, MakeRunBuildsOnlyTheProgramAndStartsOneServer) {
  struct Case {
    QString display;
    QString runEnds;  // the one line that starts the programs ends so
  };
  for (const Case& c : {Case{"", "host/veltrano --server"}, Case{":7", "host/veltrano --no-server"}}) {
    QProcess make;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    if (!c.display.isEmpty()) env.insert("DISPLAY", c.display);
    make.setProcessEnvironment(env);
    make.setWorkingDirectory(VELTRANO_SOURCE_DIR);
    make.start("make", {"-n", "run", "BUILD=" VELTRANO_BUILD_DIR});
    ASSERT_TRUE(make.waitForFinished(60000));
    const QString out = QString::fromUtf8(make.readAllStandardOutput());
    QStringList runs, builds;
    for (const QString& line : out.split('\n')) {
      if (line.contains("host/veltrano")) runs << line;
      if (line.startsWith("cmake --build")) builds << line;
    }
    ASSERT_EQ(runs.size(), 1) << out.toStdString();
    EXPECT_TRUE(runs[0].endsWith(c.runEnds)) << runs[0].toStdString();
    EXPECT_EQ(runs[0].contains("no display"), c.display.isEmpty()) << runs[0].toStdString();
    ASSERT_EQ(builds.size(), 1) << out.toStdString();
    EXPECT_TRUE(builds[0].endsWith("--target veltrano_program")) << builds[0].toStdString();
  }
}

}  // namespace
