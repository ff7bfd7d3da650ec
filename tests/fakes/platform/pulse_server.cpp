/*
 * Runs a throwaway PulseAudio as a child process and talks to it through command-line tools.
 * start() makes a folder under /tmp, writes a server script there, spawns the server and repeats a
 * pactl query until it is answered. Later tool calls go through run_tool(), which gives the tool a
 * pipe as standard output and waits for its exit. Socket, home and runtime paths all lie in the
 * folder, so the destructor stops the server before removing it.
 */
#include "tests/fakes/platform/pulse_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fakes {
namespace {

using kmr_common::make_error;
namespace fs = std::filesystem;

// The pointers lead into the strings of `v`, which must outlive the result and stay unchanged; the
// closing null tells exec where the array ends.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls between fork and exec: the test process has threads.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int out_fd) {
  // Both arrays are built before fork, because allocating in the child could hang on a lock that
  // another thread held.
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  // dup2 leaves the copy without close-on-exec, so standard output survives exec although the pipe
  // was made with O_CLOEXEC.
  dup2(out_fd >= 0 ? out_fd : devnull, 1);
  dup2(devnull, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

// Reaps the child and gives its exit code, or -1 when a signal ended it or waitpid failed.
int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

kmr_common::Result<std::unique_ptr<PulseServer>> PulseServer::start(const Options& options) {
  char tmpl[] = "/tmp/veltrano-pulse-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return make_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  // An error return from here on destroys `s`, and with it the folder and a server already
  // started.
  std::unique_ptr<PulseServer> s(new PulseServer());
  s->dir_ = tmpl;
  s->address_ = "unix:" + s->dir_ + "/native";
  std::error_code ec;
  fs::create_directories(s->dir_ + "/home", ec);
  fs::create_directories(s->dir_ + "/run", ec);
  {
    std::ofstream f(s->dir_ + "/script.pa");
    f << "load-module module-native-protocol-unix socket=" << s->dir_ << "/native auth-anonymous=1\n"
      << "load-module module-cli-protocol-unix\n"  // for pacmd's kill commands
      << "load-module module-null-sink sink_name=tone rate=48000 channels=2\n";
    if (options.tone) f << "load-module module-sine sink=tone frequency=1000\n";
    f << "set-default-sink tone\n";
    for (const auto& line : options.more) f << line << "\n";
  }
  std::vector<std::string> env = {"HOME=" + s->dir_ + "/home", "XDG_RUNTIME_DIR=" + s->dir_ + "/run",
                                  "PULSE_RUNTIME_PATH=" + s->dir_ + "/run", "PULSE_STATE_PATH=" + s->dir_ + "/home",
                                  "PATH=/usr/bin:/bin"};
  // --daemonize=no keeps the server a direct child, so pid_ is the process to signal and to reap.
  s->pid_ = spawn({"pulseaudio", "-n", "--exit-idle-time=-1", "-F", s->dir_ + "/script.pa", "--daemonize=no",
                   "--realtime=no", "--high-priority=no", "--log-target=stderr"},
                  env, -1);
  if (s->pid_ < 0) return make_error("fork failed: " + std::string(std::strerror(errno)));
  // Ready once pactl gets an answer (bounded: 10 s).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s->pactl({"info"}).ok()) {
    if (std::chrono::steady_clock::now() > end) return make_error("pulseaudio did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

PulseServer::~PulseServer() {
  // A pid of -1 must not reach kill(), which would then signal every process it may.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_status(pid_);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

kmr_common::Result<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

kmr_common::Status PulseServer::kill_source_outputs() const {
  KMR_TRY_ASSIGN(auto list, pactl({"list", "short", "source-outputs"}));
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find('\n', at);
    const std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? list.size() : end + 1;
    if (line.empty()) continue;
    // The index is the text before the first tab. pacmd finds the server through the
    // PULSE_RUNTIME_PATH that run_tool() sets, not through address_. The first kill that fails
    // ends the loop with its error.
    KMR_TRY(run_tool({"pacmd", "kill-source-output", line.substr(0, line.find('\t'))}));
  }
  return {};
}

kmr_common::Result<std::string> PulseServer::run_tool(std::vector<std::string> argv) const {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return make_error("pipe failed");
  const pid_t pid = spawn(argv, {"HOME=" + dir_ + "/home", "PULSE_RUNTIME_PATH=" + dir_ + "/run", "PATH=/usr/bin:/bin"},
                          fds[1]);
  // With this copy of the write end closed, read() reports end of file once the tool's own copy is
  // gone.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // A wedged server can keep the tool waiting for ever: 10 s, then it is killed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      timed_out = true;
      break;
    }
    if (r < 0) break;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Comes before wait_status(), which has no time limit of its own.
  if (timed_out && pid > 0) kill(pid, SIGKILL);
  if (pid < 0 || wait_status(pid) != 0) return make_error(argv[0] + (timed_out ? " timed out" : " failed"));
  return out;
}

}  // namespace fakes
