#include "platform_base/system_commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

extern char** environ;

namespace platform {
namespace {

std::string not_available(const std::string& name) { return name + " is not available on this machine"; }

// Why posix_spawnp could not start `name` (rc its non-zero result).
kmr_common::Error spawn_failure(int rc, const std::string& name) {
  if (rc == ENOENT) return kmr_common::make_error(not_available(name));
  return kmr_common::make_error("cannot run " + name + ": " + std::strerror(rc));
}

// The argument vector execv and posix_spawn take; it points into `argv`.
std::vector<char*> exec_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// The program's path as execv wants it: a name with a slash as given, else
// the first executable of that name along PATH.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty() || path == nullptr) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (rest.empty()) break;
  }
  return std::nullopt;
}

// In a forked child before exec: a program we start holds none of our
// descriptors (this process may be root, the program may outlive it).
void close_above_stderr(int max_fd) {
  if (::close_range(3, ~0U, 0) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd) ::close(fd);
}

kmr_common::Result<int> wait_for(pid_t pid, const std::string& name) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kmr_common::make_error("cannot wait for " + name + ": " + std::strerror(errno));
  }
  if (!WIFEXITED(status)) return kmr_common::make_error(name + " ended by a signal");
  return WEXITSTATUS(status);
}

class PosixCommands final : public SystemCommands {
 public:
  kmr_common::Result<int> run_with_input(const std::vector<std::string>& argv, std::string_view input) override {
    if (argv.empty()) return kmr_common::make_error("no program to run");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kmr_common::make_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    (void)posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args = exec_args(argv);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      return spawn_failure(rc, argv[0]);
    }
    // A program that exits without reading must not kill us with SIGPIPE.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return wait_for(pid, argv[0]);
  }

  kmr_common::Status start_detached(const std::vector<std::string>& argv) override {
    if (argv.empty()) return kmr_common::make_error("no program to run");
    const auto path = find_program(argv[0]);
    if (!path) return kmr_common::make_error(not_available(argv[0]));
    // Everything the children use is made before the fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char*> args = exec_args(argv);
    const int max_fd = static_cast<int>(std::clamp<long>(::sysconf(_SC_OPEN_MAX), 256, 65536));
    const pid_t pid = ::fork();
    if (pid < 0) return kmr_common::make_error("cannot start " + argv[0] + ": " + std::strerror(errno));
    if (pid == 0) {
      // The middle child exits at once, so the program is reparented and
      // reaped by init rather than left a zombie of ours.
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        close_above_stderr(max_fd);
        ::setsid();
        ::execv(path->c_str(), args.data());
        ::_exit(127);
      }
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    auto rc = wait_for(pid, argv[0]);
    if (!rc.ok()) return kmr_common::make_error(rc.error());
    if (*rc != 0) return kmr_common::make_error("cannot start " + argv[0]);
    return kmr_common::ok_status();
  }

  kmr_common::Result<CommandOutput> capture(const std::vector<std::string>& argv,
                                            std::chrono::milliseconds timeout) override {
    if (argv.empty()) return kmr_common::make_error("no program to run");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kmr_common::make_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    (void)posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // A group of its own, so a time-out also ends what the program started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args = exec_args(argv);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return spawn_failure(rc, argv[0]);
    }
    CommandOutput result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) continue;
      const ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // every writer is gone
      const size_t room = kMaxCapturedOutput - result.out.size();
      result.out.append(buf, std::min(room, static_cast<size_t>(got)));
    }
    ::close(fds[0]);
    if (timed_out) {
      ::kill(-pid, SIGKILL);
      (void)wait_for(pid, argv[0]);
      return kmr_common::make_error(argv[0] + " did not finish within " + std::to_string(timeout.count()) + " ms");
    }
    KMR_TRY_ASSIGN(result.exit_code, wait_for(pid, argv[0]));
    return result;
  }

  kmr_common::Result<int> run(const std::vector<std::string>& argv) override {
    if (argv.empty()) return kmr_common::make_error("no program to run");
    std::vector<char*> args = exec_args(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    (void)posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return spawn_failure(rc, argv[0]);
    return wait_for(pid, argv[0]);
  }
};

}  // namespace

std::unique_ptr<SystemCommands> make_system_commands() { return std::make_unique<PosixCommands>(); }

kmr_common::Status restart_system(SystemCommands& commands) {
  auto rc = commands.run({"systemctl", "reboot"});
  if (!rc.ok()) return kmr_common::make_error(rc.error());
  if (*rc != 0) return kmr_common::make_error("systemctl reboot exited with " + std::to_string(*rc));
  return kmr_common::ok_status();
}

}  // namespace platform
